import { describe, expect, it } from 'vitest'

import { newCallId, newCallKey, validateCallSignal } from './callSignal'

const KEY = 'k'.repeat(43)
const ID = 'c'.repeat(22)

describe('validateCallSignal', () => {
  it.each([
    ['call_id of 15', { call_id: 'a'.repeat(15) }, false],
    ['call_id of 16', { call_id: 'a'.repeat(16) }, true],
    ['call_id of 64', { call_id: 'a'.repeat(64) }, true],
    ['call_id of 65', { call_id: 'a'.repeat(65) }, false],
    ['call_id with a bad character', { call_id: 'a'.repeat(20) + '.' }, false],
    ['call_id not a text', { call_id: 1234567890123456789 }, false],
    ['unknown kind', { kind: 'ring' }, false],
    ['kind not a text', { kind: ['invite'] }, false],
    ['key of 42', { e2ee_key: 'k'.repeat(42) }, false],
    ['key of 43', { e2ee_key: KEY }, true],
    ['key of 44', { e2ee_key: 'k'.repeat(44) }, false],
    ['key with padding', { e2ee_key: 'k'.repeat(42) + '=' }, false],
    ['invite without key', { e2ee_key: undefined }, false],
  ])('invite: %s', (_name, patch, kept) => {
    const body = { call_id: ID, kind: 'invite', media: 'video', e2ee_key: KEY, ...patch }
    expect(validateCallSignal(body) !== null).toBe(kept)
  })

  it.each([
    ['0', 0, false],
    ['1', 1, true],
    ['2^53-1', 2 ** 53 - 1, true],
    ['2^53', 2 ** 53, false],
    ['1.5', 1.5, false],
    ['-1', -1, false],
    ['a text', '2', false],
    ['missing', undefined, false],
  ])('key signal with key_gen %s', (_name, gen, kept) => {
    const out = validateCallSignal({ call_id: ID, kind: 'key', e2ee_key: KEY, key_gen: gen })
    expect(out !== null).toBe(kept)
    if (kept) expect(out!.key_gen).toBe(gen)
  })

  it.each([null, 'invite', 42, [ID, 'accept']])('drops a body that is not an object: %j', (body) => {
    expect(validateCallSignal(body)).toBeNull()
  })

  it('keeps only the members that concern the kind', () => {
    const raw = { call_id: ID, kind: 'accept', media: 'x', e2ee_key: KEY, key_gen: 3, extra: 1 }
    expect(validateCallSignal(raw)).toEqual({ call_id: ID, kind: 'accept', media: 'audio' })
    expect(validateCallSignal({ ...raw, kind: 'accept', e2ee_key: 'bad' })).not.toBeNull()
    expect(validateCallSignal({ ...raw, kind: 'invite', media: 'video' })).toEqual({
      call_id: ID,
      kind: 'invite',
      media: 'video',
      e2ee_key: KEY,
    })
  })

  it.each([
    ['reason of 32 kept', { reason: 'r'.repeat(32) }, { reason: 'r'.repeat(32) }],
    ['reason of 33 dropped alone', { reason: 'r'.repeat(33) }, {}],
    ['reason not a text dropped alone', { reason: 7 }, {}],
    ['room of 200 kept', { room: 'r'.repeat(200) }, { room: 'r'.repeat(200) }],
    ['room of 201 dropped alone', { room: 'r'.repeat(201) }, {}],
  ])('%s', (_name, patch, extra) => {
    expect(validateCallSignal({ call_id: ID, kind: 'end', ...patch })).toEqual({
      call_id: ID,
      kind: 'end',
      media: 'audio',
      ...extra,
    })
  })
})

describe('new call values', () => {
  it('makes valid, distinct ids and keys', () => {
    const ids = new Set(Array.from({ length: 50 }, newCallId))
    const keys = new Set(Array.from({ length: 50 }, newCallKey))
    expect(ids.size).toBe(50)
    expect(keys.size).toBe(50)
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{22}$/)
    for (const key of keys) {
      expect(key).toMatch(/^[A-Za-z0-9_-]{43}$/)
      expect(validateCallSignal({ call_id: newCallId(), kind: 'invite', e2ee_key: key })).not.toBeNull()
      // 32 bytes back out of the text
      expect(atob(key.replace(/-/g, '+').replace(/_/g, '/') + '=').length).toBe(32)
    }
  })
})
