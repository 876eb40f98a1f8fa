// Test support (Node only): Ed25519 signatures from more keys than the crypto module keeps ready
// for verifying, taking turns in a scrambled order, made with Node's own Ed25519. Each key's
// signature comes as it is and with one bit flipped, so a key kept from an earlier turn that
// answered for another would show as a wrong verdict.
import { createPrivateKey, createPublicKey, sign } from 'node:crypto'

export interface VerifyCase {
  key: string
  message: string
  signature: string
  valid: boolean
}

const unpadded = (b: Buffer) => b.toString('base64').replace(/=+$/, '')

export function ed25519Turns(keys = 48, turns = 600): VerifyCase[] {
  let state = 0x2545f491
  const next = () => {
    state ^= state << 13
    state ^= state >>> 17
    state ^= state << 5
    return state >>> 0
  }
  const signers = Array.from({ length: keys }, (_, i) => {
    const seed = Buffer.alloc(32, i + 1)
    seed.writeUInt32LE(next(), 0)
    const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed])
    const priv = createPrivateKey({ key: der, format: 'der', type: 'pkcs8' })
    const pub = createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(-32)
    const message = `message ${i} ✓`
    return { key: unpadded(pub), message, signature: sign(null, Buffer.from(message), priv) }
  })
  const cases: VerifyCase[] = []
  for (let t = 0; t < turns; t++) {
    // Mostly a few recent keys, now and then any of them.
    const s = signers[next() % (t % 7 === 0 ? keys : 6)]!
    const sig = Buffer.from(s.signature)
    const flip = next() % 2 === 1
    if (flip) sig[next() % 64]! ^= 1 << next() % 8
    cases.push({ key: s.key, message: s.message, signature: unpadded(sig), valid: !flip })
  }
  return cases
}
