// Where a contact is in their day, as the contacts list shows it. The local-time store installs
// the real answer; without it everyone's time is unknown.
import { shallowRef, type Component } from 'vue'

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

let source: (userId: string) => PeerDay = () => UNKNOWN_DAY

export function setPeerDaySource(fn: ((userId: string) => PeerDay) | null): void {
  source = fn ?? (() => UNKNOWN_DAY)
}

export const peerDay = (userId: string): PeerDay => source(userId)

/** The band of contacts' zones above the list (props: `people`, each {id, name, tz}). */
export const worldBand = shallowRef<Component | null>(null)

export function setWorldBand(component: Component | null): void {
  worldBand.value = component
}
