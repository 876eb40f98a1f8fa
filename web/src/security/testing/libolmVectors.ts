// libolm's committed outputs (crypto/test/vectors/olm_libolm.txt) replayed through a crypto
// module fed the same random bytes. Plain code without Node imports, so that the same replay
// runs in Node and in a browser page; each replay returns what it saw beside what libolm wrote.
import type { CryptoModule, Session } from '../cryptoObjects'

/** One vector block: `name = value` lines; values are hex or "text". */
export type Block = Record<string, string>

export function parseVectors(text: string): Block[] {
  return text
    .split(/\n\s*\n/)
    .map((chunk) => {
      const block: Block = {}
      for (const line of chunk.split('\n')) {
        const m = /^(\w+) = ?(.*)$/.exec(line)
        if (m) block[m[1]!] = m[2]!.replace(/^"(.*)"$/, '$1')
      }
      return block
    })
    .filter((b) => 'kind' in b)
}

export function hex(s: string): Uint8Array {
  return new Uint8Array((s.match(/../g) ?? []).map((h) => parseInt(h, 16)))
}

/** A scripted random source: `script` queues hex parts; `fill` fails once the queue runs dry. */
export function scriptedRandom(): { script: (...parts: string[]) => void; fill: (out: Uint8Array) => void } {
  let queue: number[] = []
  return {
    script: (...parts) => {
      queue = parts.flatMap((p) => Array.from(hex(p)))
    },
    fill: (out) => {
      if (queue.length < out.length) throw new Error('scripted random bytes ran out')
      out.set(queue.splice(0, out.length))
    },
  }
}

/** What a replay saw (`got`) beside libolm's output (`want`), both as text. */
export interface Check {
  what: string
  want: string
  got: string
}

const get = (b: Block, name: string) => {
  const v = b[name]
  if (v === undefined) throw new Error(`vector without ${name}`)
  return v
}

// keyList writes {id: key} as libolm listed it: newest first, "id:key" joined by ",".
function keyList(keys: Record<string, string>): string {
  return Object.entries(keys)
    .reverse()
    .map(([id, key]) => `${id}:${key}`)
    .join(',')
}

type Script = (...parts: string[]) => void

export function replayAccount(mod: CryptoModule, script: Script, b: Block): Check[] {
  const checks: Check[] = []
  script(get(b, 'account_random'))
  const a = mod.newAccount()
  checks.push({
    what: 'identity keys',
    want: JSON.stringify({ curve25519: get(b, 'identity_curve25519'), ed25519: get(b, 'identity_ed25519') }),
    got: JSON.stringify(a.identityKeys()),
  })
  script(get(b, 'otk_random'))
  a.generateOneTimeKeys(3)
  checks.push({ what: 'one-time keys', want: get(b, 'one_time_keys'), got: keyList(a.oneTimeKeys()) })
  script(get(b, 'fallback_random'))
  a.generateFallbackKey()
  checks.push({ what: 'fallback key', want: get(b, 'fallback_key'), got: keyList(a.fallbackKey()) })
  checks.push({ what: 'signature', want: get(b, 'signature'), got: a.sign(get(b, 'message')) })
  a.free()
  return checks
}

export function replayOlm(mod: CryptoModule, script: Script, b: Block): Check[] {
  const checks: Check[] = []
  script(get(b, 'alice_random'), get(b, 'bob_random'), get(b, 'bob_otk_random'), get(b, 'session_random'))
  const alice = mod.newAccount()
  const bob = mod.newAccount()
  bob.generateOneTimeKeys(1)
  const out = alice.createOutboundSession(bob.identityKeys().curve25519, Object.values(bob.oneTimeKeys())[0]!)
  checks.push({ what: 'session id', want: get(b, 'session_id'), got: out.sessionId() })
  let inbound: Session | null = null
  for (let i = 0; i < Number(get(b, 'turns')); i++) {
    const turn = (name: string) => get(b, `turn${i}_${name}`)
    const fromAlice = turn('from') === 'alice'
    script(turn('random'))
    const sent = (fromAlice ? out : inbound!).encrypt(turn('plaintext'))
    checks.push({
      what: `turn ${i} message`,
      want: JSON.stringify({ type: Number(turn('type')), body: turn('body') }),
      got: JSON.stringify(sent),
    })
    let plaintext: string
    if (!inbound) {
      const created = bob.createInboundSession(alice.identityKeys().curve25519, sent.type, sent.body)
      plaintext = created.plaintext
      inbound = created.session
    } else {
      plaintext = (fromAlice ? inbound : out).decrypt(sent.type, sent.body)
    }
    checks.push({ what: `turn ${i} plaintext`, want: turn('plaintext'), got: plaintext })
  }
  for (const o of [alice, bob, out, inbound!]) o.free()
  return checks
}

export function replayMegolm(mod: CryptoModule, script: Script, b: Block): Check[] {
  const checks: Check[] = []
  script(get(b, 'outbound_random'))
  const out = mod.newOutboundGroup()
  checks.push({ what: 'session id', want: get(b, 'session_id'), got: out.sessionId() })
  checks.push({ what: 'session key', want: get(b, 'session_key'), got: out.sessionKey() })
  const inbound = mod.newInboundGroup(get(b, 'session_key'))
  for (let i = 0; i < Number(get(b, 'messages')); i++) {
    checks.push({ what: `message ${i}`, want: get(b, `message${i}_body`), got: out.encrypt(get(b, `message${i}_plaintext`)) })
    checks.push({
      what: `message ${i} decrypted`,
      want: JSON.stringify({ plaintext: get(b, `message${i}_plaintext`), messageIndex: i }),
      got: JSON.stringify(inbound.decrypt(get(b, `message${i}_body`))),
    })
  }
  checks.push({ what: 'export', want: get(b, 'export'), got: inbound.exportAt(Number(get(b, 'export_index'))) ?? '' })
  out.free()
  inbound.free()
  return checks
}

/** Every block of every kind; a block of an unknown kind is an error. */
export function replayAll(mod: CryptoModule, script: Script, blocks: Block[]): Check[] {
  const replay = { account: replayAccount, olm: replayOlm, megolm: replayMegolm }
  return blocks.flatMap((b, i) => {
    const run = replay[b.kind as keyof typeof replay]
    if (!run) throw new Error(`unknown vector kind ${b.kind}`)
    return run(mod, script, b).map((c) => ({ ...c, what: `block ${i} (${b.kind}): ${c.what}` }))
  })
}
