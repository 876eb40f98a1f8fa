import { readFileSync } from 'node:fs'
import { makeAdapter } from './src/security/cryptoObjects'
import { instantiateCryptoWasm } from './src/security/cryptoWasm'
const wasm = await instantiateCryptoWasm(readFileSync('/tmp/prof.wasm'))
const mod = makeAdapter(wasm)
const text = 'm'.repeat(64)
const alice = mod.newAccount(), bob = mod.newAccount()
bob.generateOneTimeKeys(1)
const a = alice.createOutboundSession(bob.identityKeys().curve25519, Object.values(bob.oneTimeKeys())[0]!)
const first = a.encrypt(text)
const b = bob.createInboundSession(alice.identityKeys().curve25519, first.type, first.body).session
const t0 = performance.now(); let n = 0
while (performance.now() - t0 < 6000) { const m1 = b.encrypt(text); a.decrypt(m1.type, m1.body); const m2 = a.encrypt(text); b.decrypt(m2.type, m2.body); n += 2 }
console.log('trips/s', n / 6)
