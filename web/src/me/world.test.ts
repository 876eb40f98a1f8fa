import { describe, expect, it } from 'vitest'

import { bandGradient, bandLabels, bandPosition, bandStops, type WorldPerson, worldZones, zoneNowIn } from './world'

const NOON = Date.parse('2026-01-15T12:00:00Z')
const person = (id: string, tz: string): WorldPerson => ({ id, name: id, tz })

describe('world clock zones', () => {
  it('groups people by zone, mine first and named You, sorted west to east with the difference to me', () => {
    const people = [person('Bea', 'Asia/Tokyo'), person('Cy', 'America/New_York'), person('Dan', 'Asia/Tokyo'), person('Eve', 'Europe/Oslo')]
    const zones = worldZones(people, 'Europe/Oslo', 'You', zoneNowIn(NOON))
    expect(zones.map((z) => [z.tz, z.names, z.diffText, z.mine])).toEqual([
      ['America/New_York', ['Cy'], '\u22126h', false],
      ['Europe/Oslo', ['You', 'Eve'], '', true],
      ['Asia/Tokyo', ['Bea', 'Dan'], '+8h', false],
    ])
    expect(zones[2]?.now).toMatchObject({ hm: '21:00', state: 'evening' })
    expect(zones[2]?.cells.filter((c) => c.current).map((c) => c.hour)).toEqual([21])
  })

  it('has my zone alone without people', () => {
    expect(worldZones([], 'Asia/Kolkata', 'You', zoneNowIn(NOON)).map((z) => [z.names, z.now.hm, z.diff])).toEqual([[['You'], '17:30', 0]])
  })
})

describe('world band', () => {
  it.each([
    [-720, 0],
    [840, 100],
    [-900, 0],
    [900, 100],
    [0, 46.15],
    [330, 67.31],
  ])('offset %i sits at %f %%', (offset, at) => {
    expect(bandPosition(offset)).toBeCloseTo(at, 2)
  })

  it('tints a stop every 30 minutes by the local hour there', () => {
    const stops = bandStops(NOON)
    expect(stops).toHaveLength(53)
    // 12:00 UTC: UTC−12 is midnight, UTC is noon, UTC+9 is 21:00, UTC+14 is 02:00 next day
    const at = (offset: number) => stops[(offset + 720) / 30]?.state
    expect([at(-720), at(-420), at(0), at(540), at(840)]).toEqual(['night', 'dawn', 'day', 'evening', 'night'])
    expect(bandGradient(NOON)).toMatch(/^linear-gradient\(to right, var\(--night\) 0%, .* var\(--night\) 100%\)$/)
  })

  it('labels the westmost, middle and eastmost person once each, merging labels closer than 14 points', () => {
    const nowIn = zoneNowIn(NOON)
    expect(bandLabels([], nowIn)).toEqual([])
    expect(bandLabels([person('Solo', 'Asia/Tokyo')], nowIn)).toEqual([{ at: bandPosition(540), names: ['Solo'], hm: '21:00' }])
    const spread = [person('Tok', 'Asia/Tokyo'), person('Ny', 'America/New_York'), person('Lon', 'Europe/London'), person('Oslo', 'Europe/Oslo')]
    // sorted: Ny −300, Lon 0, Oslo 60, Tok 540; the middle is index 1 (Lon)
    expect(bandLabels(spread, nowIn).map((l) => [l.names, l.hm])).toEqual([
      [['Ny'], '07:00'],
      [['Lon'], '12:00'],
      [['Tok'], '21:00'],
    ])
    // London and Oslo are 3.8 points apart: the second joins the first's label and keeps its time
    const near = [person('Lon', 'Europe/London'), person('Oslo', 'Europe/Oslo'), person('Tok', 'Asia/Tokyo')]
    expect(bandLabels(near, nowIn).map((l) => [l.names, l.hm])).toEqual([
      [['Lon', 'Oslo'], '12:00'],
      [['Tok'], '21:00'],
    ])
  })
})
