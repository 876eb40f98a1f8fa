import { describe, expect, it } from 'vitest'

import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { KEY_FINGERPRINT_LABEL, PROFILE_BLOB_AAD_PREFIX, PROFILE_KEY_ID_LABEL } from './labels'
import { decryptProfile, encryptProfile, keyFingerprint, parseProfileKey, profileKeyId } from './profileCrypto'

const key = bytesToBase64(new Uint8Array(32).map((_, i) => i))
const otherKey = bytesToBase64(new Uint8Array(32).fill(9))
const avatar = { file_id: 'file-1', key: 'k', iv: 'i', sha256: 'h' }

/** A name whose profile JSON text is exactly `bytes` long. */
function nameFor(bytes: number): string {
  return 'n'.repeat(bytes - JSON.stringify({ name: '' }).length)
}

describe('profile blobs', () => {
  it('round-trips a profile in a fixed 720-character blob', async () => {
    const short = await encryptProfile(key, 'alice', { name: 'Alice' })
    const long = await encryptProfile(key, 'alice', { name: 'Alice', avatar: { ...avatar, extra: 1 } as typeof avatar })
    expect([short.length, long.length]).toEqual([720, 720])
    expect(await decryptProfile(key, 'alice', short)).toEqual({ name: 'Alice' })
    expect(await decryptProfile(key, 'alice', long)).toEqual({ name: 'Alice', avatar })
    expect(await encryptProfile(key, 'alice', { name: 'Alice' })).not.toBe(short)
  })

  it('encrypts 512 bytes of JSON and refuses 513', async () => {
    const full = await encryptProfile(key, 'a', { name: nameFor(512) })
    expect((await decryptProfile(key, 'a', full)).name).toHaveLength(64)
    await expect(encryptProfile(key, 'a', { name: nameFor(513) })).rejects.toThrow('profile too long')
    await expect(encryptProfile(key, 'a', { name: 'é'.repeat(251) })).rejects.toThrow('profile too long')
  })

  it('opens only for the owner it was made for and under its key', async () => {
    const blob = await encryptProfile(key, 'alice', { name: 'Alice' })
    await expect(decryptProfile(key, 'bob', blob)).rejects.toThrow()
    await expect(decryptProfile(otherKey, 'alice', blob)).rejects.toThrow()
    const bytes = base64ToBytes(blob)
    bytes[40]! ^= 1
    await expect(decryptProfile(key, 'alice', bytesToBase64(bytes))).rejects.toThrow()
    await expect(decryptProfile(key, 'alice', bytesToBase64(new Uint8Array(27)))).rejects.toThrow('profile blob too short')
  })

  it('cuts a long name to 64 code units and checks the avatar', async () => {
    const name = 'x'.repeat(70)
    expect((await decryptProfile(key, 'a', await encryptProfile(key, 'a', { name }))).name).toBe(name.slice(0, 64))
    const seal = async (text: string) => {
      const raw = base64ToBytes(key) as Uint8Array<ArrayBuffer>
      const aes = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt'])
      const iv = new Uint8Array(12)
      const padded = new Uint8Array(512).fill(0x20)
      padded.set(new TextEncoder().encode(text))
      const data = new TextEncoder().encode(PROFILE_BLOB_AAD_PREFIX + 'a')
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: data }, aes, padded))
      const out = new Uint8Array(12 + ct.length)
      out.set(ct, 12)
      return bytesToBase64(out)
    }
    const cases: [string, string][] = [
      ['[]', 'bad profile'],
      ['{"name":5}', 'bad profile'],
      ['not json', 'bad profile'],
      ['{"name":"a","avatar":{"file_id":"a/b","key":"k","iv":"i","sha256":"h"}}', 'bad avatar ref'],
      ['{"name":"a","avatar":{"file_id":"f","key":"k","iv":"i"}}', 'bad avatar ref'],
      ['{"name":"a","avatar":"f"}', 'bad avatar ref'],
    ]
    for (const [text, message] of cases) await expect(decryptProfile(key, 'a', await seal(text)), text).rejects.toThrow(message)
    expect(await decryptProfile(key, 'a', await seal('{"name":"a","avatar":null}'))).toEqual({ name: 'a' })
  })
})

describe('parseProfileKey', () => {
  it.each([
    ['a 31-byte key', { key: bytesToBase64(new Uint8Array(31)), version: 1 }],
    ['a 33-byte key', { key: bytesToBase64(new Uint8Array(33)), version: 1 }],
    ['a key that is not Base64', { key: '!'.repeat(44), version: 1 }],
    ['a negative version', { key, version: -1 }],
    ['a fractional version', { key, version: 1.5 }],
    ['a version past the safe range', { key, version: 2 ** 53 }],
    ['a version as text', { key, version: '1' }],
    ['no object', 'key'],
    ['null', null],
  ])('ignores %s', (_name, body) => {
    expect(parseProfileKey(body)).toBeUndefined()
  })

  it('keeps exactly the key and the version', () => {
    expect(parseProfileKey({ key, version: 0, extra: true })).toEqual({ key, version: 0 })
  })
})

describe('key ids and fingerprints', () => {
  const ed = 'l8TCEQbcyHJeU/qydgY3HqQRYFNL0u1c7r1fz5Ig9Zc'

  it('are 16 base64url characters, stable, and change with any change of their input', () => {
    const fp = keyFingerprint(ed)
    expect(fp).toMatch(/^[A-Za-z0-9_-]{16}$/)
    expect(keyFingerprint(ed)).toBe(fp)
    expect(keyFingerprint(ed.slice(0, -1) + 'a')).not.toBe(fp)
    expect(keyFingerprint(ed + '=')).not.toBe(fp)
    expect(profileKeyId(key)).toMatch(/^[A-Za-z0-9_-]{16}$/)
    expect(profileKeyId(key)).toBe(profileKeyId(key))
    expect(profileKeyId(otherKey)).not.toBe(profileKeyId(key))
  })

  it('hash the label and the input as the other devices do', async () => {
    const digest = async (bytes: Uint8Array<ArrayBuffer>) => new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))
    const url = (b: Uint8Array) => bytesToBase64(b).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '').slice(0, 16)
    expect(keyFingerprint(ed)).toBe(url(await digest(new TextEncoder().encode(KEY_FINGERPRINT_LABEL + ed))))
    const label = new TextEncoder().encode(PROFILE_KEY_ID_LABEL)
    const input = new Uint8Array([...label, ...base64ToBytes(key)])
    expect(profileKeyId(key)).toBe(url(await digest(input)))
  })
})
