import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import { useContactsStore } from '../contacts/contactsStore'
import { PROFILE_KV } from '../messaging/engine/profiles'
import { storeClient } from '../messaging/storeClient'
import { useAuthStore } from '../net/authStore'
import { isAwakeHour, isValidZone, localTimeZone, type PeerZone, readPeerZones, zoneNow, type ZoneNow } from './time'

const MINUTE = 60_000

export interface ConvTimeInfo {
  peer: ZoneNow | null
  peerId: string | null
  group: { awake: number; known: number; total: number } | null
}

/** Milliseconds from `now` to 50 ms after the next full minute. */
export function nextTickDelay(now: number): number {
  return MINUTE - (now % MINUTE) + 50
}

export const useTimeStore = defineStore('time', () => {
  const now = ref(Date.now())
  const myTz = ref(localTimeZone())
  const peers = ref<Record<string, PeerZone>>({})

  let timer: ReturnType<typeof setTimeout> | null = null
  let subscribed = false
  // zoneNow per zone for the current minute: every row of a list asks for the same few zones
  let cacheAt = -1
  const cache = new Map<string, ZoneNow>()

  function tick(): void {
    now.value = Date.now()
    myTz.value = localTimeZone()
    timer = setTimeout(tick, nextTickDelay(now.value))
  }

  function refresh(): void {
    now.value = Date.now()
    myTz.value = localTimeZone()
  }

  const me = () => storeClient().user?.id ?? ''

  async function init(): Promise<void> {
    if (timer === null) timer = setTimeout(tick, nextTickDelay(now.value))
    if (!subscribed) {
      subscribed = true
      const c = storeClient()
      c.on('profile', (user, zone) => {
        peers.value = { ...peers.value, [user]: { tz: zone.tz, ts: zone.ts } }
      })
      c.on('zone', () => {
        myTz.value = localTimeZone()
      })
      if (typeof document !== 'undefined') {
        document.addEventListener('visibilitychange', () => {
          if (document.visibilityState === 'visible') refresh()
        })
      }
    }
    let stored: Record<string, PeerZone> = {}
    try {
      stored = readPeerZones(await storeClient().db?.getKV<unknown>(PROFILE_KV.peerTz))
    } catch {
      // an unreadable map counts as empty
    }
    peers.value = { ...stored, ...peers.value }
  }

  function clear(): void {
    peers.value = {}
  }

  function zoneOf(user: string): string | null {
    if (user && user === me()) return myTz.value
    const tz = peers.value[user]?.tz
    return isValidZone(tz) ? tz : null
  }

  /** `zoneNow` of a zone at `now`, cached for the minute. */
  function nowIn(zone: string): ZoneNow {
    const at = now.value
    if (cacheAt !== at) {
      cache.clear()
      cacheAt = at
    }
    let z = cache.get(zone)
    if (!z) {
      z = zoneNow(zone, at)
      cache.set(zone, z)
    }
    return z
  }

  function nowOf(user: string): ZoneNow | null {
    const tz = zoneOf(user)
    return tz ? nowIn(tz) : null
  }

  function mine(): ZoneNow {
    return nowIn(myTz.value)
  }

  function convTimeInfo(convId: string): ConvTimeInfo {
    if (convId.startsWith('u:')) {
      const peerId = convId.slice(2)
      return { peer: nowOf(peerId), peerId, group: null }
    }
    const group = convId.startsWith('g:') ? useContactsStore().group(convId.slice(2)) : undefined
    const self = me()
    const others = group?.members.filter((m) => m.user.id !== self) ?? []
    if (!others.length) return { peer: null, peerId: null, group: null }
    let awake = 0
    let known = 0
    for (const m of others) {
      const tz = zoneOf(m.user.id)
      if (!tz) continue
      known++
      if (isAwakeHour(nowIn(tz).hour)) awake++
    }
    return { peer: null, peerId: null, group: { awake, known, total: group!.members.length } }
  }

  // Sign-out and a lost session both end in signed_out: no peer's zone stays.
  watch(
    () => useAuthStore().status,
    (status) => {
      if (status === 'signed_out') clear()
    },
  )

  return { now, myTz, peers, init, clear, zoneOf, nowOf, nowIn, mine, convTimeInfo }
})
