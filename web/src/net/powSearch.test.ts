import { createHash } from 'node:crypto'

import { afterEach, describe, expect, it, vi } from 'vitest'

import { POW_TIMEOUT_MS, leadingZeroBits, searchPow, searchPowOnPage } from './powSearch'

// The oracle: node's SHA-256 over the proof text, zero bits counted byte by byte.
function zeroBits(text: string): number {
  let n = 0
  for (const byte of createHash('sha256').update(text, 'utf8').digest()) {
    if (byte !== 0) return n + Math.clz32(byte) - 24
    n += 8
  }
  return n
}

afterEach(() => {
  vi.useRealTimers()
})

describe('proof-of-work search', () => {
  // Answers found by brute force with node:crypto.
  it.each([
    ['quvo-known-1', 0, 0],
    ['quvo-known-1', 1, 1],
    ['quvo-known-1', 8, 97],
    ['ünïcödé', 8, 202],
    ['Ab3_-xYz', 12, 14_991],
    ['quvo-known-2', 16, 5_628],
  ])('answers %j at %i bits with counter %i, the first that qualifies', (challenge, bits, want) => {
    expect(searchPow(challenge, bits)).toBe(want)
    expect(zeroBits(`${challenge}:${want}`)).toBeGreaterThanOrEqual(bits)
    for (let i = 0; i < want; i++) expect(zeroBits(`${challenge}:${i}`), `counter ${i}`).toBeLessThan(bits)
  })

  it('agrees with the oracle on random challenges', () => {
    for (let round = 0; round < 20; round++) {
      const challenge = Buffer.from(crypto.getRandomValues(new Uint8Array(18))).toString('base64url')
      const counter = searchPow(challenge, 6)
      expect(zeroBits(`${challenge}:${counter}`)).toBeGreaterThanOrEqual(6)
      for (let i = 0; i < counter; i++) expect(zeroBits(`${challenge}:${i}`)).toBeLessThan(6)
    }
  })

  it('fails with pow_unsolved when no counter below the limit qualifies', () => {
    expect(() => searchPow('quvo-known-1', 40, 5_000)).toThrow('pow_unsolved')
  })

  it.each([
    [[0, 0, 0x8000_0000, 0, 0, 0, 0, 0], 64],
    [[0x0000_ffff, 0, 0, 0, 0, 0, 0, 0], 16],
    [[0, 0, 0, 0, 0, 0, 0, 0], 256],
    [[0xffff_ffff, 0, 0, 0, 0, 0, 0, 0], 0],
  ])('counts leading zero bits across words: %j → %i', (words, want) => {
    expect(leadingZeroBits(Uint32Array.from(words))).toBe(want)
  })
})

describe('page-thread search', () => {
  it('finds the same counter as the worker search', async () => {
    vi.useFakeTimers()
    const found = searchPowOnPage('Ab3_-xYz', 12)
    await vi.runAllTimersAsync()
    await expect(found).resolves.toBe(14_991)
  })

  it('gives up with pow_timeout after the time limit', async () => {
    vi.useFakeTimers()
    let clock = 0
    // Each slice of the search "takes" a minute on this clock.
    const now = () => (clock += 60_000) - 60_000
    const found = searchPowOnPage('quvo-known-1', 64, now)
    const outcome = found.then(() => 'solved', (e: Error) => e.message)
    await vi.runAllTimersAsync()
    expect(await outcome).toBe('pow_timeout')
    expect(clock).toBeLessThanOrEqual(POW_TIMEOUT_MS + 3 * 60_000)
  })
})
