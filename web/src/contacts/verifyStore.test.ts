import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { DeviceKeys } from '../security/cryptoStore'
import { keyFingerprint } from '../security/profileCrypto'
import { hasVerifiedKey, PENDING_FP_MS } from './verify'
import { setVerifyClient, useVerifyStore } from './verifyStore'

const dev = (user_id: string, device_id: string, ed25519: string): DeviceKeys => ({
  user_id,
  device_id,
  curve25519: 'c-' + device_id,
  ed25519,
})

/** A key store, an engine whose claim adds keys held back until then, and a clock. */
function fakeClient() {
  const kv = new Map<string, unknown>()
  const stored = new Map<string, DeviceKeys[]>()
  const claimable = new Map<string, DeviceKeys[]>()
  const failing = new Set<string>()
  const state = { now: 1_700_000_000_000, claims: [] as string[][] }
  const client = {
    db: {
      getKV: async (k: string) => structuredClone(kv.get(k)),
      setKV: async (k: string, v: unknown) => void kv.set(k, structuredClone(v)),
    },
    engine: {
      listDeviceKeys: async (u: string) => {
        if (failing.has(u)) throw new Error('store down')
        return [...(stored.get(u) ?? [])]
      },
      ensureSessions: async (users: string[]) => {
        state.claims.push(users)
        for (const u of users) if (claimable.has(u)) stored.set(u, claimable.get(u)!)
        return users
      },
    },
    now: () => state.now,
  }
  return { client, kv, stored, claimable, failing, state }
}

let f: ReturnType<typeof fakeClient>

beforeEach(() => {
  setActivePinia(createPinia())
  f = fakeClient()
  setVerifyClient(f.client)
})
afterEach(() => setVerifyClient(null))

describe('hasVerifiedKey', () => {
  it.each([
    ['no record', undefined, ['k1'], false],
    ['a key the peer no longer has', { ed25519: 'old' }, ['k1', 'k2'], false],
    ['one of three devices matches', { ed25519: 'k3' }, ['k1', 'k2', 'k3'], true],
    ['no device keys at all', { ed25519: 'k1' }, [], false],
  ])('%s', (_name, record, keys, want) => {
    expect(hasVerifiedKey(record, keys.map((ed25519) => ({ ed25519 })))).toBe(want)
  })
})

describe('verify store', () => {
  it('loads once per session, ignores malformed entries, and reads again after clear()', async () => {
    f.kv.set('verified_keys', { bob: { ed25519: 'kb', how: 'qr', at: 5 }, bad: { how: 'qr' }, x: 3 })
    const verify = useVerifyStore()
    await verify.load()
    expect(verify.verified).toEqual({ bob: { ed25519: 'kb', how: 'qr', at: 5 } })
    f.kv.set('verified_keys', {})
    await verify.load()
    expect(verify.of('bob')).toBeDefined()
    verify.clear()
    expect(verify.of('bob')).toBeUndefined()
    await verify.load()
    expect(verify.verified).toEqual({})
  })

  it('a scan of a contact verifies by the matching device, or answers mismatch and stores nothing', async () => {
    f.stored.set('bob', [dev('bob', 'B1', 'kb1'), dev('bob', 'B2', 'kb2')])
    const verify = useVerifyStore()
    expect(await verify.noteScan('bob', keyFingerprint('kb2'), true)).toBe('verified')
    expect(verify.of('bob')).toEqual({ ed25519: 'kb2', how: 'qr', at: f.state.now })
    expect(f.kv.get('verified_keys')).toEqual({ bob: { ed25519: 'kb2', how: 'qr', at: f.state.now } })

    expect(await verify.noteScan('cat', keyFingerprint('kc'), true)).toBe('mismatch')
    expect(f.state.claims).toEqual([['cat']])
    expect(verify.of('cat')).toBeUndefined()
  })

  it('claims keys first when none are stored, and verifies with the claimed ones', async () => {
    f.claimable.set('bob', [dev('bob', 'B1', 'kb1')])
    expect(await useVerifyStore().noteScan('bob', keyFingerprint('kb1'), true)).toBe('verified')
    expect(f.state.claims).toEqual([['bob']])
  })

  it('keeps a scan of a non-contact pending and checks it once they are a contact', async () => {
    const verify = useVerifyStore()
    expect(await verify.noteScan('bob', keyFingerprint('kb1'), false)).toBe('pending')
    expect(await verify.noteScan('cat', keyFingerprint('kc1'), false)).toBe('pending')
    expect(f.kv.get('pending_fp')).toEqual({
      bob: { fp: keyFingerprint('kb1'), at: f.state.now },
      cat: { fp: keyFingerprint('kc1'), at: f.state.now },
    })
    f.stored.set('bob', [dev('bob', 'B1', 'kb1')])
    f.stored.set('cat', [dev('cat', 'C1', 'other')])

    // nobody is a contact yet: nothing is checked or dropped
    expect(await verify.checkPending(['dee'])).toEqual({ verified: [], mismatch: [] })
    expect(Object.keys(f.kv.get('pending_fp') as object)).toEqual(['bob', 'cat'])

    expect(await verify.checkPending(['bob', 'cat'])).toEqual({ verified: ['bob'], mismatch: ['cat'] })
    expect(f.kv.get('pending_fp')).toEqual({})
    expect(verify.of('bob')?.how).toBe('qr')
    // the next load has nothing left to say
    expect(await verify.checkPending(['bob', 'cat'])).toEqual({ verified: [], mismatch: [] })
  })

  it('drops an entry 30 days and 1 ms old without a check, keeps one exactly 30 days old', async () => {
    const now = f.state.now
    f.kv.set('pending_fp', { old: { fp: 'fpfpfpfp', at: now - PENDING_FP_MS - 1 }, edge: { fp: 'fpfpfpfp', at: now - PENDING_FP_MS } })
    expect(await useVerifyStore().checkPending([])).toEqual({ verified: [], mismatch: [] })
    expect(f.kv.get('pending_fp')).toEqual({ edge: { fp: 'fpfpfpfp', at: now - PENDING_FP_MS } })
    expect(f.state.claims).toEqual([])
  })

  it('answers mismatch for a contact without any obtainable key, and then drops the entry', async () => {
    f.kv.set('pending_fp', { bob: { fp: 'fpfpfpfp', at: f.state.now } })
    expect(await useVerifyStore().checkPending(['bob'])).toEqual({ verified: [], mismatch: ['bob'] })
    expect(f.kv.get('pending_fp')).toEqual({})
  })

  it('keeps a pending fingerprint whose key lookup failed, for the next contact load', async () => {
    f.kv.set('pending_fp', { bob: { fp: keyFingerprint('kb1'), at: f.state.now } })
    f.failing.add('bob')
    const verify = useVerifyStore()
    expect(await verify.checkPending(['bob'])).toEqual({ verified: [], mismatch: [] })
    expect(f.kv.get('pending_fp')).toEqual({ bob: { fp: keyFingerprint('kb1'), at: f.state.now } })
    f.failing.delete('bob')
    f.stored.set('bob', [dev('bob', 'B1', 'kb1')])
    expect(await verify.checkPending(['bob'])).toEqual({ verified: ['bob'], mismatch: [] })
  })

  it('marks by hand and clears, storing the map each time', async () => {
    const verify = useVerifyStore()
    await verify.markManual('bob', 'kb1')
    expect(f.kv.get('verified_keys')).toEqual({ bob: { ed25519: 'kb1', how: 'manual', at: f.state.now } })
    await verify.clearVerified('bob')
    expect(f.kv.get('verified_keys')).toEqual({})
    expect(verify.of('bob')).toBeUndefined()
  })
})
