// The crypto module's WebAssembly figures, the same code in Node and in the browser: Olm round
// trips, Megolm per message, and Argon2id at the backup's parameters beside hash-wasm.
import { argon2id as hashWasmArgon2id } from 'hash-wasm'

import { argon2idWith, makeAdapter } from '../cryptoObjects'
import { instantiateCryptoWasm } from '../cryptoWasm'

export interface WasmFigures {
  olmRoundTripsPerSecond: number
  megolmEncryptMicros: number
  megolmDecryptMicros: number
  /** The best of the later derivations on one instance. */
  argon2idMillis: number
  /** hash-wasm makes a new instance, with fresh memory, for every derivation. */
  hashWasmArgon2idMillis: number
  /**
   * The first derivation on a fresh instance, as in the worker that derives at sign-in: its
   * memory is grown and touched for the first time, and the code may still be in its first tier.
   */
  argon2idFirstMillis: number
  /** hash-wasm's first derivation in this realm, its module compiled on the way. */
  hashWasmArgon2idFirstMillis: number
  argon2idOutputsEqual: boolean
}

// rate runs `fn` for about `ms` milliseconds and returns calls per second.
function rate(fn: () => void, ms: number): number {
  for (let i = 0; i < 20; i++) fn()
  let n = 0
  const start = performance.now()
  while (performance.now() - start < ms) {
    fn()
    n++
  }
  return (n * 1000) / (performance.now() - start)
}

async function best(runs: number, fn: () => Promise<Uint8Array> | Uint8Array): Promise<{ ms: number; out: Uint8Array }> {
  let ms = Infinity
  let out: Uint8Array = new Uint8Array()
  for (let i = 0; i < runs; i++) {
    const start = performance.now()
    out = await fn()
    ms = Math.min(ms, performance.now() - start)
  }
  return { ms, out }
}

/** One measurement of every figure; `ms` is the time given to each per-message rate. */
export async function measureCrypto(bytes: BufferSource, ms = 1000, argon2Runs = 3): Promise<WasmFigures> {
  const wasm = await instantiateCryptoWasm(bytes)
  const mod = makeAdapter(wasm)
  const text = 'm'.repeat(64)

  const alice = mod.newAccount()
  const bob = mod.newAccount()
  bob.generateOneTimeKeys(1)
  const a = alice.createOutboundSession(bob.identityKeys().curve25519, Object.values(bob.oneTimeKeys())[0]!)
  const first = a.encrypt(text)
  const b = bob.createInboundSession(alice.identityKeys().curve25519, first.type, first.body).session
  // Two round trips per call, each reply turning the ratchet, as in the native benchmark.
  const olm = 2 * rate(() => {
    const m1 = b.encrypt(text)
    a.decrypt(m1.type, m1.body)
    const m2 = a.encrypt(text)
    b.decrypt(m2.type, m2.body)
  }, ms)

  const out = mod.newOutboundGroup()
  const inbound = mod.newInboundGroup(out.sessionKey())
  const encrypt = rate(() => out.encrypt(text), ms)
  const message = out.encrypt(text)
  const decrypt = rate(() => inbound.decrypt(message), ms)
  for (const o of [alice, bob, a, b, out, inbound]) o.free()

  const password = new TextEncoder().encode('correct horse battery staple')
  const salt = new Uint8Array(16).fill(0x5a)
  const fresh = await instantiateCryptoWasm(bytes)
  const oursFirst = await best(1, () => argon2idWith(fresh, password, salt, 65536, 3, 1, 32))
  const ours = await best(argon2Runs, () => argon2idWith(fresh, password, salt, 65536, 3, 1, 32))
  const hashWasm = () =>
    hashWasmArgon2id({ password, salt, parallelism: 1, iterations: 3, memorySize: 65536, hashLength: 32, outputType: 'binary' })
  const theirsFirst = await best(1, hashWasm)
  const theirs = await best(argon2Runs, hashWasm)
  return {
    olmRoundTripsPerSecond: olm,
    megolmEncryptMicros: 1e6 / encrypt,
    megolmDecryptMicros: 1e6 / decrypt,
    argon2idMillis: ours.ms,
    hashWasmArgon2idMillis: theirs.ms,
    argon2idFirstMillis: oursFirst.ms,
    hashWasmArgon2idFirstMillis: theirsFirst.ms,
    argon2idOutputsEqual: [oursFirst.out, theirsFirst.out, theirs.out].every(
      (o) => o.length === ours.out.length && o.every((v, i) => v === ours.out[i]),
    ),
  }
}
