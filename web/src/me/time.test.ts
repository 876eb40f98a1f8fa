import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'

import en from '../locales/en.json'
import {
  awakeCount,
  bestTimeToTalk,
  dayBar,
  dayState,
  dayStateLabel,
  isAwakeHour,
  localDayStart,
  longestWindow,
  mergePeerTz,
  type OverlapRow,
  offsetText,
  overlapHours,
  parseProfileEnvelope,
  peerDayState,
  profileEnvelopeBody,
  readPeerZones,
  suggestionText,
  utcOffsetMinutes,
  wallClock,
  windowSuggestion,
  zoneNow,
} from './time'

const at = (iso: string) => Date.parse(iso)
const t = createI18n({ legacy: false, locale: 'en', messages: { en } }).global.t as (k: string, v?: Record<string, unknown>) => string

describe('day states and awake hours', () => {
  it.each([
    [4, 'night', false],
    [5, 'dawn', false],
    [6, 'dawn', false],
    [7, 'day', false],
    [8, 'day', true],
    [17, 'day', true],
    [18, 'evening', true],
    [21, 'evening', true],
    [22, 'night', true],
    [23, 'night', false],
    [0, 'night', false],
  ])('hour %i is %s, awake %s', (hour, state, awake) => {
    expect(dayState(hour)).toBe(state)
    expect(isAwakeHour(hour)).toBe(awake)
  })

  it('takes the floor of the hour modulo 24', () => {
    expect([dayState(7.9), dayState(24), dayState(31), dayState(-1), dayState(-18)]).toEqual(['day', 'night', 'day', 'night', 'dawn'])
  })

  it('labels states from the catalogue and nothing without one', () => {
    expect(['day', 'evening', 'night', 'dawn', 'unknown', ''].map((s) => dayStateLabel(t, s as never))).toEqual([
      'Day',
      'Evening',
      'Night',
      'Early',
      '—',
      '',
    ])
  })
})

describe('offset text', () => {
  it.each([
    [330, '+5h30'],
    [-180, '\u22123h'],
    [0, ''],
    [345, '+5h45'],
    [-570, '\u22129h30'],
    [840, '+14h'],
    [-30, '\u22120h30'],
  ])('%i minutes read %j', (minutes, text) => {
    expect(offsetText(minutes)).toBe(text)
  })
})

describe('wall clock and offsets', () => {
  it('reads midnight as 00, never 24', () => {
    const w = wallClock('UTC', at('2026-01-01T00:00:00Z'))
    expect(w).toEqual({ year: 2026, month: 1, day: 1, hour: 0, minute: 0, weekday: 4 })
    expect(zoneNow('Asia/Tokyo', at('2026-06-30T15:00:30Z')).hm).toBe('00:00')
    expect(zoneNow('America/New_York', at('2026-03-08T05:00:00Z'))).toMatchObject({ hm: '00:00', hour: 0, state: 'night' })
  })

  it.each([
    ['Asia/Kolkata', '2026-01-15T12:00:45Z', 330],
    ['Asia/Kathmandu', '2026-01-15T12:00:00Z', 345],
    ['America/New_York', '2026-01-15T12:00:00Z', -300],
    ['America/New_York', '2026-07-15T12:00:00Z', -240],
    ['Pacific/Auckland', '2026-01-15T12:00:00Z', 780],
    ['UTC', '2026-07-15T12:00:00Z', 0],
  ])('%s at %s is %i minutes from UTC', (zone, iso, offset) => {
    expect(utcOffsetMinutes(zone, at(iso))).toBe(offset)
    expect(zoneNow(zone, at(iso)).offset).toBe(offset)
  })

  it('gives a day bar with its current hour and a coarse peer state', () => {
    const bar = dayBar('Asia/Tokyo', at('2026-01-15T05:20:00Z'))
    expect(bar).toHaveLength(24)
    expect(bar.filter((c) => c.current).map((c) => c.hour)).toEqual([14])
    expect(bar[6]).toEqual({ hour: 6, state: 'dawn', current: false })
    const noon = at('2026-01-15T12:00:00Z')
    expect(['UTC', 'Asia/Tokyo', 'America/New_York', 'Pacific/Auckland', null, '', 'Mars/Base'].map((z) => peerDayState(z, noon))).toEqual([
      'day',
      'evening',
      'day',
      'asleep',
      'unknown',
      'unknown',
      'unknown',
    ])
  })

  it('counts valid zones and those awake now', () => {
    // 12:00 UTC: Tokyo 21 awake, Auckland 01 asleep, New York 07 asleep, London 12 awake
    const zones = ['Asia/Tokyo', 'Pacific/Auckland', 'America/New_York', 'Europe/London', 'Nowhere/Else', null]
    expect(awakeCount(zones, at('2026-01-15T12:00:00Z'))).toEqual({ awake: 2, known: 4 })
    expect(awakeCount([], 0)).toEqual({ awake: 0, known: 0 })
  })
})

describe('days across daylight-saving changes', () => {
  const hours = (rows: OverlapRow[]) => rows.map((r) => r.hour)

  it('finds local midnight on the spring-forward and fall-back days', () => {
    expect(new Date(localDayStart('America/New_York', at('2026-03-08T15:00:00Z'))).toISOString()).toBe('2026-03-08T05:00:00.000Z')
    expect(new Date(localDayStart('America/New_York', at('2026-11-01T18:00:00Z'))).toISOString()).toBe('2026-11-01T04:00:00.000Z')
    expect(new Date(localDayStart('America/New_York', at('2026-11-02T04:59:00Z'))).toISOString()).toBe('2026-11-01T04:00:00.000Z')
    expect(new Date(localDayStart('Asia/Kolkata', at('2026-01-15T20:00:00Z'))).toISOString()).toBe('2026-01-15T18:30:00.000Z')
  })

  it('has 24 rows on the spring-forward day, the skipped hour following the hour before', () => {
    // New York skips 02:00 on 8 March 2026; London is still on GMT
    const rows = overlapHours('America/New_York', 'Europe/London', at('2026-03-08T15:00:00Z'))
    expect(hours(rows)).toEqual([...Array(24).keys()])
    expect(rows.slice(0, 5).map((r) => r.peerHour)).toEqual([5, 6, 7, 7, 8])
    expect(rows.filter((r) => r.current).map((r) => r.hour)).toEqual([11])
  })

  it('has 24 rows on the fall-back day, the repeated hour taken once', () => {
    // New York repeats 01:00 on 1 November 2026; London is back on GMT
    const rows = overlapHours('America/New_York', 'Europe/London', at('2026-11-01T18:00:00Z'))
    expect(hours(rows)).toEqual([...Array(24).keys()])
    expect(rows.slice(0, 4).map((r) => r.peerHour)).toEqual([4, 5, 7, 8])
    expect(rows[23]?.peerHour).toBe(4)
  })

  it('marks both-awake hours from each side', () => {
    const rows = overlapHours('UTC', 'Asia/Tokyo', at('2026-01-15T10:00:00Z'))
    expect(rows[8]).toEqual({ hour: 8, peerHour: 17, mine: 'day', theirs: 'day', meAwake: true, peerAwake: true, both: true, current: false })
    expect(rows[14]).toMatchObject({ peerHour: 23, peerAwake: false, both: false })
    expect(rows.filter((r) => r.both).map((r) => r.hour)).toEqual([8, 9, 10, 11, 12, 13])
  })
})

describe('the best time to talk', () => {
  it.each([
    // same offset now under different daylight-saving rules
    ['America/Phoenix', 'America/Los_Angeles', '2026-07-15T18:00:00Z', { kind: 'same' }],
    ['America/Phoenix', 'America/Los_Angeles', '2026-01-15T18:00:00Z', { kind: 'now', until: '23:00' }],
    ['UTC', 'Asia/Tokyo', '2026-01-15T10:00:00Z', { kind: 'now', until: '14:00' }],
    ['UTC', 'Asia/Tokyo', '2026-01-15T05:00:00Z', { kind: 'later', from: '08:00', to: '14:00' }],
    ['UTC', 'Asia/Tokyo', '2026-01-15T20:00:00Z', { kind: 'window', from: '08:00', to: '14:00' }],
  ])('%s with %s at %s', (mine, theirs, iso, want) => {
    expect(bestTimeToTalk(mine, theirs, at(iso))).toEqual(want)
  })

  const row = (hour: number, both: boolean) => ({ hour, both }) as OverlapRow
  it.each([
    ['none shared', [], null],
    ['earliest of two equal runs', [1, 2, 5, 6], { from: 1, to: 3 }],
    ['the longest run', [1, 4, 5, 6], { from: 4, to: 7 }],
    ['a run ending at midnight', [20, 21, 22, 23], { from: 20, to: 24 }],
  ])('window: %s', (_, lit, want) => {
    const rows = Array.from({ length: 24 }, (_, h) => row(h, (lit as number[]).includes(h)))
    expect(longestWindow(rows)).toEqual(want)
  })

  it.each([
    [null, 12, { kind: 'none' }],
    [{ from: 20, to: 24 }, 23, { kind: 'now', until: '24:00' }],
    [{ from: 20, to: 24 }, 19, { kind: 'later', from: '20:00', to: '24:00' }],
    [{ from: 8, to: 12 }, 12, { kind: 'window', from: '08:00', to: '12:00' }],
  ])('window %j at hour %i', (w, hour, want) => {
    expect(windowSuggestion(w, hour)).toEqual(want)
  })

  it('words each kind with its values', () => {
    expect(suggestionText({ kind: 'now', until: '24:00' }, 'Bea', t)).toBe('You’re both awake now until 24:00 your time — a good time to call.')
    expect(suggestionText({ kind: 'window', from: '08:00', to: '14:00' }, 'Bea', t)).toBe('Tomorrow from 08:00 to 14:00 your time you’re both awake.')
    expect(suggestionText({ kind: 'none' }, 'Bea', t)).toContain('Bea will see it in the morning.')
  })
})

describe('the shared zone record', () => {
  it.each([
    [{ tz: 'Europe/Oslo' }, { tz: 'Europe/Oslo' }],
    [{ tz: '' }, { tz: null }],
    [{ tz: null }, { tz: null }],
    [{ tz: 'Mars/Base' }, undefined],
    [{ tz: '../../etc' }, undefined],
    [{ tz: 5 }, undefined],
    [{}, undefined],
    [null, undefined],
  ])('a received body %j is %j', (body, want) => {
    expect(parseProfileEnvelope(body)).toEqual(want)
  })

  it('sends my zone only when shared and valid', () => {
    expect(profileEnvelopeBody('Europe/Oslo', true)).toEqual({ tz: 'Europe/Oslo' })
    expect(profileEnvelopeBody('Europe/Oslo', false)).toEqual({ tz: '' })
    expect(profileEnvelopeBody('Not a zone', true)).toEqual({ tz: '' })
  })

  it('keeps the later entry and skips an equal one', () => {
    const zones = { bea: { tz: 'Asia/Tokyo', ts: 100 } }
    expect(mergePeerTz(zones, 'bea', { tz: 'Europe/Oslo', ts: 99 })).toBeNull()
    expect(mergePeerTz(zones, 'bea', { tz: 'Asia/Tokyo', ts: 100 })).toBeNull()
    expect(mergePeerTz(zones, 'bea', { tz: null, ts: 100 })).toEqual({ bea: { tz: null, ts: 100 } })
    expect(mergePeerTz(zones, 'cy', { tz: 'UTC', ts: 1 })).toEqual({ bea: { tz: 'Asia/Tokyo', ts: 100 }, cy: { tz: 'UTC', ts: 1 } })
    expect(zones).toEqual({ bea: { tz: 'Asia/Tokyo', ts: 100 } })
  })

  it('reads a stored map, dropping what is not an entry', () => {
    expect(readPeerZones({ a: { tz: 'UTC', ts: 1 }, b: { tz: null, ts: 2 }, c: { tz: 3, ts: 1 }, d: 'x', e: { tz: 'UTC' } })).toEqual({
      a: { tz: 'UTC', ts: 1 },
      b: { tz: null, ts: 2 },
    })
    expect([readPeerZones(null), readPeerZones([1]), readPeerZones('x')]).toEqual([{}, {}, {}])
  })
})
