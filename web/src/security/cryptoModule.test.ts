// @vitest-environment node
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { readFileSync } from 'node:fs'

import { argon2id as hashWasmArgon2id } from 'hash-wasm'
import { beforeAll, describe, expect, it } from 'vitest'

import { argon2idWith, createCryptoLoader, makeAdapter } from './cryptoObjects'
import type { CryptoModule } from './cryptoObjects'
import { CryptoWasm, instantiateCryptoWasm } from './cryptoWasm'
import { parseArgon2Vectors, replayArgon2 } from './testing/argon2Vectors'

let wasm: CryptoWasm
let mod: CryptoModule
const key = new Uint8Array(32).fill(7)

beforeAll(async () => {
  wasm = await instantiateCryptoWasm(cryptoWasmBytes())
  mod = makeAdapter(wasm)
})

describe('pickles', () => {
  const kinds = [
    ['Account', () => mod.newAccount(), (p: string, k: Uint8Array) => mod.accountFromPickle(p, k)],
    ['OutboundGroupSession', () => mod.newOutboundGroup(), (p: string, k: Uint8Array) => mod.outboundGroupFromPickle(p, k)],
    [
      'InboundGroupSession',
      () => mod.newInboundGroup(mod.newOutboundGroup().sessionKey()),
      (p: string, k: Uint8Array) => mod.inboundGroupFromPickle(p, k),
    ],
  ] as const

  it.each(kinds)('%s opens only under the 32-byte key that made it', (name, make, open) => {
    const object = make()
    const pickle = object.pickle(key)
    for (const len of [31, 33]) {
      expect(() => object.pickle(new Uint8Array(len))).toThrow(`pickle key must be exactly 32 bytes, got ${len}`)
      expect(() => open(pickle, new Uint8Array(len))).toThrow(`pickle key must be exactly 32 bytes, got ${len}`)
    }
    const other = key.slice()
    other[5] = other[5]! ^ 1
    expect(() => open(pickle, other)).toThrow(`failed to unpickle ${name}: `)
    const damaged = pickle.slice(0, 20) + (pickle[20] === 'A' ? 'B' : 'A') + pickle.slice(21)
    expect(() => open(damaged, key)).toThrow(`failed to unpickle ${name}: `)
    open(pickle, key).free()
    object.free()
  })

  it('keeps an account and a session working across pickles', () => {
    const alice = mod.newAccount()
    const bob = mod.newAccount()
    bob.generateOneTimeKeys(1)
    const otk = Object.values(bob.oneTimeKeys())[0]!
    const out = alice.createOutboundSession(bob.identityKeys().curve25519, otk)
    const first = out.encrypt('hi')
    const bob2 = mod.accountFromPickle(bob.pickle(key), key)
    expect(bob2.identityKeys()).toEqual(bob.identityKeys())
    const { session, plaintext } = bob2.createInboundSession(alice.identityKeys().curve25519, first.type, first.body)
    expect(plaintext).toBe('hi')
    const out2 = mod.sessionFromPickle(out.pickle(key), key)
    const reply = mod.sessionFromPickle(session.pickle(key), key).encrypt('hello back')
    expect(reply.type).toBe(1)
    expect(out2.decrypt(reply.type, reply.body)).toBe('hello back')
    expect(out2.sessionId()).toBe(session.sessionId())
    for (const o of [alice, bob, bob2, out, out2, session]) o.free()
  })
})

describe('Account', () => {
  it('publishes 50 one-time keys and then none, one fallback key and then none', () => {
    const a = mod.newAccount()
    expect(a.maxOneTimeKeys()).toBe(50)
    expect(a.oneTimeKeys()).toEqual({})
    a.generateOneTimeKeys(50)
    expect(Object.keys(a.oneTimeKeys())).toHaveLength(50)
    expect(a.fallbackKey()).toEqual({})
    a.generateFallbackKey()
    const fallback = a.fallbackKey()
    expect(Object.keys(fallback)).toHaveLength(1)
    expect(Object.values(fallback)[0]).toMatch(/^[A-Za-z0-9+/]{43}$/)
    a.markKeysAsPublished()
    expect(a.oneTimeKeys()).toEqual({})
    expect(a.fallbackKey()).toEqual({})
    a.free()
  })

  it('refuses a normal message for a new inbound session', () => {
    const alice = mod.newAccount()
    const bob = mod.newAccount()
    bob.generateOneTimeKeys(1)
    const out = alice.createOutboundSession(bob.identityKeys().curve25519, Object.values(bob.oneTimeKeys())[0]!)
    const m = out.encrypt('x')
    expect(() => bob.createInboundSession(alice.identityKeys().curve25519, 1, m.body)).toThrow(
      new Error('inbound sessions can only be created from pre-key messages (type 0), got type 1'),
    )
    expect(() => alice.createOutboundSession('???', 'AAAA')).toThrow(/^identity key: /)
    for (const o of [alice, bob, out]) o.free()
  })

  it('signs so that verifyEd25519 accepts, and answers false on junk without throwing', () => {
    const a = mod.newAccount()
    const { ed25519 } = a.identityKeys()
    const sig = a.sign('payload ✓')
    expect(mod.verifyEd25519(ed25519, 'payload ✓', sig)).toBe(true)
    const junk: [string, string, string][] = [
      [ed25519, 'payload', sig],
      ['not base64!', 'payload ✓', sig],
      [ed25519.slice(0, 40), 'payload ✓', sig],
      [ed25519, 'payload ✓', sig.slice(0, 80)],
      [ed25519, 'payload ✓', '/'.repeat(86)],
      ['', '', ''],
    ]
    for (const [k, m, s] of junk) expect(mod.verifyEd25519(k, m, s)).toBe(false)
    a.free()
  })
})

describe('objects', () => {
  it('refuse use after free(), and free() twice is harmless', () => {
    const a = mod.newAccount()
    a.free()
    a.free()
    expect(() => a.identityKeys()).toThrow('Account used after free()')
  })

  it('take their randomness from the host', async () => {
    const failing = await instantiateCryptoWasm(cryptoWasmBytes(), () => {
      throw new Error('no entropy')
    })
    expect(() => makeAdapter(failing).newAccount()).toThrow('failed to create Account: random source failed')
  })
})

describe('module memory', () => {
  it('refuses a failed allocation instead of writing over low memory, and frees what it took', () => {
    // The module's allocator really answers 0 when memory cannot grow that far.
    expect(wasm.ex.quvo_alloc(0xfff00000)).toBe(0)
    const low = () => new Uint8Array(wasm.ex.memory.buffer, 0, 64).slice()
    const before = low()
    const freed: number[] = []
    const taken: number[] = []
    const failing = new CryptoWasm({
      ...wasm.ex,
      quvo_alloc: (n: number) => {
        if (n === 3) return 0
        const p = wasm.ex.quvo_alloc(n)
        taken.push(p)
        return p
      },
      quvo_free: (p: number, n: number) => {
        freed.push(p)
        wasm.ex.quvo_free(p, n)
      },
    })
    expect(() => failing.put(new Uint8Array([1, 2, 3]))).toThrow('out of memory')
    let called = false
    expect(() =>
      failing.with([new Uint8Array(8).fill(9), 'abc'], () => {
        called = true
      }),
    ).toThrow('out of memory')
    expect(called).toBe(false)
    expect(taken).toHaveLength(1)
    expect(freed).toEqual(taken)
    expect(low()).toEqual(before)
  })
})

describe('argon2id', () => {
  const password = new TextEncoder().encode('correct horse')
  const salt = new TextEncoder().encode('sixteen byte salt')

  it.each([
    ['17 iterations', 64, 17, 1, 32],
    ['5 lanes', 64, 1, 5, 32],
    ['15 output bytes', 64, 1, 1, 15],
    ['65 output bytes', 64, 1, 1, 65],
    ['1048577 KiB', 1048577, 1, 1, 32],
    ['no iterations', 64, 0, 1, 32],
    ['a fractional count', 64, 1.5, 1, 32],
  ])('refuses %s', (_name, m, t, p, len) => {
    expect(() => argon2idWith(wasm, password, salt, m, t, p, len)).toThrow(
      new Error('argon2id: parameters out of range'),
    )
  })

  it('fails with the derivation’s own text for a short salt', () => {
    expect(() => argon2idWith(wasm, password, salt.slice(0, 7), 64, 1, 1, 32)).toThrow(/^argon2id: salt is too short/)
  })

  it('derives the known answers', () => {
    const text = readFileSync(new URL('../../../crypto/test/vectors/argon2id.txt', import.meta.url), 'utf8')
    const checks = replayArgon2(wasm, parseArgon2Vectors(text))
    expect(checks.length).toBeGreaterThanOrEqual(4)
    for (const c of checks) expect(c.got, c.what).toBe(c.want)
  })

  it.each([
    [1, 8, 1, 16],
    [2, 64, 3, 32],
    [3, 96, 2, 64],
    [4, 256, 1, 48],
  ])('agrees with hash-wasm at p=%i, m=%i, t=%i, %i bytes', async (p, m, t, len) => {
    const ours = argon2idWith(wasm, password, salt, m, t, p, len)
    const theirs = await hashWasmArgon2id({
      password,
      salt,
      parallelism: p,
      iterations: t,
      memorySize: m,
      hashLength: len,
      outputType: 'binary',
    })
    expect(Array.from(ours)).toEqual(Array.from(theirs))
  })
})

describe('createCryptoLoader', () => {
  it('loads once for concurrent callers and loads again after a failure', async () => {
    let calls = 0
    let fail = true
    const loader = createCryptoLoader(async () => {
      calls++
      await Promise.resolve()
      if (fail) throw new Error('offline')
      return cryptoWasmBytes()
    })
    const a = loader.load()
    const b = loader.load()
    expect(a).toBe(b)
    await expect(a).rejects.toThrow('offline')
    expect(loader.instance()).toBeNull()
    fail = false
    const c = loader.load()
    const d = loader.load()
    const [first, second] = await Promise.all([c, d])
    expect(first).toBe(second)
    expect(await loader.load()).toBe(first)
    expect(calls).toBe(2)
    expect(loader.instance()).not.toBeNull()
    first.newAccount().free()
  })

  it('forgets a load whose module does not compile', async () => {
    let bytes = new Uint8Array([0, 1, 2, 3])
    const loader = createCryptoLoader(async () => bytes)
    await expect(loader.load()).rejects.toThrow()
    bytes = cryptoWasmBytes()
    await expect(loader.load()).resolves.toBeDefined()
  })
})
