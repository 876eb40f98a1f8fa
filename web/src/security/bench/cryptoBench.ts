// The crypto module's WebAssembly build in Node: Olm round trips, Megolm per message, and
// Argon2id at the backup's parameters beside hash-wasm. Run by crypto/bench/olm_bench.sh:
//   npx tsx web/src/security/bench/cryptoBench.ts <path of the .wasm>
import { readFileSync } from 'node:fs'
import { performance } from 'node:perf_hooks'

import { argon2id as hashWasmArgon2id } from 'hash-wasm'

import { argon2idWith, makeAdapter } from '../cryptoObjects'
import { instantiateCryptoWasm } from '../cryptoWasm'

const path = process.argv[2] ?? new URL('../generated/quvo-crypto.wasm', import.meta.url).pathname
const wasm = await instantiateCryptoWasm(new Uint8Array(readFileSync(path)))
const mod = makeAdapter(wasm)
const text = 'm'.repeat(64)

// rate runs `fn` for about `ms` milliseconds and returns calls per second.
function rate(fn: () => void, ms = 1000): number {
  for (let i = 0; i < 20; i++) fn()
  let n = 0
  const start = performance.now()
  while (performance.now() - start < ms) {
    fn()
    n++
  }
  return (n * 1000) / (performance.now() - start)
}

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
})

const out = mod.newOutboundGroup()
const inbound = mod.newInboundGroup(out.sessionKey())
const encrypt = rate(() => out.encrypt(text))
const message = out.encrypt(text)
const decrypt = rate(() => inbound.decrypt(message))

console.log(`wasm (Node ${process.versions.node}) Olm round trips:   ${olm.toFixed(0)}/s`)
console.log(`wasm (Node) Megolm encrypt:          ${(1e6 / encrypt).toFixed(1)} µs/message`)
console.log(`wasm (Node) Megolm decrypt:          ${(1e6 / decrypt).toFixed(1)} µs/message`)

const password = new TextEncoder().encode('correct horse battery staple')
const salt = new Uint8Array(16).fill(0x5a)
const runs = 5
async function best(fn: () => Promise<Uint8Array> | Uint8Array): Promise<{ ms: number; out: Uint8Array }> {
  let ms = Infinity
  let result: Uint8Array = new Uint8Array()
  for (let i = 0; i < runs; i++) {
    const start = performance.now()
    result = await fn()
    ms = Math.min(ms, performance.now() - start)
  }
  return { ms, out: result }
}
const ours = await best(() => argon2idWith(wasm, password, salt, 65536, 3, 1, 32))
const theirs = await best(() =>
  hashWasmArgon2id({ password, salt, parallelism: 1, iterations: 3, memorySize: 65536, hashLength: 32, outputType: 'binary' }),
)
const same = ours.out.length === theirs.out.length && ours.out.every((v, i) => v === theirs.out[i])
console.log(
  `Argon2id 65536 KiB t=3 p=1, best of ${runs}: ours (wasm) ${ours.ms.toFixed(0)} ms, hash-wasm ${theirs.ms.toFixed(0)} ms;` +
    ` hash-wasm/ours ${(theirs.ms / ours.ms).toFixed(2)}x; outputs ${same ? 'equal' : 'DIFFER'}`,
)
if (!same) process.exitCode = 1
