import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { setSessionClient, useAuthStore } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import { type AvatarProfiles, type AvatarsClient, OWN_RETRY_MS, setAvatarsEnv, useAvatarsStore } from './avatarsStore'

const PNG = new Uint8Array([137, 80, 78, 71, 1])
const WEBP = new Uint8Array([82, 73, 70, 70, 0, 0, 0, 0, 87, 69, 66, 80])

function deferred<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

function setup(profileOverrides: Partial<AvatarProfiles> = {}, connected = false) {
  const listeners = new Map<string, ((...a: never[]) => void)[]>()
  const profiles: AvatarProfiles = {
    load: vi.fn(async () => {}),
    profile: vi.fn((id: string) => (id === 'u2' ? { name: 'Bea' } : undefined)),
    avatar: vi.fn(async () => null),
    ensureMine: vi.fn(async () => 'ok' as const),
    update: vi.fn(async () => {}),
    refresh: vi.fn(async () => {}),
    forget: vi.fn(async () => {}),
    knownUsers: vi.fn(() => ['u2', 'u3']),
    ...profileOverrides,
  }
  const client = {
    profiles: profiles as AvatarProfiles | null,
    user: { id: 'u1', username: 'ann', display_name: 'Ann' } as AvatarsClient['user'],
    socket: { connected },
    on: (name: string, fn: (...a: never[]) => void) => {
      listeners.set(name, [...(listeners.get(name) ?? []), fn])
      return () => {}
    },
  }
  const made: string[] = []
  const revoked: string[] = []
  const types: string[] = []
  let n = 0
  setAvatarsEnv({
    client: () => client as unknown as AvatarsClient,
    createUrl: (blob) => {
      types.push(blob.type)
      const url = `blob:${++n}`
      made.push(url)
      return url
    },
    revokeUrl: (url) => revoked.push(url),
  })
  const emit = (name: string, ...args: unknown[]) => listeners.get(name)?.forEach((fn) => fn(...(args as never[])))
  return { store: useAvatarsStore(), profiles, client, made, revoked, types, emit }
}

beforeEach(() => {
  setSessionClient(fakeAuthClient())
  setActivePinia(createPinia())
})
afterEach(() => {
  setAvatarsEnv(null)
  setSessionClient(null)
  vi.useRealTimers()
})

describe('avatars: loading a user', () => {
  it.each([
    ['png', PNG, 'image/png'],
    ['webp', WEBP, 'image/webp'],
    ['anything else', new Uint8Array([60, 115, 118, 103]), 'image/jpeg'],
  ])('turns %s bytes into a picture of a sniffed type', async (_n, bytes, type) => {
    const s = setup({ avatar: async () => bytes })
    await s.store.loadUser('u2')
    expect(s.store.urlOf('u2')).toBe('blob:1')
    expect(s.store.nameOf('u2')).toBe('Bea')
    expect(s.types).toEqual([type])
  })

  it('replaces and releases the old address, and drops the entry without bytes or on failure', async () => {
    let answer: () => Promise<Uint8Array | null> = async () => PNG
    const s = setup({ avatar: () => answer() })
    await s.store.loadUser('u2')
    await s.store.loadUser('u2')
    expect(s.store.urlOf('u2')).toBe('blob:2')
    expect(s.revoked).toEqual(['blob:1'])
    answer = () => Promise.reject(new Error('bad cipher'))
    await s.store.loadUser('u2')
    expect(s.store.urlOf('u2')).toBeUndefined()
    expect(s.revoked).toEqual(['blob:1', 'blob:2'])
    expect(s.store.urlOf('')).toBeUndefined()
  })

  it('lets the latest load win when an older one finishes after it', async () => {
    const older = deferred<Uint8Array | null>()
    const newer = deferred<Uint8Array | null>()
    const queue = [older.promise, newer.promise]
    const s = setup({ avatar: () => queue.shift()! })
    const first = s.store.loadUser('u2')
    const second = s.store.loadUser('u2')
    newer.resolve(WEBP)
    await second
    older.resolve(PNG)
    await first
    expect(s.types).toEqual(['image/webp'])
    expect(s.store.urlOf('u2')).toBe('blob:1')
    expect(s.revoked).toEqual([])
  })

  it('adds nothing from a load that was under way when the store was cleared', async () => {
    const slow = deferred<Uint8Array | null>()
    const s = setup({ avatar: () => slow.promise })
    const load = s.store.loadUser('u2')
    s.store.clear()
    slow.resolve(PNG)
    await load
    expect(s.store.urls).toEqual({})
    expect(s.made).toEqual([])
  })
})

describe('avatars: init and events', () => {
  it('loads me and the known users with a profile, once subscribed', async () => {
    const s = setup({ avatar: vi.fn(async (id: string) => (id === 'u3' ? null : PNG)) })
    await s.store.init()
    await s.store.init()
    expect(s.profiles.load).toHaveBeenCalled()
    expect(Object.keys(s.store.urls).sort()).toEqual(['u1', 'u2'])
    s.emit('avatar', 'u3')
    await vi.waitFor(() => expect(s.profiles.avatar).toHaveBeenCalledWith('u3'))
    s.emit('event', { kind: 'contact_removed', users: ['u1', 'u2', 7] })
    expect(s.profiles.forget).toHaveBeenCalledTimes(1)
    expect(s.profiles.forget).toHaveBeenCalledWith('u2')
  })

  it('does nothing without a profile manager, and refuses a picture when not signed in', async () => {
    const s = setup()
    s.client.profiles = null
    await s.store.init()
    await s.store.loadUser('u2')
    expect(s.store.urls).toEqual({})
    await expect(s.store.setAvatar(PNG)).rejects.toThrow('not signed in')
  })

  it('publishes a picture with the current name', async () => {
    const s = setup()
    s.client.user = { id: 'u1', username: 'ann', display_name: '' }
    await s.store.setAvatar(PNG)
    expect(s.profiles.update).toHaveBeenCalledWith({ name: 'ann', avatar: PNG })
  })
})

describe('avatars: keeping my profile published', () => {
  it('asks unforced at connection and retries a locked profile once, forced, after 90 s', async () => {
    vi.useFakeTimers()
    const ensureMine = vi.fn(async (_name: string, _force?: boolean) => 'locked' as const)
    const s = setup({ ensureMine }, true)
    await s.store.init()
    expect(ensureMine).toHaveBeenCalledWith('Ann', false)
    s.emit('connected')
    s.emit('connected')
    await vi.advanceTimersByTimeAsync(OWN_RETRY_MS - 1)
    expect(ensureMine.mock.calls.filter(([, force]) => force)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(ensureMine.mock.calls.filter(([, force]) => force)).toEqual([['Ann', true]])
    await vi.advanceTimersByTimeAsync(10 * OWN_RETRY_MS)
    expect(ensureMine.mock.calls.filter(([, force]) => force)).toHaveLength(1)
    expect(ensureMine.mock.calls.filter(([, force]) => !force)).toHaveLength(3)
  })

  it('refreshes every known user once until cleared, and clear cancels the retry', async () => {
    vi.useFakeTimers()
    const ensureMine = vi.fn(async (_name: string, _force?: boolean) => 'locked' as const)
    const s = setup({ ensureMine })
    await s.store.init()
    s.emit('connected')
    s.emit('connected')
    await vi.advanceTimersByTimeAsync(0)
    expect(s.profiles.refresh).toHaveBeenCalledTimes(2)
    s.store.clear()
    await vi.advanceTimersByTimeAsync(OWN_RETRY_MS)
    expect(ensureMine.mock.calls.filter(([, force]) => force)).toHaveLength(0)
    s.emit('connected')
    await vi.advanceTimersByTimeAsync(0)
    expect(s.profiles.refresh).toHaveBeenCalledTimes(4)
  })

  it('ignores a failing publication', async () => {
    const s = setup({ ensureMine: async () => Promise.reject(new Error('offline')) })
    s.emit('connected')
    await s.store.init()
    s.emit('connected')
    await vi.waitFor(() => expect(s.profiles.refresh).toHaveBeenCalled())
  })

  it('publishes a name that failed at the next connection', async () => {
    const update = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(undefined)
    const s = setup({ update })
    await s.store.init()
    await expect(s.store.setName('Ann B')).rejects.toThrow('offline')
    s.emit('connected')
    await vi.waitFor(() => expect(update).toHaveBeenCalledTimes(2))
    expect(update).toHaveBeenLastCalledWith({ name: 'Ann B' })
    s.emit('connected')
    await new Promise((r) => setTimeout(r, 0))
    expect(update).toHaveBeenCalledTimes(2)
  })
})

describe('avatars: clear', () => {
  it('releases every address and empties the store at sign-out', async () => {
    const s = setup({ avatar: async () => PNG })
    await s.store.init()
    expect(Object.keys(s.store.urls)).toHaveLength(2)
    useAuthStore().status = 'signed_out'
    await vi.waitFor(() => expect(s.store.urls).toEqual({}))
    expect(s.store.names).toEqual({})
    expect(s.revoked.sort()).toEqual(['blob:1', 'blob:2'])
  })
})
