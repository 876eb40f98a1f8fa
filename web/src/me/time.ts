// Local-time helpers: zones, wall clocks, day states, hour bars and the shared awake window.
// Pure apart from their per-zone caches; every list row asks for them.

export { cityName, zoneCity } from '../locales/cities'

export type DayState = 'day' | 'evening' | 'night' | 'dawn'
export type PeerDayState = 'day' | 'evening' | 'asleep' | 'unknown'

type Translate = (key: string, values?: Record<string, unknown>) => string

export interface WallClock {
  year: number
  month: number
  day: number
  /** 0-23 */
  hour: number
  minute: number
  /** 0 = Sunday; 0 when unknown */
  weekday: number
}

export interface ZoneNow {
  tz: string
  /** "HH:MM" */
  hm: string
  hour: number
  minute: number
  state: DayState
  /** minutes ahead of UTC */
  offset: number
}

export interface HourCell {
  hour: number
  /** a day state, or "off" / "both" for bars that light shared hours */
  state: DayState | 'off' | 'both'
  current: boolean
}

export interface OverlapRow {
  hour: number
  peerHour: number
  mine: DayState
  theirs: DayState
  meAwake: boolean
  peerAwake: boolean
  both: boolean
  current: boolean
}

export interface Suggestion {
  kind: 'same' | 'none' | 'now' | 'later' | 'window'
  until?: string
  from?: string
  to?: string
}

/** A peer's shared zone; null when cleared. */
export interface PeerZone {
  tz: string | null
  ts: number
}

const MINUTE = 60_000
const HOUR = 3_600_000
const ZONE_TEXT = /^[A-Za-z0-9_+\-/]{1,64}$/
const zoneChecks = new Map<string, boolean>()

/** An IANA zone id the platform's date formatter accepts (answers cached per text). */
export function isValidZone(tz: unknown): tz is string {
  if (typeof tz !== 'string' || !ZONE_TEXT.test(tz)) return false
  let ok = zoneChecks.get(tz)
  if (ok === undefined) {
    try {
      new Intl.DateTimeFormat('en-US', { timeZone: tz })
      ok = true
    } catch {
      ok = false
    }
    zoneChecks.set(tz, ok)
  }
  return ok
}

/** This device's zone: the platform's when valid, else "UTC". */
export function localTimeZone(): string {
  let tz: unknown
  try {
    tz = Intl.DateTimeFormat().resolvedOptions().timeZone
  } catch {
    tz = undefined
  }
  return isValidZone(tz) ? tz : 'UTC'
}

const formatters = new Map<string, Intl.DateTimeFormat>()
const WEEKDAYS: Record<string, number> = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 }

function formatter(zone: string): Intl.DateTimeFormat {
  const tz = isValidZone(zone) ? zone : 'UTC'
  let f = formatters.get(tz)
  if (!f) {
    // hourCycle h23: with hour12 false some engines read midnight as 24
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: tz,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      weekday: 'short',
    })
    formatters.set(tz, f)
  }
  return f
}

/** The wall clock in a zone at an instant (an unknown zone reads as UTC). */
export function wallClock(zone: string, instant: number): WallClock {
  const w: WallClock = { year: 0, month: 0, day: 0, hour: 0, minute: 0, weekday: 0 }
  for (const p of formatter(zone).formatToParts(instant)) {
    switch (p.type) {
      case 'year':
        w.year = Number(p.value)
        break
      case 'month':
        w.month = Number(p.value)
        break
      case 'day':
        w.day = Number(p.value)
        break
      case 'hour':
        w.hour = Number(p.value) % 24
        break
      case 'minute':
        w.minute = Number(p.value)
        break
      case 'weekday':
        w.weekday = WEEKDAYS[p.value] ?? 0
        break
    }
  }
  return w
}

function wallAsUtc(w: WallClock): number {
  return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute)
}

/** Minutes between the zone's wall clock and UTC at an instant. */
export function utcOffsetMinutes(zone: string, instant: number): number {
  const floored = Math.floor(instant / MINUTE) * MINUTE
  return Math.round((wallAsUtc(wallClock(zone, instant)) - floored) / MINUTE)
}

export function dayState(hour: number): DayState {
  const h = ((Math.floor(hour) % 24) + 24) % 24
  if (h >= 7 && h <= 17) return 'day'
  if (h >= 18 && h <= 21) return 'evening'
  if (h === 5 || h === 6) return 'dawn'
  return 'night'
}

export function isAwakeHour(hour: number): boolean {
  return hour >= 8 && hour < 23
}

const pad2 = (n: number) => String(n).padStart(2, '0')

export function zoneNow(zone: string, instant: number): ZoneNow {
  const w = wallClock(zone, instant)
  const floored = Math.floor(instant / MINUTE) * MINUTE
  return {
    tz: zone,
    hm: `${pad2(w.hour)}:${pad2(w.minute)}`,
    hour: w.hour,
    minute: w.minute,
    state: dayState(w.hour),
    offset: Math.round((wallAsUtc(w) - floored) / MINUTE),
  }
}

/** "unknown" without a valid zone; night and dawn are "asleep". */
export function peerDayState(zone: string | null | undefined, instant: number): PeerDayState {
  if (!isValidZone(zone)) return 'unknown'
  const s = dayState(wallClock(zone, instant).hour)
  return s === 'day' || s === 'evening' ? s : 'asleep'
}

/** 24 cells of a zone's day, its current hour marked. */
export function dayBar(zone: string, instant: number): HourCell[] {
  const current = wallClock(zone, instant).hour
  return Array.from({ length: 24 }, (_, hour) => ({ hour, state: dayState(hour), current: hour === current }))
}

/** The instant of local midnight that starts the zone's current day, across daylight-saving changes. */
export function localDayStart(zone: string, instant: number): number {
  const today = wallClock(zone, instant)
  let start = Math.floor((instant - (today.hour * 60 + today.minute) * MINUTE) / MINUTE) * MINUTE
  for (let i = 0; i < 3; i++) {
    const w = wallClock(zone, start)
    if (w.hour === 0 && w.minute === 0) break
    const sameDay = w.year === today.year && w.month === today.month && w.day === today.day
    start += sameDay ? -(w.hour * 60 + w.minute) * MINUTE : ((24 - w.hour) * 60 - w.minute) * MINUTE
  }
  return start
}

function overlapRow(hour: number, peerHour: number, current: number): OverlapRow {
  const meAwake = isAwakeHour(hour)
  const peerAwake = isAwakeHour(peerHour)
  return {
    hour,
    peerHour,
    mine: dayState(hour),
    theirs: dayState(peerHour),
    meAwake,
    peerAwake,
    both: meAwake && peerAwake,
    current: hour === current,
  }
}

/** 24 rows, one per hour of my day, with the peer's hour beside each. */
export function overlapHours(myZone: string, peerZone: string, instant: number): OverlapRow[] {
  const start = localDayStart(myZone, instant)
  const current = wallClock(myZone, instant).hour
  const byHour = new Map<number, OverlapRow>()
  let first: OverlapRow | undefined
  const day = wallClock(myZone, start).day
  for (let n = 0; byHour.size < 24 && n < 26; n++) {
    const at = start + n * HOUR + 30 * MINUTE
    const w = wallClock(myZone, at)
    // Only this day: tomorrow's hours would stand in for a skipped one with a different offset.
    if (w.day !== day) break
    const hour = w.hour
    if (byHour.has(hour)) continue
    const row = overlapRow(hour, wallClock(peerZone, at).hour, current)
    first ??= row
    byHour.set(hour, row)
  }
  // An hour my zone skipped follows the hour before it.
  for (let hour = 0; hour < 24; hour++) {
    if (byHour.has(hour)) continue
    const before = byHour.get(hour - 1) ?? first
    byHour.set(hour, overlapRow(hour, ((before?.peerHour ?? hour - 1) + 1) % 24, current))
  }
  return [...byHour.values()].sort((a, b) => a.hour - b.hour)
}

/** The longest run of hours when both are awake (earliest on a tie), `to` being the hour after. */
export function longestWindow(rows: readonly OverlapRow[]): { from: number; to: number } | null {
  let best: { from: number; to: number } | null = null
  let runStart = -1
  for (let i = 0; i <= rows.length; i++) {
    const shared = rows[i]?.both === true
    if (shared && runStart < 0) runStart = i
    if (!shared && runStart >= 0) {
      if (!best || i - runStart > best.to - best.from) best = { from: rows[runStart]!.hour, to: rows[i - 1]!.hour + 1 }
      runStart = -1
    }
  }
  return best
}

const hourText = (h: number) => `${pad2(h)}:00`

export function bestTimeToTalk(myZone: string, peerZone: string, instant: number): Suggestion {
  if (utcOffsetMinutes(myZone, instant) === utcOffsetMinutes(peerZone, instant)) return { kind: 'same' }
  return windowSuggestion(longestWindow(overlapHours(myZone, peerZone, instant)), wallClock(myZone, instant).hour)
}

/** The suggestion for a shared window (or none) seen at my current hour. */
export function windowSuggestion(w: { from: number; to: number } | null, hour: number): Suggestion {
  if (!w) return { kind: 'none' }
  const from = hourText(w.from)
  const to = hourText(w.to)
  if (w.from <= hour && hour < w.to) return { kind: 'now', until: to }
  if (hour < w.from) return { kind: 'later', from, to }
  return { kind: 'window', from, to }
}

export function suggestionText(s: Suggestion, name: string, t: Translate): string {
  const values: Record<string, unknown> = { name }
  if (s.kind === 'now') values.until = s.until
  if (s.kind === 'later' || s.kind === 'window') Object.assign(values, { from: s.from, to: s.to })
  return t(`quvodian.suggest.${s.kind}`, values)
}

/** Valid zones, and those whose current hour is an awake hour. */
export function awakeCount(zones: readonly (string | null | undefined)[], instant: number): { awake: number; known: number } {
  let awake = 0
  let known = 0
  for (const z of zones) {
    if (!isValidZone(z)) continue
    known++
    if (isAwakeHour(wallClock(z, instant).hour)) awake++
  }
  return { awake, known }
}

/** "+5h30", "−3h" (U+2212), or the empty text for 0. */
export function offsetText(minutes: number): string {
  if (!minutes) return ''
  const abs = Math.abs(minutes)
  const rest = abs % 60
  return `${minutes < 0 ? '\u2212' : '+'}${Math.floor(abs / 60)}h${rest ? pad2(rest) : ''}`
}

export function dayStateLabel(t: Translate, state: DayState | 'unknown' | '' | null | undefined): string {
  return state ? t(`quvodian.state.${state}`) : ''
}

// ---- the shared zone record ----

/** The body of my `profile` message: my zone when valid and shared, else the empty text. */
export function profileEnvelopeBody(zone: string | null | undefined, sharing: boolean): { tz: string } {
  return { tz: sharing && isValidZone(zone) ? zone : '' }
}

/** A received body: null or "" clears the zone; anything but a valid zone is ignored (undefined). */
export function parseProfileEnvelope(body: unknown): { tz: string | null } | undefined {
  if (typeof body !== 'object' || body === null) return undefined
  const raw = (body as { tz?: unknown }).tz
  if (raw === null || raw === '') return { tz: null }
  return isValidZone(raw) ? { tz: raw } : undefined
}

/** The map with the entry taken, or null when the stored entry is later or the same. */
export function mergePeerTz(
  zones: Readonly<Record<string, PeerZone>>,
  user: string,
  entry: PeerZone,
): Record<string, PeerZone> | null {
  const cur = Object.prototype.hasOwnProperty.call(zones, user) ? zones[user] : undefined
  if (cur && typeof cur.ts === 'number' && (cur.ts > entry.ts || (cur.ts === entry.ts && cur.tz === entry.tz))) return null
  return { ...zones, [user]: { tz: entry.tz, ts: entry.ts } }
}

/** The text compared to decide whether my profile must be sent again. */
export function profileSignature(body: { tz: string }): string {
  return body.tz
}

/** A stored `peer_tz` map with malformed entries dropped. */
export function readPeerZones(stored: unknown): Record<string, PeerZone> {
  const out: Record<string, PeerZone> = {}
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return out
  for (const [user, v] of Object.entries(stored as Record<string, unknown>)) {
    if (typeof v !== 'object' || v === null) continue
    const { tz, ts } = v as { tz?: unknown; ts?: unknown }
    if ((tz === null || typeof tz === 'string') && typeof ts === 'number' && Number.isFinite(ts)) out[user] = { tz, ts }
  }
  return out
}
