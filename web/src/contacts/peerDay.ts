// Where a contact is in their day, as the contacts list shows it: read from the local-time store;
// tests and the gallery may put fixed clocks in its place.
import { cityName, type ZoneNow } from '../me/time'
import { useTimeStore } from '../me/timeStore'

export type PeerDayState = 'day' | 'evening' | 'asleep' | 'unknown'
/** The avatar ring of a known zone. */
export type RingState = 'day' | 'evening' | 'night' | 'dawn'

export interface PeerDay {
  state: PeerDayState
  /** minutes ahead of UTC; 0 when unknown */
  offset: number
  /** "HH:MM" on the contact's clock, empty when unknown */
  time: string
  /** the city of the contact's zone, empty when unknown */
  city: string
  ring: RingState | null
  /** the contact's time zone, empty when not shared */
  tz: string
}

export const UNKNOWN_DAY: PeerDay = Object.freeze({ state: 'unknown', offset: 0, time: '', city: '', ring: null, tz: '' })

/** A contact's day from their wall clock; night and dawn count as asleep. */
export function dayFromZone(z: ZoneNow | null, city: (tz: string) => string = cityName): PeerDay {
  if (!z) return UNKNOWN_DAY
  const state = z.state === 'day' || z.state === 'evening' ? z.state : 'asleep'
  return { state, offset: z.offset, time: z.hm, city: city(z.tz), ring: z.state, tz: z.tz }
}

let override: ((userId: string) => PeerDay) | null = null

/** Puts fixed clocks in place of the local-time store; null goes back to it. */
export function setPeerDaySource(fn: ((userId: string) => PeerDay) | null): void {
  override = fn
}

/** The reader of contacts' days, taken once per pass over a list. */
export function peerDayReader(): (userId: string) => PeerDay {
  if (override) return override
  const time = useTimeStore()
  return (userId) => dayFromZone(time.nowOf(userId))
}
