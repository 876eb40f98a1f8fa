import { createHash, createHmac } from 'node:crypto'

import { describe, expect, it } from 'vitest'

import { hmacSha256, sha256 } from './sha256'

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex')
const bytes = (h: string) => new Uint8Array(Buffer.from(h, 'hex'))
const ascii = (s: string) => new TextEncoder().encode(s)

describe('sha256', () => {
  it.each([
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq', '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1'],
  ])('hashes the FIPS 180-4 example %j', (text, want) => expect(hex(sha256(ascii(text)))).toBe(want))

  it('agrees with node:crypto at every length around the block boundaries', () => {
    for (let n = 0; n < 300; n++) {
      const data = crypto.getRandomValues(new Uint8Array(n))
      expect(hex(sha256(data)), `length ${n}`).toBe(createHash('sha256').update(data).digest('hex'))
    }
  })
})

describe('hmacSha256', () => {
  // RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 truncates its output).
  it.each([
    ['1', '0b'.repeat(20), ascii('Hi There'), 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7'],
    ['2', hex(ascii('Jefe')), ascii('what do ya want for nothing?'), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    ['3', 'aa'.repeat(20), bytes('dd'.repeat(50)), '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe'],
    ['4', '0102030405060708090a0b0c0d0e0f10111213141516171819', bytes('cd'.repeat(50)), '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b'],
    ['6', 'aa'.repeat(131), ascii('Test Using Larger Than Block-Size Key - Hash Key First'), '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54'],
    ['7', 'aa'.repeat(131), ascii('This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.'), '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2'],
  ])('matches RFC 4231 case %s', (_n, key, message, want) => {
    expect(hex(hmacSha256(bytes(key), message))).toBe(want)
  })

  it('agrees with node:crypto for keys of 0 to 130 bytes', () => {
    for (let n = 0; n <= 130; n += 13) {
      const key = crypto.getRandomValues(new Uint8Array(n))
      const msg = crypto.getRandomValues(new Uint8Array(n * 3))
      expect(hex(hmacSha256(key, msg))).toBe(createHmac('sha256', key).update(msg).digest('hex'))
    }
  })
})
