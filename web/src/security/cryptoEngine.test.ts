// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest'

import { CryptoEngine, type KeysApi } from './cryptoEngine'
import type { CryptoModule, OutboundGroupSession } from './cryptoObjects'
import type { OutboundGroupSessionRecord } from './cryptoStore'
import { MemoryCryptoStore } from './testing/memoryCryptoStore'
import { loadTestModule } from './testing/testModule'

let lib: CryptoModule

beforeAll(async () => {
  lib = await loadTestModule()
})

const offline: KeysApi = {
  putKeys: () => Promise.reject(new Error('offline')),
  keyCount: () => Promise.reject(new Error('offline')),
  claimKeys: () => Promise.reject(new Error('offline')),
  userDevices: () => Promise.reject(new Error('offline')),
}

function engine(now = () => 1_000, module: CryptoModule = lib) {
  const store = new MemoryCryptoStore()
  const e = new CryptoEngine({
    lib: module,
    store,
    api: offline,
    pickleKey: new Uint8Array(32).fill(7),
    userId: 'me',
    deviceId: 'my-device',
    now,
  })
  return { engine: e, store }
}

/** A sender's outbound session and its session key at the current index. */
function sender(): { session: OutboundGroupSession; key: () => string; id: string } {
  const session = lib.newOutboundGroup()
  return { session, key: () => session.sessionKey(), id: session.sessionId() }
}

const roomKey = (groupId: string, id: string, key: string) => ({ group_id: groupId, session_id: id, session_key: key })

describe('room keys', () => {
  it('decrypts out of order and after a failed message from one session kept open between jobs', async () => {
    const { engine: bob } = engine()
    const s = sender()
    const key = s.key()
    const texts = ['zero', 'one', 'two', 'three', 'four']
    const msgs = texts.map((t) => JSON.stringify({ session_id: s.id, body: s.session.encrypt(t) }))
    await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, key))
    const broken = JSON.stringify({ session_id: s.id, body: JSON.parse(msgs[2]!).body.slice(0, -8) + 'AAAAAAAA' })
    const opened: string[] = []
    for (const i of [4, 1, 3]) opened.push((await bob.decryptGroup('G', 'alice', 'a1', msgs[i]!)).plaintext)
    await expect(bob.decryptGroup('G', 'alice', 'a1', broken)).rejects.toThrow()
    for (const i of [0, 2, 4]) opened.push((await bob.decryptGroup('G', 'alice', 'a1', msgs[i]!)).plaintext)
    expect(opened).toEqual(['four', 'one', 'three', 'zero', 'two', 'four'])
  })

  it('keeps the key that reaches furthest back, and only from the device that first sent it', async () => {
    const { engine: bob } = engine()
    const s = sender()
    const at0 = s.key()
    const m0 = JSON.stringify({ session_id: s.id, body: s.session.encrypt('zero') })
    s.session.encrypt('one')
    const at2 = s.key()
    const m2 = JSON.stringify({ session_id: s.id, body: s.session.encrypt('two') })

    expect(await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, at2))).toBe(s.id)
    await expect(bob.decryptGroup('G', 'alice', 'a1', m0)).rejects.toThrow()
    expect((await bob.decryptGroup('G', 'alice', 'a1', m2)).plaintext).toBe('two')

    // a lower first index replaces the stored session
    await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, at0))
    expect(await bob.decryptGroup('G', 'alice', 'a1', m0)).toEqual({ plaintext: 'zero', sessionId: s.id })
    // a higher one is ignored
    await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, at2))
    expect((await bob.decryptGroup('G', 'alice', 'a1', m0)).plaintext).toBe('zero')
    // the same session from another device is refused, whatever its index
    await expect(bob.receiveRoomKey('mallory', 'm1', 'g:G', roomKey('G', s.id, at0))).rejects.toMatchObject({
      name: 'DecryptError',
      code: 'identity_mismatch',
      message: 'room key from another device',
    })
    expect((await bob.decryptGroup('G', 'alice', 'a1', m0)).plaintext).toBe('zero')
    s.session.free()
  })

  it.each([
    ['no group id', 'g:G', { session_key: 'k' }, 'wrong_group'],
    ['no session key', 'g:G', { group_id: 'G' }, 'wrong_group'],
    ['another conversation', 'g:H', null, 'wrong_group'],
    ['a direct conversation', 'u:G', null, 'wrong_group'],
    ['a body that is not an object', 'g:G', 'text', 'wrong_group'],
    ['another session id', 'g:G', 'other-id', 'bad_format'],
  ])('refuses a room key with %s', async (_name, conv, body, code) => {
    const { engine: bob } = engine()
    const s = sender()
    const real = roomKey('G', s.id, s.key())
    const given = body === null ? real : body === 'other-id' ? { ...real, session_id: 'x' + s.id } : body
    await expect(bob.receiveRoomKey('alice', 'a1', conv, given)).rejects.toMatchObject({ code })
    s.session.free()
  })

  it('refuses group messages that are malformed, unknown, of another group or from another sender', async () => {
    const { engine: bob } = engine()
    const s = sender()
    await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, s.key()))
    const good = JSON.stringify({ session_id: s.id, body: s.session.encrypt('hello') })
    const cases: [string, string, string, string, string][] = [
      ['G', 'alice', 'a1', '{}', 'bad_format'],
      ['G', 'alice', 'a1', 'not json', 'bad_format'],
      ['G', 'alice', 'a1', JSON.stringify({ session_id: s.id, body: 1 }), 'bad_format'],
      ['G', 'alice', 'a1', JSON.stringify({ session_id: 'unknown', body: 'x' }), 'missing_room_key'],
      ['H', 'alice', 'a1', good, 'wrong_group'],
      ['G', 'alice', 'a2', good, 'identity_mismatch'],
      // the right device id, relabelled as another member's (or as mine)
      ['G', 'mallory', 'a1', good, 'identity_mismatch'],
      ['G', 'me', 'a1', good, 'identity_mismatch'],
    ]
    for (const [group, user, device, text, code] of cases) {
      await expect(bob.decryptGroup(group, user, device, text), `${group} ${user} ${device} ${text}`).rejects.toMatchObject({
        code,
      })
    }
    // none of the refusals held up the queue
    expect((await bob.decryptGroup('G', 'alice', 'a1', good)).plaintext).toBe('hello')
    s.session.free()
  })

  it('reads the session id of a group ciphertext', () => {
    expect(CryptoEngine.megolmSessionId('{"session_id":"abc","body":"x"}')).toBe('abc')
    expect(CryptoEngine.megolmSessionId('not json')).toBeNull()
    expect(CryptoEngine.megolmSessionId('{"session_id":5}')).toBeNull()
    expect(CryptoEngine.megolmSessionId('null')).toBeNull()
  })
})

describe('needsRotation', () => {
  const record: OutboundGroupSessionRecord = {
    group_id: 'G',
    session_id: 's',
    pickle: '',
    created_at: 0,
    message_count: 99,
    shared_with: ['b1', 'c1'],
    member_ids: ['me', 'bob', 'carol'],
  }
  const members = ['me', 'bob', 'carol']
  const ready = ['b1', 'c1', 'c2']

  it.each([
    ['a fresh session', {}, members, ready, 0, false],
    ['100 messages', { message_count: 100 }, members, ready, 0, true],
    ['7 days less 1 ms', {}, members, ready, 604_799_999, false],
    ['7 days', {}, members, ready, 604_800_000, true],
    ['members reordered with repeats', {}, ['carol', 'me', 'bob', 'bob'], ready, 0, false],
    ['a member added', {}, [...members, 'dave'], ready, 0, true],
    ['a member removed', {}, ['me', 'bob'], ready, 0, true],
    ['a member replaced', {}, ['me', 'bob', 'dave'], ready, 0, true],
    ['no stored member list', { member_ids: undefined }, members, ready, 0, true],
    ['a key holder no longer ready', {}, members, ['b1', 'c2'], 0, true],
    ['a new device only', {}, members, [...ready, 'b2'], 0, false],
  ])('%s', (_name, change, memberIds, readyDevices, age, want) => {
    const { engine: e } = engine(() => age)
    const r = { ...record, ...change } as OutboundGroupSessionRecord
    expect(e.needsRotation(r, memberIds, readyDevices)).toBe(want)
  })
})

describe('job queue', () => {
  it('frees the module objects a job made, whether it succeeds or fails', async () => {
    let made = 0
    let freed = 0
    const counting: CryptoModule = {
      ...lib,
      newInboundGroup(key) {
        const session = lib.newInboundGroup(key)
        made++
        const free = session.free.bind(session)
        session.free = () => {
          freed++
          free()
        }
        return session
      },
    }
    const { engine: bob } = engine(undefined, counting)
    const s = sender()
    await bob.receiveRoomKey('alice', 'a1', 'g:G', roomKey('G', s.id, s.key()))
    await expect(bob.receiveRoomKey('alice', 'a1', 'g:G', { ...roomKey('G', s.id, s.key()), session_id: 'x' })).rejects.toThrow()
    expect([made, freed]).toEqual([2, 2])
    s.session.free()
  })

  it('runs jobs one at a time, in order, past failures', async () => {
    const { engine: e } = engine()
    const order: string[] = []
    let inside = 0
    const job = (name: string, fail = false) =>
      e.run(async () => {
        inside++
        expect(inside).toBe(1)
        await new Promise((r) => setTimeout(r, 5))
        order.push(name)
        inside--
        if (fail) throw new Error(name)
        return name
      })
    const results = await Promise.allSettled([job('a'), job('b', true), job('c')])
    expect(order).toEqual(['a', 'b', 'c'])
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'rejected', 'fulfilled'])
  })
})
