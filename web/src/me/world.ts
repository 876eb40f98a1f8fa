// The world clock's zones and the band of contacts' offsets, as plain data for the views.
import { dayState, type HourCell, offsetText, zoneNow, type ZoneNow } from './time'

export interface WorldPerson {
  id: string
  name: string
  tz: string
}

export interface WorldZone {
  tz: string
  /** mine first when it is my zone */
  names: string[]
  now: ZoneNow
  /** minutes ahead of my offset */
  diff: number
  diffText: string
  cells: HourCell[]
  mine: boolean
}

type NowIn = (zone: string) => ZoneNow

const BAR_STATES = Array.from({ length: 24 }, (_, h) => dayState(h))

/** 24 cells with the given hour current. */
export function barAt(current: number): HourCell[] {
  return BAR_STATES.map((state, hour) => ({ hour, state, current: hour === current }))
}

/** One entry per zone, mine included, sorted west to east by offset. */
export function worldZones(people: readonly WorldPerson[], myTz: string, you: string, nowIn: NowIn): WorldZone[] {
  const byZone = new Map<string, string[]>([[myTz, [you]]])
  for (const p of people) {
    const names = byZone.get(p.tz)
    if (names) names.push(p.name)
    else byZone.set(p.tz, [p.name])
  }
  const mine = nowIn(myTz).offset
  const zones: WorldZone[] = []
  for (const [tz, names] of byZone) {
    const now = nowIn(tz)
    const diff = now.offset - mine
    zones.push({ tz, names, now, diff, diffText: offsetText(diff), cells: barAt(now.hour), mine: tz === myTz })
  }
  return zones.sort((a, b) => a.now.offset - b.now.offset)
}

export function zoneNowIn(instant: number): NowIn {
  const cache = new Map<string, ZoneNow>()
  return (zone) => {
    let z = cache.get(zone)
    if (!z) cache.set(zone, (z = zoneNow(zone, instant)))
    return z
  }
}

// ---- the band: UTC−12 at the west end, UTC+14 at the east end ----

export const BAND_WEST = -720
export const BAND_EAST = 840
const MERGE_POINTS = 14

/** Percent across the band for an offset, clamped to the ends. */
export function bandPosition(offset: number): number {
  const p = ((offset - BAND_WEST) / (BAND_EAST - BAND_WEST)) * 100
  return Math.min(100, Math.max(0, p))
}

/** A stop every 30 minutes of offset, each in the day state of the local hour there. */
export function bandStops(instant: number): { at: number; state: ReturnType<typeof dayState> }[] {
  const utcMinute = (((Math.floor(instant / 60_000) % 1440) + 1440) % 1440)
  const stops = []
  for (let offset = BAND_WEST; offset <= BAND_EAST; offset += 30) {
    const local = (((utcMinute + offset) % 1440) + 1440) % 1440
    stops.push({ at: bandPosition(offset), state: dayState(local / 60) })
  }
  return stops
}

export function bandGradient(instant: number): string {
  const stops = bandStops(instant).map((s) => `var(--${s.state}) ${+s.at.toFixed(3)}%`)
  return `linear-gradient(to right, ${stops.join(', ')})`
}

export interface BandLabel {
  at: number
  names: string[]
  hm: string
}

/** Ticks for the westmost, middle and eastmost person, labels closer than 14 points merged. */
export function bandLabels(people: readonly WorldPerson[], nowIn: NowIn): BandLabel[] {
  const placed = people.map((p) => ({ p, now: nowIn(p.tz) }))
  placed.sort((a, b) => a.now.offset - b.now.offset)
  const n = placed.length
  if (!n) return []
  const picks = [...new Set([0, Math.floor((n - 1) / 2), n - 1])]
  const labels: BandLabel[] = []
  for (const i of picks) {
    const { p, now } = placed[i]!
    const at = bandPosition(now.offset)
    const prev = labels[labels.length - 1]
    if (prev && at - prev.at < MERGE_POINTS) prev.names.push(p.name)
    else labels.push({ at, names: [p.name], hm: now.hm })
  }
  return labels
}
