import { bench, describe } from 'vitest'

import { ZH_CN_CITY_NAMES } from '../locales/cities'
import { overlapHours } from './time'
import { bandGradient, bandLabels, type WorldPerson, worldZones, zoneNowIn } from './world'

// Goal: the world clock of 1,000 contacts in 60 zones recomputed in under 10 ms per tick.
// Run with `npm run bench:time -w web`.
const zones = Object.keys(ZH_CN_CITY_NAMES).slice(0, 60)
const people: WorldPerson[] = Array.from({ length: 1_000 }, (_, i) => ({ id: 'u' + i, name: 'Person ' + i, tz: zones[i % 60]! }))
let instant = Date.parse('2026-01-15T12:00:00Z')

describe('world clock', () => {
  bench('one tick: 1,000 contacts in 60 zones (zones, band labels, band colours)', () => {
    instant += 60_000
    const nowIn = zoneNowIn(instant)
    const rows = worldZones(people, 'Europe/London', 'You', nowIn)
    const labels = bandLabels(people, nowIn)
    if (rows.length !== 60 || !labels.length || !bandGradient(instant)) throw new Error('unexpected world clock')
  })

  bench('one day panel: overlap hours of two zones', () => {
    instant += 60_000
    if (overlapHours('America/New_York', 'Asia/Tokyo', instant).length !== 24) throw new Error('unexpected rows')
  })
})
