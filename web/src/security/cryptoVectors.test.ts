// @vitest-environment node
// libolm's committed outputs (crypto/test/vectors/olm_libolm.txt) replayed through the
// WebAssembly build: fed the same random bytes, it must write the same bytes as libolm.
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { readFileSync } from 'node:fs'

import { beforeAll, describe, expect, it } from 'vitest'

import { makeAdapter } from './cryptoObjects'
import type { CryptoModule, Session } from './cryptoObjects'
import { instantiateCryptoWasm } from './cryptoWasm'

type Block = Map<string, string>

// The vector files' format: blocks of `name = value` lines; values are hex or "text".
function readVectors(): Block[] {
  const text = readFileSync(new URL('../../../crypto/test/vectors/olm_libolm.txt', import.meta.url), 'utf8')
  return text
    .split(/\n\s*\n/)
    .map((chunk) => {
      const block: Block = new Map()
      for (const line of chunk.split('\n')) {
        const m = /^(\w+) = ?(.*)$/.exec(line)
        if (m) block.set(m[1]!, m[2]!.replace(/^"(.*)"$/, '$1'))
      }
      return block
    })
    .filter((b) => b.has('kind'))
}

function hex(s: string): Uint8Array {
  return new Uint8Array((s.match(/../g) ?? []).map((h) => parseInt(h, 16)))
}

// The module's random import reads from this queue; a test fails if it runs dry.
let queue: number[] = []
function script(...parts: string[]): void {
  queue = parts.flatMap((p) => Array.from(hex(p)))
}

let mod: CryptoModule
const vectors = readVectors()
const of = (kind: string) => vectors.filter((b) => b.get('kind') === kind)
const get = (b: Block, name: string) => {
  const v = b.get(name)
  if (v === undefined) throw new Error(`vector without ${name}`)
  return v
}

beforeAll(async () => {
  const wasm = await instantiateCryptoWasm(cryptoWasmBytes(), (out) => {
    if (queue.length < out.length) throw new Error('scripted random bytes ran out')
    out.set(queue.splice(0, out.length))
  })
  mod = makeAdapter(wasm)
})

// keyList writes {id: key} as libolm listed it: newest first, "id:key" joined by ",".
function keyList(keys: Record<string, string>): string {
  return Object.entries(keys)
    .reverse()
    .map(([id, key]) => `${id}:${key}`)
    .join(',')
}

describe('libolm vectors through the WebAssembly build', () => {
  it.each(of('account'))('account keys and signature', (b) => {
    script(get(b, 'account_random'))
    const a = mod.newAccount()
    expect(a.identityKeys()).toEqual({ curve25519: get(b, 'identity_curve25519'), ed25519: get(b, 'identity_ed25519') })
    script(get(b, 'otk_random'))
    a.generateOneTimeKeys(3)
    expect(keyList(a.oneTimeKeys())).toBe(get(b, 'one_time_keys'))
    script(get(b, 'fallback_random'))
    a.generateFallbackKey()
    expect(keyList(a.fallbackKey())).toBe(get(b, 'fallback_key'))
    expect(a.sign(get(b, 'message'))).toBe(get(b, 'signature'))
    a.free()
  })

  it.each(of('olm'))('an Olm conversation', (b) => {
    script(get(b, 'alice_random'), get(b, 'bob_random'), get(b, 'bob_otk_random'), get(b, 'session_random'))
    const alice = mod.newAccount()
    const bob = mod.newAccount()
    bob.generateOneTimeKeys(1)
    const out = alice.createOutboundSession(bob.identityKeys().curve25519, Object.values(bob.oneTimeKeys())[0]!)
    expect(out.sessionId()).toBe(get(b, 'session_id'))
    let inbound: Session | null = null
    for (let i = 0; i < Number(get(b, 'turns')); i++) {
      const turn = (name: string) => get(b, `turn${i}_${name}`)
      const fromAlice = turn('from') === 'alice'
      script(turn('random'))
      const sent = (fromAlice ? out : inbound!).encrypt(turn('plaintext'))
      expect(sent).toEqual({ type: Number(turn('type')), body: turn('body') })
      if (!inbound) {
        const created = bob.createInboundSession(alice.identityKeys().curve25519, sent.type, sent.body)
        expect(created.plaintext).toBe(turn('plaintext'))
        inbound = created.session
      } else {
        expect((fromAlice ? inbound : out).decrypt(sent.type, sent.body)).toBe(turn('plaintext'))
      }
    }
    for (const o of [alice, bob, out, inbound!]) o.free()
  })

  it.each(of('megolm'))('a Megolm session', (b) => {
    script(get(b, 'outbound_random'))
    const out = mod.newOutboundGroup()
    expect(out.sessionId()).toBe(get(b, 'session_id'))
    expect(out.sessionKey()).toBe(get(b, 'session_key'))
    const inbound = mod.newInboundGroup(get(b, 'session_key'))
    for (let i = 0; i < Number(get(b, 'messages')); i++) {
      expect(out.encrypt(get(b, `message${i}_plaintext`))).toBe(get(b, `message${i}_body`))
      expect(inbound.decrypt(get(b, `message${i}_body`))).toEqual({
        plaintext: get(b, `message${i}_plaintext`),
        messageIndex: i,
      })
    }
    expect(inbound.exportAt(Number(get(b, 'export_index')))).toBe(get(b, 'export'))
    out.free()
    inbound.free()
  })
})
