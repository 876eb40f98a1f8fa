import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { useUiStore } from '../app/uiStore'
import { LockedError, WrongPasscodeError } from '../security/errors'
import { ApiError } from './apiError'
import { beforeSessionEnd, SESSION_END_WAIT_MS, setSessionClient, useAuthStore } from './authStore'
import { fakeAuthClient } from './testing/fakeAuthClient'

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
    setSessionClient(fakeAuthClient({ restore }))
    const auth = useAuthStore()
    await auth.boot()
    expect(auth.status).toBe(status)
    expect(auth.fatal).toBe(fatal)
  })

  it('shares one boot among all callers', async () => {
    const restore = vi.fn(async () => true)
    setSessionClient(fakeAuthClient({ restore }))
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
    setSessionClient(fakeAuthClient({ restore }))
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
    setSessionClient(fakeAuthClient({ restore }))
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
    setSessionClient(fakeAuthClient({ restore }))
    const auth = useAuthStore()
    await auth.boot()
    window.dispatchEvent(new Event('online'))
    await vi.advanceTimersByTimeAsync(120_000)
    expect(restore).toHaveBeenCalledTimes(1)
    expect(auth.status).toBe('error')
  })
})

const grant = { access_token: 'a', refresh_token: 'r', expires_in: 3600 }
const wrong = () => new WrongPasscodeError()

async function storeAt(status: 'signed_out' | 'ready' | 'locked', overrides = {}) {
  const fake = fakeAuthClient({
    restore: async () => {
      if (status === 'locked') throw new LockedError()
      return status === 'ready'
    },
    ...overrides,
  })
  setSessionClient(fake)
  const auth = useAuthStore()
  await auth.boot()
  expect(auth.status).toBe(status)
  return { auth, fake }
}

describe('auth actions', () => {
  type Auth = ReturnType<typeof useAuthStore>
  it.each<[string, 'signed_out' | 'ready' | 'locked', Record<string, unknown>, (a: Auth) => Promise<unknown>, string]>([
    ['signIn with tokens', 'signed_out', {}, (a) => a.signIn(async () => grant), 'ready'],
    ['signIn with a further step', 'signed_out', {}, (a) => a.signIn(async () => ({ ticket: 't', next: 'password' })), 'signed_out'],
    ['login', 'signed_out', {}, (a) => a.login('a@b.c', 'pw'), 'ready'],
    ['unlock with a stored session', 'locked', {}, (a) => a.unlock('1234'), 'ready'],
    ['unlock without a stored session', 'locked', { unlock: async () => false }, (a) => a.unlock('1234'), 'signed_out'],
    ['eraseLocked', 'locked', {}, (a) => a.eraseLocked(), 'signed_out'],
    ['logout', 'ready', {}, (a) => a.logout(), 'signed_out'],
    ['deleteAccount', 'ready', {}, (a) => a.deleteAccount('pw'), 'signed_out'],
  ])('%s', async (_name, from, overrides, act, to) => {
    const { auth } = await storeAt(from, overrides)
    await act(auth)
    expect(auth.status).toBe(to)
    if (to === 'ready') {
      expect(auth.user?.id).toBe('u1')
      expect(auth.deviceId).toBe('d1')
      expect(auth.identity).toEqual({ curve25519: 'curve', ed25519: 'ed' })
    } else {
      expect(auth.user).toBeNull()
      expect(auth.deviceId).toBe('')
    }
  })

  it.each<[string, 'signed_out' | 'ready' | 'locked', Record<string, unknown>, (a: Auth) => Promise<unknown>]>([
    ['a refused sign-in step', 'signed_out', { signIn: () => Promise.reject(new Error('invalid_code')) }, (a) => a.signIn(async () => grant)],
    ['a refused login', 'signed_out', { login: () => Promise.reject(new Error('invalid_credentials')) }, (a) => a.login('a', 'b')],
    ['a wrong passcode', 'locked', { unlock: () => Promise.reject(wrong()) }, (a) => a.unlock('0000')],
    [
      'a refused deletion',
      'ready',
      { api: { deleteAccount: () => Promise.reject(new Error('invalid_credentials')), updateMe: async () => undefined } },
      (a) => a.deleteAccount('bad'),
    ],
  ])('%s passes to the caller and keeps the status', async (_name, from, overrides, act) => {
    const logout = vi.fn(async () => {})
    const { auth } = await storeAt(from, { logout, ...overrides })
    await expect(act(auth)).rejects.toThrow()
    expect(auth.status).toBe(from)
    expect(logout).not.toHaveBeenCalled()
  })

  it('tells the server on logout, not after a deletion', async () => {
    const logout = vi.fn(async () => {})
    const { auth } = await storeAt('ready', { logout })
    await auth.logout()
    expect(logout).toHaveBeenLastCalledWith(true)
    await auth.deleteAccount()
    expect(logout).toHaveBeenLastCalledWith(false)
  })

  it('runs the work before a session ends while it still stands, waiting at most a while', async () => {
    const order: string[] = []
    const { auth } = await storeAt('ready', { logout: async () => void order.push('logout') })
    const quick = beforeSessionEnd(async () => void order.push('hang up'))
    await auth.logout()
    expect(order).toEqual(['hang up', 'logout'])
    quick()
    const stuck = beforeSessionEnd(() => new Promise(() => undefined))
    const done = auth.deleteAccount()
    await vi.advanceTimersByTimeAsync(SESSION_END_WAIT_MS)
    await done
    expect(order).toEqual(['hang up', 'logout', 'logout'])
    stuck()
  })

  it('keeps the socket state and returns it to idle at every signed-out reset', async () => {
    const { auth, fake } = await storeAt('ready')
    fake.emitState('open')
    expect(auth.online).toBe(true)
    fake.emitState('closed')
    expect(auth.connection).toBe('closed')
    await auth.logout()
    expect(auth.connection).toBe('idle')
  })

  it('signs out after a lost session, wiping first, and keeps the reason until the next attempt', async () => {
    const order: string[] = []
    const { auth, fake } = await storeAt('ready', {
      logout: async (tell?: boolean) => {
        order.push('wipe ' + tell)
        await Promise.resolve()
        order.push('wiped')
      },
      signIn: () => Promise.reject(new Error('invalid_code')),
    })
    fake.emitState('open')
    fake.emitAuthLost('revoked')
    fake.emitAuthLost('revoked')
    expect(auth.status).toBe('ready')
    await vi.advanceTimersByTimeAsync(0)
    expect(order).toEqual(['wipe false', 'wiped'])
    expect(auth.status).toBe('signed_out')
    expect(auth.connection).toBe('idle')
    expect(auth.signedOutReason).toBe('revoked')
    fake.emitAuthLost('expired')
    expect(auth.signedOutReason).toBe('revoked')
    await expect(auth.signIn(async () => grant)).rejects.toThrow('invalid_code')
    expect(auth.signedOutReason).toBe('')
  })

  it('signs out even when the local data cannot be wiped, and says so', async () => {
    const blocked = Object.assign(new Error('local_db_blocked'), { code: 'local_db_blocked' })
    const { auth, fake } = await storeAt('ready', { logout: () => Promise.reject(blocked) })
    await auth.logout()
    expect(auth.status).toBe('signed_out')
    const ui = useUiStore()
    expect(ui.toastText).not.toBe('')
    auth.status = 'ready'
    fake.emitAuthLost('expired')
    await vi.advanceTimersByTimeAsync(0)
    expect(auth.status).toBe('signed_out')
  })

  it('takes the new display name into the store and the client object', async () => {
    const next = { id: 'u1', username: 'ann', display_name: 'Annie' }
    const updateMe = vi.fn(async () => ({ user: next }))
    const { auth, fake } = await storeAt('ready', { api: { deleteAccount: async () => {}, updateMe } })
    await auth.updateDisplayName('Annie')
    expect(updateMe).toHaveBeenCalledWith('Annie')
    expect(auth.user).toEqual(next)
    expect(fake.user).toEqual(next)
  })
})
