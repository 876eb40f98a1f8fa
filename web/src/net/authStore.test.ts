import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { LockedError } from '../security/errors'
import { ApiError } from './apiError'
import { setSessionClient, useAuthStore } from './authStore'

const networkError = () => new ApiError(0, 'network', 'network error')

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('auth boot', () => {
  it.each([
    ['a stored session', async () => true, 'ready', ''],
    ['no stored session', async () => false, 'signed_out', ''],
    ['a lock record', async () => Promise.reject(new LockedError()), 'locked', ''],
    ['a failure', async () => Promise.reject(new Error('local_db_blocked')), 'error', 'local_db_blocked'],
    ['a thrown text', async () => Promise.reject('odd'), 'error', 'odd'],
  ])('ends with %s', async (_name, restore, status, fatal) => {
    setSessionClient({ restore, useHere() {} })
    const auth = useAuthStore()
    await auth.boot()
    expect(auth.status).toBe(status)
    expect(auth.fatal).toBe(fatal)
  })

  it('shares one boot among all callers', async () => {
    const restore = vi.fn(async () => true)
    setSessionClient({ restore, useHere() {} })
    const auth = useAuthStore()
    const a = auth.boot()
    const b = auth.boot()
    await Promise.all([a, b])
    await auth.boot()
    expect(restore).toHaveBeenCalledTimes(1)
  })

  it('retries a start without network with backoff, keeping the failure screen meanwhile', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.999)
    const restore = vi.fn().mockRejectedValueOnce(networkError()).mockRejectedValueOnce(networkError()).mockResolvedValue(false)
    setSessionClient({ restore, useHere() {} })
    const auth = useAuthStore()
    await auth.boot()
    expect(auth.status).toBe('error')
    await vi.advanceTimersByTimeAsync(999)
    expect(restore).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(restore).toHaveBeenCalledTimes(2)
    expect(auth.status).toBe('error')
    await vi.advanceTimersByTimeAsync(2_000)
    expect(restore).toHaveBeenCalledTimes(3)
    expect(auth.status).toBe('signed_out')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(restore).toHaveBeenCalledTimes(3)
  })

  it('retries at once when the page comes online', async () => {
    const restore = vi.fn().mockRejectedValueOnce(networkError()).mockResolvedValue(true)
    setSessionClient({ restore, useHere() {} })
    const auth = useAuthStore()
    await auth.boot()
    window.dispatchEvent(new Event('online'))
    await vi.advanceTimersByTimeAsync(0)
    expect(restore).toHaveBeenCalledTimes(2)
    expect(auth.status).toBe('ready')
    await vi.advanceTimersByTimeAsync(60_000)
    window.dispatchEvent(new Event('online'))
    expect(restore).toHaveBeenCalledTimes(2)
  })

  it('does not retry other failures', async () => {
    const restore = vi.fn().mockRejectedValue(Object.assign(new Error('keychain_unavailable'), { code: 'keychain_unavailable' }))
    setSessionClient({ restore, useHere() {} })
    const auth = useAuthStore()
    await auth.boot()
    window.dispatchEvent(new Event('online'))
    await vi.advanceTimersByTimeAsync(120_000)
    expect(restore).toHaveBeenCalledTimes(1)
    expect(auth.status).toBe('error')
  })
})
