import { afterEach, describe, expect, it, vi } from 'vitest'

import { base64ToBytes } from '../app/base64'
import { WrongPasscodeError } from './errors'
import { LOCK_ITERATIONS, lockoutDelay, openLockRecord, sealDataKey } from './lockRecord'
import type { LockRecord } from './lockRecord'

// Few iterations keep the suite quick; one test below runs the real count.
const FAST = 1_000

function rawKey(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(32))
}

afterEach(() => vi.restoreAllMocks())

describe('sealDataKey', () => {
  it('writes the record with its exact members and Base64 lengths', async () => {
    const record = await sealDataKey(rawKey(), '1234', FAST)
    expect(Object.keys(record).sort()).toEqual(['ct', 'iter', 'iv', 'kdf', 'salt', 'v'])
    expect(record).toMatchObject({ v: 1, kdf: 'PBKDF2-SHA256', iter: FAST })
    expect([record.salt.length, record.iv.length, record.ct.length]).toEqual([24, 16, 64])
    expect(base64ToBytes(record.ct).length).toBe(48)
  })

  it.each([0, 16, 31, 33])('refuses a raw key of %i bytes', async (length) => {
    await expect(sealDataKey(new Uint8Array(length), '1234', FAST)).rejects.toThrow(
      'local key must be 32 bytes',
    )
  })

  it('derives with 600000 iterations by default and opens again', async () => {
    const raw = rawKey()
    const record = await sealDataKey(raw, 'correct horse')
    expect(record.iter).toBe(LOCK_ITERATIONS)
    expect(LOCK_ITERATIONS).toBe(600_000)
    expect(await openLockRecord(record, 'correct horse')).toEqual(raw)
  })
})

describe('openLockRecord', () => {
  it('gives the raw key back for the passcode and refuses another', async () => {
    const raw = rawKey()
    const record = await sealDataKey(raw, 'pass1234', FAST)
    expect(await openLockRecord(record, 'pass1234')).toEqual(raw)
    const wrong = await openLockRecord(record, 'pass1235').catch((e: unknown) => e)
    expect(wrong).toBeInstanceOf(WrongPasscodeError)
    expect(wrong).toMatchObject({ name: 'WrongPasscodeError', message: 'wrong passcode' })
    expect('code' in (wrong as object)).toBe(false)
  })

  it.each([
    ['composed and decomposed accents', 'caf\u00e9 1', 'cafe\u0301 1'],
    ['full-width and ASCII digits', '\uff11\uff12\uff13\uff14', '1234'],
    ['a ligature and its letters', '\ufb01nal', 'final'],
  ])('opens with passcodes that differ only by normalisation: %s', async (_, a, b) => {
    const raw = rawKey()
    expect(await openLockRecord(await sealDataKey(raw, a, FAST), b)).toEqual(raw)
  })

  it('opens a record with another iteration count by its own count', async () => {
    const raw = rawKey()
    expect(await openLockRecord(await sealDataKey(raw, 'abcd', 1), 'abcd')).toEqual(raw)
  })

  it.each([
    ['iter 0', { iter: 0 }],
    ['negative iter', { iter: -5 }],
    ['fractional iter', { iter: 1.5 }],
    ['iter as text', { iter: '1000' }],
    ['missing kdf', { kdf: undefined }],
    ['another kdf', { kdf: 'Argon2id' }],
    ['v 2', { v: 2 }],
    ['v as text', { v: '1' }],
  ])('refuses %s before deriving anything', async (_, change) => {
    const record = { ...(await sealDataKey(rawKey(), 'abcd', FAST)), ...change }
    const derive = vi.spyOn(crypto.subtle, 'deriveKey')
    await expect(openLockRecord(record as LockRecord, 'abcd')).rejects.toThrow(
      'unsupported lock record',
    )
    expect(derive).not.toHaveBeenCalled()
  })

  it.each([
    ['a damaged ct', { ct: 'A'.repeat(64) }],
    ['malformed Base64 in iv', { iv: '!!!!' }],
    ['malformed Base64 in ct', { ct: 'abc' }],
    ['a short iv', { iv: 'AAAA' }],
  ])('reports %s as a wrong passcode', async (_, change) => {
    const record = { ...(await sealDataKey(rawKey(), 'abcd', FAST)), ...change }
    await expect(openLockRecord(record, 'abcd')).rejects.toBeInstanceOf(WrongPasscodeError)
  })

  it('fails on a malformed salt with the decoding error', async () => {
    const record = { ...(await sealDataKey(rawKey(), 'abcd', FAST)), salt: '*' }
    const error = await openLockRecord(record, 'abcd').catch((e: unknown) => e)
    expect(error).not.toBeInstanceOf(WrongPasscodeError)
    expect((error as Error).message).toMatch(/^base64:/)
  })
})

describe('lockoutDelay', () => {
  it.each([
    [0, 0],
    [1, 0],
    [4, 0],
    [5, 5_000],
    [6, 10_000],
    [7, 20_000],
    [8, 40_000],
    [9, 80_000],
    [10, 160_000],
    [11, 300_000],
    [12, 300_000],
    [40, 300_000],
  ])('after %i failed attempts waits %i ms', (failed, ms) => {
    expect(lockoutDelay(failed)).toBe(ms)
  })
})
