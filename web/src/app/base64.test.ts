import { describe, expect, it } from 'vitest'

import { base64ToBytes, bytesToBase64 } from './base64'

const ascii = (s: string) => new TextEncoder().encode(s)

describe('Base64', () => {
  it.each([
    ['', ''],
    ['f', 'Zg=='],
    ['fo', 'Zm8='],
    ['foo', 'Zm9v'],
    ['foob', 'Zm9vYg=='],
    ['fooba', 'Zm9vYmE='],
    ['foobar', 'Zm9vYmFy'],
  ])('encodes %j as %j and back', (plain, text) => {
    expect(bytesToBase64(ascii(plain))).toBe(text)
    expect(base64ToBytes(text)).toEqual(ascii(plain))
  })

  it('round-trips random bytes of every length mod 3, and matches the platform encoder', () => {
    for (let n = 0; n < 300; n += 7) {
      const bytes = crypto.getRandomValues(new Uint8Array(n))
      const text = bytesToBase64(bytes)
      expect(text).toBe(Buffer.from(bytes).toString('base64'))
      expect(base64ToBytes(text)).toEqual(bytes)
    }
  })

  it('encodes large inputs', () => {
    const bytes = new Uint8Array(1 << 20).map((_, i) => i * 7)
    const text = bytesToBase64(bytes)
    expect(text).toBe(Buffer.from(bytes).toString('base64'))
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(bytes))).toBe(true)
  })

  it('gives a 32-byte key as 44 characters ending in one "="', () => {
    const text = bytesToBase64(new Uint8Array(32).fill(0xff))
    expect(text).toHaveLength(44)
    expect(text.endsWith('=') && !text.endsWith('==')).toBe(true)
  })

  it.each([
    ['white space anywhere', ' Zm9v\nYm\tFy\r\f', 'foobar'],
    ['missing padding', 'Zm9vYg', 'foob'],
    ['one of two pads missing', 'Zm9vYg=', null],
    ['padding in the middle', 'Zg==Zg==', null],
    ['three pads', 'Zg===', null],
    ['URL-safe alphabet', 'Zm9v-_', null],
    ['non-ASCII', 'Zm9vé', null],
    ['one odd character', 'Zm9vY', null],
    ['a lone character', 'Z', null],
  ])('forgiving decode: %s', (_name, text, want) => {
    if (want === null) expect(() => base64ToBytes(text)).toThrow(/base64/)
    else expect(base64ToBytes(text)).toEqual(ascii(want))
  })

  it('agrees with the platform atob on accepting or refusing', () => {
    const samples = ['', 'QQ', 'QQ=', 'QQ==', 'QUI', 'QUI=', 'Q', '====', 'QQ= =', ' Q Q = = ', 'Q=Q=']
    for (const s of samples) {
      let platform: number[] | null
      try {
        platform = [...atob(s)].map((c) => c.charCodeAt(0))
      } catch {
        platform = null
      }
      let ours: number[] | null
      try {
        ours = [...base64ToBytes(s)]
      } catch {
        ours = null
      }
      expect(ours, JSON.stringify(s)).toEqual(platform)
    }
  })
})
