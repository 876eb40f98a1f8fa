import { createPinia, defineStore, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'

import { setSessionClient, useAuthStore } from './authStore'
import { pageReload, setCallPhaseSource, useLockStore } from './lockStore'
import { fakeAuthClient } from './testing/fakeAuthClient'

// Stand-ins under the ids the lock store reads.
const useSettings = defineStore('settings', () => ({ autoLockMin: ref(1) }))
const flushNow = vi.fn(() => new Promise<void>(() => {}))
const useChat = defineStore('chat', () => ({ flushNow }))

let reloads: number
let phase: string

async function readyWithLock(minutes: number, locked = true) {
  useSettings().autoLockMin = minutes
  useChat()
  setSessionClient(fakeAuthClient({ restore: async () => true, lockEnabled: async () => locked }))
  const auth = useAuthStore()
  const lock = useLockStore()
  await auth.boot()
  await vi.advanceTimersByTimeAsync(0)
  return { auth, lock }
}

/** Advances the clock to `ms` after arming, moving the mouse every `moveEvery` ms when given. */
async function idleFor(ms: number, moveEvery = 0) {
  for (let t = 0; t < ms; t += 500) {
    await vi.advanceTimersByTimeAsync(500)
    if (moveEvery && (t + 500) % moveEvery === 0) window.dispatchEvent(new Event('mousemove'))
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  reloads = 0
  phase = 'idle'
  pageReload.run = () => void reloads++
  setCallPhaseSource(() => phase)
})
afterEach(() => {
  vi.useRealTimers()
  setSessionClient(null)
})

describe('idle lock', () => {
  it('locks after a minute without activity, at the next 10 s check, waiting at most 1.5 s to flush', async () => {
    const { lock } = await readyWithLock(1)
    expect(lock.enabled).toBe(true)
    await idleFor(60_000)
    expect(reloads).toBe(0)
    await vi.advanceTimersByTimeAsync(1_499)
    expect(reloads).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(reloads).toBe(1)
  })

  it('stays unlocked while the mouse moves', async () => {
    await readyWithLock(1)
    await idleFor(50_000)
    window.dispatchEvent(new Event('mousemove'))
    window.dispatchEvent(new Event('mousemove'))
    await idleFor(180_000, 30_000)
    expect(reloads).toBe(0)
    await idleFor(60_000)
    expect(reloads).toBe(0)
    await idleFor(12_000)
    expect(reloads).toBeGreaterThan(0)
  })

  it.each([
    ['auto-lock off', 0, true],
    ['the lock off', 1, false],
  ])('never locks with %s', async (_n, minutes, locked) => {
    const { lock } = await readyWithLock(minutes, locked)
    await idleFor(600_000)
    expect(reloads).toBe(0)
    const asked = lock.lockNow()
    await vi.advanceTimersByTimeAsync(1_500)
    await asked
    expect(reloads).toBe(locked ? 1 : 0)
  })

  it('arms at once when auto-lock is chosen, and disarms when signed out', async () => {
    const { auth } = await readyWithLock(0)
    useSettings().autoLockMin = 1
    await nextTick()
    await idleFor(72_000)
    expect(reloads).toBeGreaterThan(0)
    auth.status = 'signed_out'
    await nextTick()
    const before = reloads
    await idleFor(600_000)
    expect(reloads).toBe(before)
  })

  it('waits for a call to end', async () => {
    await readyWithLock(1)
    phase = 'ringing'
    await idleFor(300_000)
    expect(reloads).toBe(0)
    phase = 'ended'
    await idleFor(12_000)
    expect(reloads).toBe(1)
  })

  it('reloads as soon as the chat state is saved', async () => {
    const { lock } = await readyWithLock(1)
    flushNow.mockResolvedValueOnce(undefined)
    await lock.lockNow()
    expect(reloads).toBe(1)
  })
})
