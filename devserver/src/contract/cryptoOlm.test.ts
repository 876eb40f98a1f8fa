import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

import { canonicalJson } from '../../../web/src/app/canonicalJson'
import type { ClaimedDevice } from '../../../web/src/net/apiTypes'
import type { CryptoModule } from '../../../web/src/security/cryptoObjects'
import { DecryptError } from '../../../web/src/security/errors'
import { IDENTITY_PAYLOAD_TAG, OTK_PAYLOAD_TAG } from '../../../web/src/security/labels'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import {
  drainKeys,
  seedAccount,
  signedIn,
  startDevice,
  stopClients,
  type Device,
  type DeviceOptions,
} from './cryptoHarness.ts'
import { control, startServer } from './harness.ts'

let server: RunningServer
let lib: CryptoModule
let seq = 0

beforeAll(async () => {
  lib = await loadTestModule()
})

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  stopClients()
  await server.close()
})

async function user(name: string, devices = 1, options: DeviceOptions = {}): Promise<Device[]> {
  const grants = await seedAccount(server, `${name}${++seq}@quvo.test`, devices)
  const out: Device[] = []
  for (const grant of grants) out.push(await startDevice(server, lib, grant, options))
  return out
}

/** Sends `text` from one device to every device of the given users and answers the ciphertexts. */
async function send(from: Device, to: string[], text: string) {
  return from.engine.encryptForUsers(to, text)
}

async function receive(at: Device, from: Device, ciphertexts: { device_id: string; ciphertext: string }[]) {
  const mine = ciphertexts.find((c) => c.device_id === at.deviceId)
  if (!mine) throw new Error('no ciphertext for ' + at.deviceId)
  return at.engine.decryptOlm(from.userId, from.deviceId, mine.ciphertext)
}

const typeOf = (c: { ciphertext: string }) => (JSON.parse(c.ciphertext) as { type: number }).type

describe('device identity and key publication', () => {
  it('publishes 50 one-time keys and a fallback key at first start, and only the identity after', async () => {
    const [grant] = await seedAccount(server, 'start@quvo.test')
    const first = await startDevice(server, lib, grant!)
    expect(first.uploads).toHaveLength(1)
    expect(first.uploads[0]!.one_time_keys).toHaveLength(50)
    expect(first.uploads[0]!.fallback_key).toBeDefined()
    expect(await first.api.keyCount()).toBe(50)

    expect(first.created).toBe(true)

    const restarted = await startDevice(server, lib, grant!, { restart: first })
    expect(restarted.created).toBe(false)
    expect(restarted.engine.identity).toEqual(first.engine.identity)
    expect(restarted.uploads).toEqual([
      {
        identity_curve25519: first.engine.identity.curve25519,
        identity_ed25519: first.engine.identity.ed25519,
        signature: first.uploads[0]!.signature,
        one_time_keys: [],
      },
    ])
    expect(await first.api.keyCount()).toBe(50)
  })
})

describe('Olm sessions between engines', () => {
  it('opens first contact both ways and keeps talking on the newest session', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    // both write first, before either has heard from the other
    const toBob = await send(alice!, [bob!.userId], 'hello bob')
    const toAlice = await send(bob!, [alice!.userId], 'hello alice')
    expect(toBob.map(typeOf)).toEqual([0])
    expect(toAlice.map(typeOf)).toEqual([0])
    expect(await receive(bob!, alice!, toBob)).toBe('hello bob')
    expect(await receive(alice!, bob!, toAlice)).toBe('hello alice')
    expect(bob!.engine.needsRefill).toBe(true)

    for (let round = 0; round < 3; round++) {
      const a = await send(alice!, [bob!.userId], `a${round}`)
      expect(await receive(bob!, alice!, a)).toBe(`a${round}`)
      const b = await send(bob!, [alice!.userId], `b${round}`)
      expect(await receive(alice!, bob!, b)).toBe(`b${round}`)
    }
    const last = await send(alice!, [bob!.userId], 'settled')
    expect(last.map(typeOf)).toEqual([1])
    expect(JSON.parse(last[0]!.ciphertext).sender_key).toBe(alice!.engine.identity.curve25519)
    expect(await receive(bob!, alice!, last)).toBe('settled')
  })

  it('reaches a peer that has only its fallback key left, more than once', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    await drainKeys(carol!.api, bob!.api, bob!.userId, 0)
    expect(await bob!.api.keyCount()).toBe(0)
    const fromAlice = await send(alice!, [bob!.userId], 'via fallback')
    const fromCarol = await send(carol!, [bob!.userId], 'via fallback too')
    expect(await receive(bob!, alice!, fromAlice)).toBe('via fallback')
    expect(await receive(bob!, carol!, fromCarol)).toBe('via fallback too')
  })

  it('gives each device of a peer its own ciphertext, and reaches the sender’s other devices', async () => {
    const [alice] = await user('alice')
    const [bob1, bob2] = await user('bob', 2)
    const out = await send(alice!, [bob1!.userId], 'to both')
    expect(out.map((c) => c.device_id).sort()).toEqual([bob1!.deviceId, bob2!.deviceId].sort())
    expect(out[0]!.ciphertext).not.toBe(out[1]!.ciphertext)
    expect(await receive(bob1!, alice!, out)).toBe('to both')
    expect(await receive(bob2!, alice!, out)).toBe('to both')
    // one device cannot open the other's copy
    const other = out.find((c) => c.device_id === bob2!.deviceId)!
    await expect(bob1!.engine.decryptOlm(alice!.userId, alice!.deviceId, other.ciphertext)).rejects.toThrow()

    const own = await send(bob1!, [alice!.userId, bob1!.userId], 'from bob1')
    expect(own.map((c) => c.device_id).sort()).toEqual([alice!.deviceId, bob2!.deviceId].sort())
    expect(await receive(bob2!, bob1!, own)).toBe('from bob1')
  })

  it('decrypts a repeated pre-key message with the session it made, using no second key', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const first = await send(alice!, [bob!.userId], 'one')
    const second = await send(alice!, [bob!.userId], 'two')
    expect([...first, ...second].map(typeOf)).toEqual([0, 0])
    expect(await receive(bob!, alice!, first)).toBe('one')
    const accountAfterFirst = bob!.store.account
    expect(await receive(bob!, alice!, second)).toBe('two')
    expect(await bob!.store.getOlmSessions(alice!.deviceId)).toHaveLength(1)
    expect(bob!.store.account).toBe(accountAfterFirst)
  })

  it.each([
    ['a one-time key', 50],
    ['the fallback key', 0],
  ])('refuses a replayed first message made with %s and keeps the session', async (_name, left) => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    await drainKeys(carol!.api, bob!.api, bob!.userId, left)
    const first = await send(alice!, [bob!.userId], 'one')
    expect(await receive(bob!, alice!, first)).toBe('one')
    expect(await receive(alice!, bob!, await send(bob!, [alice!.userId], 'reply'))).toBe('reply')
    const stored = await bob!.store.getOlmSessions(alice!.deviceId)
    await expect(receive(bob!, alice!, first)).rejects.toThrow()
    expect(await bob!.store.getOlmSessions(alice!.deviceId)).toEqual(stored)
    expect(await receive(bob!, alice!, await send(alice!, [bob!.userId], 'two'))).toBe('two')
  })

  it('pins a first writer’s identity key and refuses another key for that device', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [mallory] = await user('mallory')
    expect(await receive(bob!, alice!, await send(alice!, [bob!.userId], 'hi'))).toBe('hi')
    expect(await bob!.engine.listDeviceKeys(alice!.userId)).toEqual([
      {
        user_id: alice!.userId,
        device_id: alice!.deviceId,
        curve25519: alice!.engine.identity.curve25519,
        ed25519: '',
      },
    ])
    // a pre-key message naming Alice's device but made by another identity
    const forged = await send(mallory!, [bob!.userId], 'i am alice')
    const attempt = bob!.engine.decryptOlm(alice!.userId, alice!.deviceId, forged[0]!.ciphertext)
    await expect(attempt).rejects.toMatchObject({ name: 'DecryptError', code: 'identity_mismatch' })
    // the same device id under another user
    const again = await send(alice!, [bob!.userId], 'again')
    await expect(bob!.engine.decryptOlm(mallory!.userId, alice!.deviceId, again[0]!.ciphertext)).rejects.toMatchObject({
      code: 'identity_mismatch',
    })

    // the safety-number path completes the pinned identity with the signed Ed25519 key, once
    const keysBefore = await alice!.api.keyCount()
    expect(await bob!.engine.ensureSessions([alice!.userId])).toEqual([alice!.deviceId])
    expect(await bob!.engine.listDeviceKeys(alice!.userId)).toEqual([
      { user_id: alice!.userId, device_id: alice!.deviceId, ...alice!.engine.identity },
    ])
    await bob!.engine.ensureSessions([alice!.userId])
    expect(await alice!.api.keyCount()).toBe(keysBefore! - 1)
  })

  it('claims a pinned device once to complete its identity, even when the claim is refused', async () => {
    let claims = 0
    const [alice] = await user('alice')
    const [bob] = await user('bob', 1, {
      // the server answers an identity that differs from the one the device spoke with
      wrap: (api) => ({
        claimKeys: async (ids, g) => {
          claims++
          return (await api.claimKeys(ids, g))?.map((d) => ({ ...d, identity_curve25519: 'changed' }))
        },
      }),
    })
    expect(await receive(bob!, alice!, await send(alice!, [bob!.userId], 'hi'))).toBe('hi')
    for (let i = 0; i < 3; i++) expect(await bob!.engine.ensureSessions([alice!.userId])).toEqual([alice!.deviceId])
    expect(claims).toBe(1)
    expect((await bob!.engine.listDeviceKeys(alice!.userId))[0]).toMatchObject({
      curve25519: alice!.engine.identity.curve25519,
      ed25519: '',
    })
  })

  it('keeps the session when the account write after a first message fails', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const first = await send(alice!, [bob!.userId], 'first')
    const putAccount = bob!.store.putAccount.bind(bob!.store)
    bob!.store.putAccount = () => Promise.reject(new Error('quota exceeded'))
    await expect(receive(bob!, alice!, first)).rejects.toThrow('quota exceeded')
    bob!.store.putAccount = putAccount
    // the session was stored, so the next message from the same session opens
    const next = await send(alice!, [bob!.userId], 'second')
    expect(await receive(bob!, alice!, next)).toBe('second')
  })
})

describe('one-time key refill', () => {
  it.each([
    { count: 0, made: 25, after: 25, fallback: true },
    { count: 9, made: 25, after: 34, fallback: false },
    { count: 10, made: 0, after: 10, fallback: null },
  ])('at a server count of $count makes $made keys', async ({ count, made, after, fallback }) => {
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    await drainKeys(carol!.api, bob!.api, bob!.userId, count)
    const before = bob!.uploads.length
    expect(await bob!.engine.refillKeys()).toBe(made)
    expect(await bob!.api.keyCount()).toBe(after)
    const uploads = bob!.uploads.slice(before)
    if (fallback === null) {
      expect(uploads).toHaveLength(0)
    } else {
      expect(uploads).toHaveLength(1)
      expect(uploads[0]!.one_time_keys).toHaveLength(made)
      expect(uploads[0]!.fallback_key !== undefined).toBe(fallback)
    }
  })

  it('leaves keys unpublished when the upload fails and sends them with the next one', async () => {
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    await drainKeys(carol!.api, bob!.api, bob!.userId, 5)
    const fault = { method: 'PUT', path: '/v1/keys', status: 503, code: 'unavailable' }
    await control(server, 'POST', '/__test/faults', { rest: fault })
    await expect(bob!.engine.refillKeys()).rejects.toMatchObject({ status: 503 })
    expect(await bob!.engine.refillKeys()).toBe(25)
    const last = bob!.uploads.at(-1)!
    expect(last.one_time_keys).toHaveLength(50)
    expect(await bob!.api.keyCount()).toBe(55)
  })
})

describe('device lists and claims', () => {
  it('caches a device list for 300 s and asks again after forgetDevices', async () => {
    let now = 1_000_000
    let asked = 0
    const [alice] = await user('alice', 1, {
      now: () => now,
      wrap: (api) => ({ userDevices: (id) => (asked++, api.userDevices(id)) }),
    })
    const [bob] = await user('bob')
    await alice!.engine.ensureSessions([bob!.userId])
    await alice!.engine.ensureSessions([bob!.userId])
    expect(asked).toBe(1)
    now += 299_999
    await alice!.engine.ensureSessions([bob!.userId])
    expect(asked).toBe(1)
    now += 1
    await alice!.engine.ensureSessions([bob!.userId])
    expect(asked).toBe(2)
    alice!.engine.forgetDevices([bob!.userId])
    await alice!.engine.ensureSessions([bob!.userId])
    expect(asked).toBe(3)
  })

  it('passes a failed claim on and goes on with the next job', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const fault = { method: 'POST', path: '/v1/keys/claim', status: 500, code: 'internal' }
    await control(server, 'POST', '/__test/faults', { rest: fault })
    await expect(send(alice!, [bob!.userId], 'lost')).rejects.toMatchObject({ status: 500, code: 'internal' })
    expect(await receive(bob!, alice!, await send(alice!, [bob!.userId], 'next'))).toBe('next')
  })

  it('stores the new sessions the filter leaves out, and fails the send whose new session or identity is not stored', async () => {
    let claims = 0
    const [alice] = await user('alice', 1, {
      wrap: (api) => ({ claimKeys: (ids, g) => (claims++, api.claimKeys(ids, g)) }),
    })
    const [bob1, bob2] = await user('bob', 2)
    const only1 = await alice!.engine.encryptForUsers([bob1!.userId], 'one', undefined, (d) => d === bob1!.deviceId)
    expect(only1.map((c) => c.device_id)).toEqual([bob1!.deviceId])
    expect([...alice!.store.sessions.values()].map((r) => r.device_id).sort()).toEqual(
      [bob1!.deviceId, bob2!.deviceId].sort(),
    )
    // the session left out was stored as made: the next send uses it without a claim
    const both = await send(alice!, [bob1!.userId], 'two')
    expect(claims).toBe(1)
    expect(await receive(bob2!, alice!, both)).toBe('two')
    expect(await receive(bob1!, alice!, only1)).toBe('one')

    // a failed write of the new session or of its identity fails the send; the next one claims again
    for (const write of ['putOlmSession', 'putDeviceKeys'] as const) {
      const [carol] = await user('carol')
      const failing = vi.spyOn(alice!.store, write).mockRejectedValue(new Error('quota exceeded'))
      await expect(send(alice!, [carol!.userId], 'lost')).rejects.toThrow('quota exceeded')
      failing.mockRestore()
      const before = claims
      expect(await receive(carol!, alice!, await send(alice!, [carol!.userId], 'next'))).toBe('next')
      expect(claims).toBe(before + 1)
    }
  })

  it('skips claimed devices that are malformed, badly signed, changed or of another user', async () => {
    type Tamper = (d: ClaimedDevice[]) => unknown[]
    let tamper: Tamper = (d) => d
    const [alice] = await user('alice', 1, {
      wrap: (api) => ({ claimKeys: async (ids, g) => tamper((await api.claimKeys(ids, g)) ?? []) as ClaimedDevice[] }),
    })
    const [bob1, bob2, bob3] = await user('bob', 3)
    const [mallory] = await user('mallory')
    const bob = bob1!.userId
    const flip = (s: string) => (s[0] === 'A' ? 'B' : 'A') + s.slice(1)

    // a device whose claimed identity is signed but not named by Bob's device list
    tamper = (devices) => [
      null,
      42,
      { user_id: bob },
      ...devices.map((d) => {
        if (d.device_id === bob2!.deviceId) return { ...d, signature: flip(d.signature) }
        if (d.device_id === bob3!.deviceId) {
          const key = d.one_time_key!
          return { ...d, one_time_key: { ...key, signature: flip(key.signature) } }
        }
        return d
      }),
    ]
    expect(await alice!.engine.ensureSessions([bob])).toEqual([bob1!.deviceId])
    // a bad identity signature stores nothing; a bad key signature still stores the identity
    expect((await alice!.engine.listDeviceKeys(bob)).map((k) => k.device_id).sort()).toEqual(
      [bob1!.deviceId, bob3!.deviceId].sort(),
    )

    // a correctly signed identity naming Bob's device under another user id
    tamper = (devices) => [
      ...devices.filter((d) => d.device_id !== bob2!.deviceId),
      forgedClaim(mallory!.userId, bob2!.deviceId),
    ]
    alice!.engine.forgetDevices()
    expect((await alice!.engine.ensureSessions([bob])).sort()).toEqual([bob1!.deviceId, bob3!.deviceId].sort())
    expect(await alice!.engine.listDeviceKeys(mallory!.userId)).toEqual([])

    // a correctly signed but changed identity for a device already known
    tamper = (devices) => devices.map((d) => (d.device_id === bob1!.deviceId ? forgedClaim(bob, bob1!.deviceId) : d))
    alice!.store.sessions.clear()
    const out = await alice!.engine.encryptForUsers([bob], 'x')
    expect(out.map((c) => c.device_id).sort()).toEqual([bob2!.deviceId, bob3!.deviceId].sort())
  })
})

/** A claim for `deviceId` as `userId`, signed throughout by a new identity. */
function forgedClaim(userId: string, deviceId: string): ClaimedDevice {
  const account = lib.newAccount()
  account.generateOneTimeKeys(1)
  const ids = account.identityKeys()
  const [keyId, publicKey] = Object.entries(account.oneTimeKeys())[0]!
  const claim: ClaimedDevice = {
    user_id: userId,
    device_id: deviceId,
    identity_curve25519: ids.curve25519,
    identity_ed25519: ids.ed25519,
    signature: account.sign(
      canonicalJson({
        algorithm: IDENTITY_PAYLOAD_TAG,
        curve25519: ids.curve25519,
        device_id: deviceId,
        ed25519: ids.ed25519,
        user_id: userId,
      }),
    ),
    one_time_key: {
      key_id: keyId,
      public_key: publicKey,
      signature: account.sign(
        canonicalJson({ algorithm: OTK_PAYLOAD_TAG, device_id: deviceId, key_id: keyId, public_key: publicKey }),
      ),
    },
  }
  account.free()
  return claim
}

describe('bad ciphertexts', () => {
  it.each([
    ['{}', 'bad_format'],
    ['not json', 'bad_format'],
    ['[]', 'bad_format'],
    ['{"type":2,"body":"x","sender_key":"y"}', 'bad_format'],
    ['{"type":0,"body":5,"sender_key":"y"}', 'bad_format'],
  ])('%s yields %s', async (text, code) => {
    const [bob] = await user('bob')
    await expect(bob!.engine.decryptOlm('u', 'd', text)).rejects.toMatchObject({ code })
  })

  it('answers no_session for a normal message no session opens, and keeps the queue going', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    // a normal message that Alice made for Carol, presented to Bob
    await receive(carol!, alice!, await send(alice!, [carol!.userId], 'x'))
    await send(carol!, [alice!.userId], 'ack').then((c) => receive(alice!, carol!, c))
    const normal = await send(alice!, [carol!.userId], 'for carol')
    expect(typeOf(normal[0]!)).toBe(1)
    const senderKey = alice!.engine.identity.curve25519
    const err = await bob!.engine
      .decryptOlm(alice!.userId, alice!.deviceId, normal[0]!.ciphertext)
      .catch((e: unknown) => e)
    expect(err).toBeInstanceOf(DecryptError)
    expect(err).toMatchObject({ code: 'no_session', message: 'no Olm session can decrypt this message' })
    expect(senderKey).not.toBe('')
    // the engine still runs jobs
    expect(await receive(bob!, alice!, await send(alice!, [bob!.userId], 'still here'))).toBe('still here')
  })
})
