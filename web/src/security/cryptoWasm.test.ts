// @vitest-environment node
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { describe, expect, it } from 'vitest'

import { makeAdapter } from './cryptoObjects'
import { instantiateCryptoWasm, pooledRandom } from './cryptoWasm'

// A source that writes 0, 1, 2, ... across its calls, so every byte it gives is distinct, and
// that throws on the calls listed in `failOn`.
function countingSource(failOn: number[] = []) {
  let next = 0
  const calls: number[] = []
  const fill = (out: Uint8Array) => {
    calls.push(out.length)
    if (failOn.includes(calls.length)) throw new Error('no entropy')
    for (let i = 0; i < out.length; i++) out[i] = next++ & 0xff
  }
  return { fill, calls }
}

describe('pooledRandom', () => {
  it('hands out each byte of its source once, refilling in one call when the pool runs short', () => {
    const source = countingSource()
    const random = pooledRandom(source.fill, 16)
    const given: number[] = []
    for (const n of [3, 5, 8, 1, 16, 0, 20, 4, 15]) {
      const out = new Uint8Array(n)
      random(out)
      given.push(...out)
    }
    // 16 bytes per refill; 20 goes straight to the source.
    expect(source.calls).toEqual([16, 16, 16, 20, 16, 16])
    expect(new Set(given).size).toBe(given.length)
    expect(given.length).toBe(72)
  })

  it('after a failed refill, serves fresh bytes, never the wiped pool', () => {
    const source = countingSource([2])
    const random = pooledRandom(source.fill, 8)
    random(new Uint8Array(6))
    expect(() => random(new Uint8Array(4))).toThrow('no entropy')
    // Two bytes were left before the failure: asking for no more than that must still refill.
    const out = new Uint8Array(2)
    random(out)
    expect(source.calls).toEqual([8, 8, 8])
    expect([...out]).toEqual([14, 15])
  })
})

describe('texts into module memory', () => {
  it('arrive as the platform encodes them, ASCII or not, whatever fits the first buffer', async () => {
    const mod = makeAdapter(await instantiateCryptoWasm(cryptoWasmBytes()))
    const out = mod.newOutboundGroup()
    const inbound = mod.newInboundGroup(out.sessionKey())
    const texts = ['', 'abc', 'é', 'abcdefgh日', '日本語のテキスト', '👋🏽 hi', 'ab\uD800cd', 'x'.repeat(5000) + 'ü']
    for (const text of texts) {
      // A lone surrogate becomes U+FFFD, as TextEncoder writes it.
      const want = new TextDecoder().decode(new TextEncoder().encode(text))
      expect(inbound.decrypt(out.encrypt(text)).plaintext, JSON.stringify(text.slice(0, 20))).toBe(want)
    }
    out.free()
    inbound.free()
  })
})
