import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { useContactsStore } from '../contacts/contactsStore'
import { setStoreClient, type StoreClient } from '../messaging/storeClient'
import { setSessionClient, useAuthStore } from '../net/authStore'
import { type FakeAuthClient, fakeAuthClient } from '../net/testing/fakeAuthClient'
import { nextTickDelay, useTimeStore } from './timeStore'

const NOON = Date.parse('2026-01-15T12:00:00Z')

function setup(stored: unknown = {}, failing = false) {
  const listeners = new Map<string, ((...a: never[]) => void)[]>()
  const getKV = vi.fn(async () => {
    if (failing) throw new Error('locked')
    return stored
  })
  const client = {
    user: { id: 'me', username: 'me', display_name: 'Me' },
    db: { getKV },
    on: (name: string, fn: (...a: never[]) => void) => {
      listeners.set(name, [...(listeners.get(name) ?? []), fn])
      return () => {}
    },
  }
  setStoreClient(client as unknown as StoreClient)
  const emit = (name: string, ...args: unknown[]) => listeners.get(name)?.forEach((fn) => fn(...(args as never[])))
  return { store: useTimeStore(), emit, listeners, getKV }
}

let auth: FakeAuthClient

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOON)
  auth = fakeAuthClient()
  setSessionClient(auth)
  setActivePinia(createPinia())
})

afterEach(() => {
  vi.useRealTimers()
  setStoreClient(null)
})

describe('time store', () => {
  it('ticks 50 ms after each full minute', async () => {
    expect([nextTickDelay(0), nextTickDelay(59_999), nextTickDelay(NOON + 12_345)]).toEqual([60_050, 51, 47_705])
    vi.setSystemTime(NOON + 12_345)
    const { store } = setup()
    await store.init()
    await store.init()
    const start = store.now
    vi.advanceTimersByTime(47_704)
    expect(store.now).toBe(start)
    vi.advanceTimersByTime(1)
    expect(store.now).toBe(NOON + 60_050)
    vi.advanceTimersByTime(60_000)
    expect(store.now).toBe(NOON + 120_050)
    // one timer however often init runs
    expect(vi.getTimerCount()).toBe(1)
  })

  it('loads the stored zones under those received meanwhile, and follows profile events', async () => {
    const { store, emit } = setup({ bea: { tz: 'Asia/Tokyo', ts: 5 }, cy: { tz: 'Europe/Oslo', ts: 5 }, junk: 'x' })
    const loading = store.init()
    // arrives while the stored map is read
    emit('profile', 'cy', { tz: 'America/New_York', ts: 9 })
    await loading
    expect(store.peers).toEqual({ bea: { tz: 'Asia/Tokyo', ts: 5 }, cy: { tz: 'America/New_York', ts: 9 } })
    expect(store.nowOf('bea')).toMatchObject({ tz: 'Asia/Tokyo', hm: '21:00', state: 'evening', offset: 540 })
    emit('profile', 'bea', { tz: null, ts: 10 })
    expect(store.zoneOf('bea')).toBeNull()
    expect(store.nowOf('bea')).toBeNull()
  })

  it('counts an unreadable map as empty', async () => {
    const { store } = setup(undefined, true)
    await expect(store.init()).resolves.toBeUndefined()
    expect(store.peers).toEqual({})
  })

  it('answers my own zone for me and null for unknown or invalid peers', async () => {
    const { store } = setup({ bad: { tz: 'Mars/Base', ts: 1 } })
    await store.init()
    store.myTz = 'Asia/Kolkata'
    expect(store.zoneOf('me')).toBe('Asia/Kolkata')
    expect(store.mine()).toMatchObject({ hm: '17:30', offset: 330 })
    expect([store.zoneOf('bad'), store.zoneOf('nobody'), store.nowOf('nobody')]).toEqual([null, null, null])
  })

  it('re-reads my zone on the client zone event', async () => {
    const { store, emit } = setup()
    await store.init()
    store.myTz = 'Not/Real'
    emit('zone', 'Europe/Oslo')
    expect(store.myTz).not.toBe('Not/Real')
  })

  it('summarises a conversation: the peer of a direct chat, the members of a group', async () => {
    const { store } = setup({ bea: { tz: 'Asia/Tokyo', ts: 1 }, cy: { tz: 'Pacific/Auckland', ts: 1 }, dan: { tz: 'Europe/London', ts: 1 } })
    await store.init()
    const member = (id: string) => ({ user: { id, username: id, display_name: id }, role: 'member' as const })
    const contacts = useContactsStore()
    contacts.groups = {
      g1: { id: 'g1', name: 'Team', members: [member('me'), member('bea'), member('cy'), member('dan'), member('eve')] },
      g2: { id: 'g2', name: 'Alone', members: [member('me')] },
    }
    expect(store.convTimeInfo('u:bea')).toEqual({ peer: expect.objectContaining({ hm: '21:00' }), peerId: 'bea', group: null })
    expect(store.convTimeInfo('u:eve')).toEqual({ peer: null, peerId: 'eve', group: null })
    // 12:00 UTC: Tokyo 21 awake, Auckland 01 asleep, London 12 awake, eve unknown
    expect(store.convTimeInfo('g:g1')).toEqual({ peer: null, peerId: null, group: { awake: 2, known: 3, total: 5 } })
    expect(store.convTimeInfo('g:g2')).toEqual({ peer: null, peerId: null, group: null })
    expect(store.convTimeInfo('g:unknown')).toEqual({ peer: null, peerId: null, group: null })
  })

  it.each([
    ['sign-out', () => useAuthStore().logout()],
    ['session loss', async () => auth.emitAuthLost('revoked')],
  ])('%s clears the peers', async (_, end) => {
    const { store } = setup({ bea: { tz: 'Asia/Tokyo', ts: 1 } })
    await useAuthStore().login('ann@example.org', 'pw')
    await store.init()
    expect(store.zoneOf('bea')).toBe('Asia/Tokyo')
    await end()
    await vi.waitFor(() => expect(useAuthStore().status).toBe('signed_out'))
    await Promise.resolve()
    expect(store.peers).toEqual({})
    expect(store.zoneOf('bea')).toBeNull()
  })
})
