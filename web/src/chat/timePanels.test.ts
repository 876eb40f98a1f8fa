import { describe, expect, it } from 'vitest'

import { overlapHours, zoneNow } from '../me/time'
import { dayBars, groupTimesRows } from './timePanels'

const AT = Date.parse('2026-03-08T15:00:00Z')

describe('groupTimesRows', () => {
  it('puts the most eastern member first and members without a zone last, leaving me out', () => {
    const zones: Record<string, string> = { tokyo: 'Asia/Tokyo', ny: 'America/New_York', berlin: 'Europe/Berlin', kolkata: 'Asia/Kolkata' }
    const rows = groupTimesRows(['ny', 'me', 'ghost', 'berlin', 'tokyo', 'kolkata'], 'me', (id) => (zones[id] ? zoneNow(zones[id]!, AT) : null))
    expect(rows.map((r) => r.userId)).toEqual(['tokyo', 'kolkata', 'berlin', 'ny', 'ghost'])
    expect(rows[1]!.now!.offset).toBe(330)
  })
})

describe('dayBars', () => {
  it('lights the hours when both are awake and keeps 24 cells on the spring-forward day in New York', () => {
    // 2026-03-08: New York skips 02:00
    const bars = dayBars(overlapHours('America/New_York', 'Europe/Berlin', AT))
    for (const bar of [bars.theirs, bars.mine, bars.both]) expect(bar.map((c) => c.hour)).toEqual([...Array(24).keys()])
    // 15:00 UTC is 11:00 in New York (EDT after the change), 16:00 in Berlin (still CET): 5 hours apart
    expect(bars.mine.find((c) => c.current)?.hour).toBe(11)
    const lit = bars.both.filter((c) => c.state === 'both').map((c) => c.hour)
    // both awake (08–23): New York 08:00 to 17:59, Berlin 13:00 to 22:59
    expect(lit).toEqual([8, 9, 10, 11, 12, 13, 14, 15, 16, 17])
    expect(bars.theirs.find((c) => c.hour === 11)?.state).toBe('day')
  })
})
