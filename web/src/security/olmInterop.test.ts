// @vitest-environment node
// Our WebAssembly module against Debian's libjs-olm in Node: Olm and Megolm both ways.
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'

import { beforeAll, describe, expect, it } from 'vitest'

import { makeAdapter } from './cryptoObjects'
import type { Account, CryptoModule, Session } from './cryptoObjects'
import { instantiateCryptoWasm } from './cryptoWasm'

const olmDir = '/usr/share/nodejs/@matrix-org/olm'

// The parts of libjs-olm's interface that the tests use.
interface PeerAccount {
  create(): void
  identity_keys(): string
  one_time_keys(): string
  generate_one_time_keys(n: number): void
  mark_keys_as_published(): void
  remove_one_time_keys(s: PeerSession): void
  free(): void
}
interface PeerSession {
  create_outbound(a: PeerAccount, identityKey: string, oneTimeKey: string): void
  create_inbound_from(a: PeerAccount, identityKey: string, body: string): void
  encrypt(plaintext: string): { type: number; body: string }
  decrypt(type: number, body: string): string
  session_id(): string
  free(): void
}
interface PeerOutboundGroup {
  create(): void
  encrypt(plaintext: string): string
  session_key(): string
  session_id(): string
  free(): void
}
interface PeerInboundGroup {
  create(key: string): void
  import_session(key: string): void
  decrypt(body: string): { plaintext: string; message_index: number }
  export_session(index: number): string
  session_id(): string
  free(): void
}
interface PeerOlm {
  init(): Promise<void>
  Account: new () => PeerAccount
  Session: new () => PeerSession
  OutboundGroupSession: new () => PeerOutboundGroup
  InboundGroupSession: new () => PeerInboundGroup
}

let Olm: PeerOlm
let mod: CryptoModule

beforeAll(async () => {
  // libjs-olm fetches its wasm by path unless it is handed the bytes first.
  ;(globalThis as { OLM_OPTIONS?: unknown }).OLM_OPTIONS = { wasmBinary: readFileSync(`${olmDir}/olm.wasm`) }
  Olm = createRequire(import.meta.url)(`${olmDir}/olm.js`) as PeerOlm
  await Olm.init()
  mod = makeAdapter(await instantiateCryptoWasm(cryptoWasmBytes()))
})

function peerAccount(): { account: PeerAccount; curve25519: string } {
  const account = new Olm.Account()
  account.create()
  return { account, curve25519: (JSON.parse(account.identity_keys()) as { curve25519: string }).curve25519 }
}

describe('Olm with libjs-olm', () => {
  it('our account opens a session to libjs-olm and both exchange messages out of order', () => {
    const ours: Account = mod.newAccount()
    const theirs = peerAccount()
    theirs.account.generate_one_time_keys(1)
    const otk = Object.values((JSON.parse(theirs.account.one_time_keys()) as { curve25519: Record<string, string> }).curve25519)[0]!
    const out: Session = ours.createOutboundSession(theirs.curve25519, otk)
    const m0 = out.encrypt('zero')
    const m1 = out.encrypt('one')
    expect(m0.type).toBe(0)
    const inbound = new Olm.Session()
    inbound.create_inbound_from(theirs.account, ours.identityKeys().curve25519, m1.body)
    theirs.account.remove_one_time_keys(inbound)
    expect(inbound.session_id()).toBe(out.sessionId())
    expect(inbound.decrypt(m1.type, m1.body)).toBe('one')
    expect(inbound.decrypt(m0.type, m0.body)).toBe('zero')

    const r0 = inbound.encrypt('r0')
    const r1 = inbound.encrypt('r1')
    expect(out.decrypt(r1.type, r1.body)).toBe('r1')
    expect(out.decrypt(r0.type, r0.body)).toBe('r0')
    expect(() => out.decrypt(r0.type, r0.body)).toThrow('Olm decryption failed')
    const m2 = out.encrypt('two')
    expect(m2.type).toBe(1)
    expect(inbound.decrypt(m2.type, m2.body)).toBe('two')
    inbound.free()
    theirs.account.free()
    out.free()
    ours.free()
  })

  it('libjs-olm opens a session to our account and we answer', () => {
    const ours = mod.newAccount()
    ours.generateOneTimeKeys(2)
    const [otkId, otk] = Object.entries(ours.oneTimeKeys())[1]!
    ours.markKeysAsPublished()
    const theirs = peerAccount()
    const out = new Olm.Session()
    out.create_outbound(theirs.account, ours.identityKeys().curve25519, otk)
    const m0 = out.encrypt('hello from libolm')
    const m1 = out.encrypt('second')
    const { session, plaintext } = ours.createInboundSession(theirs.curve25519, m0.type, m0.body)
    expect(plaintext).toBe('hello from libolm')
    expect(session.matchesPreKey(theirs.curve25519, m1.type, m1.body)).toBe(true)
    expect(session.decrypt(m1.type, m1.body)).toBe('second')
    expect(session.sessionId()).toBe(out.session_id())
    const reply = session.encrypt('reply ✓')
    expect(reply.type).toBe(1)
    expect(out.decrypt(reply.type, reply.body)).toBe('reply ✓')
    // The used one-time key is gone, the other stays for the server to hand out.
    expect(() => ours.createInboundSession(theirs.curve25519, m0.type, m0.body)).toThrow(
      /^failed to create inbound session: unknown one-time key$/,
    )
    expect(otkId).toBe('AAAAAg')
    session.free()
    out.free()
    theirs.account.free()
    ours.free()
  })
})

describe('Megolm with libjs-olm', () => {
  it('session keys and messages go both ways, with exports and index jumps', () => {
    const ours = mod.newOutboundGroup()
    const ourCopy = mod.newInboundGroup(ours.sessionKey())
    const theirReader = new Olm.InboundGroupSession()
    theirReader.create(ours.sessionKey())
    expect(theirReader.session_id()).toBe(ours.sessionId())
    const sent = Array.from({ length: 300 }, (_, i) => ours.encrypt(`m${i}`))
    expect(theirReader.decrypt(sent[299]!)).toEqual({ plaintext: 'm299', message_index: 299 })
    expect(theirReader.decrypt(sent[3]!).plaintext).toBe('m3')

    const theirs = new Olm.OutboundGroupSession()
    theirs.create()
    const ourReader = mod.newInboundGroup(theirs.session_key())
    expect(ourReader.sessionId()).toBe(theirs.session_id())
    const theirSent = Array.from({ length: 260 }, (_, i) => theirs.encrypt(`t${i}`))
    expect(ourReader.decrypt(theirSent[259]!)).toEqual({ plaintext: 't259', messageIndex: 259 })
    expect(ourReader.decrypt(theirSent[0]!)).toEqual({ plaintext: 't0', messageIndex: 0 })

    const ourExport = ourReader.exportAt(256)!
    const imported = new Olm.InboundGroupSession()
    imported.import_session(ourExport)
    expect(imported.decrypt(theirSent[257]!).plaintext).toBe('t257')
    expect(() => imported.decrypt(theirSent[255]!)).toThrow()

    // The same session exported at the same index is the same text from both.
    expect(ourCopy.exportAt(100)).toBe(theirReader.export_session(100))
    expect(ourCopy.exportAt(299)).toBe(theirReader.export_session(299))

    const tampered = theirSent[5]!.slice(0, -3) + (theirSent[5]!.at(-3) === 'A' ? 'B' : 'A') + theirSent[5]!.slice(-2)
    expect(() => ourReader.decrypt(tampered)).toThrow('Megolm decryption failed')
    for (const o of [theirReader, theirs, imported]) o.free()
    for (const o of [ours, ourReader, ourCopy]) o.free()
  })
})
