// The crypto module's interface over Debian's libjs-olm, an independent build of the same
// protocols, for tests in Node.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'

import type {
  Account,
  CryptoModule,
  IdentityKeys,
  InboundGroupSession,
  OlmMessage,
  OutboundGroupSession,
  Session,
} from '../cryptoModule'

const OLM_DIR = '/usr/share/nodejs/@matrix-org/olm/'
const MAX_ONE_TIME_KEYS = 50

// The parts of libjs-olm's public API used here.
interface Pickled {
  free(): void
  pickle(key: Uint8Array): string
  unpickle(key: Uint8Array, pickle: string): void
}
interface PeerSession extends Pickled {
  create_outbound(account: PeerAccount, identityKey: string, oneTimeKey: string): void
  create_inbound_from(account: PeerAccount, identityKey: string, message: string): void
  session_id(): string
  matches_inbound_from(identityKey: string, message: string): boolean
  encrypt(plaintext: string): OlmMessage
  decrypt(type: number, message: string): string
}
interface PeerAccount extends Pickled {
  create(): void
  identity_keys(): string
  one_time_keys(): string
  unpublished_fallback_key(): string
  generate_one_time_keys(count: number): void
  generate_fallback_key(): void
  mark_keys_as_published(): void
  remove_one_time_keys(session: PeerSession): void
  sign(message: string): string
}
interface PeerOutbound extends Pickled {
  create(): void
  session_id(): string
  session_key(): string
  encrypt(plaintext: string): string
  message_index(): number
}
interface PeerInbound extends Pickled {
  create(sessionKey: string): void
  session_id(): string
  first_known_index(): number
  decrypt(message: string): { plaintext: string; message_index: number }
  export_session(index: number): string
}
interface Olm {
  init(): Promise<void>
  Account: new () => PeerAccount
  Session: new () => PeerSession
  OutboundGroupSession: new () => PeerOutbound
  InboundGroupSession: new () => PeerInbound
  Utility: new () => { ed25519_verify(key: string, message: string, signature: string): void }
}

let loading: Promise<CryptoModule> | null = null

function checkKey(key: Uint8Array): Uint8Array {
  if (key.length !== 32) throw new Error('pickle key must be exactly 32 bytes, got ' + key.length)
  // libjs-olm wipes the key array it is given
  return key.slice()
}

function unpickle<T extends Pickled>(what: string, make: () => T, pickle: string, key: Uint8Array): T {
  const copy = checkKey(key)
  const object = make()
  try {
    object.unpickle(copy, pickle)
    return object
  } catch (err) {
    object.free()
    throw new Error(`failed to unpickle ${what}: ${(err as Error).message}`)
  }
}

function wrapSession(s: PeerSession): Session {
  return {
    free: () => s.free(),
    pickle: (key) => s.pickle(checkKey(key)),
    sessionId: () => s.session_id(),
    encrypt: (plaintext) => s.encrypt(plaintext),
    decrypt: (type, body) => s.decrypt(type, body),
    matchesPreKey(senderKey, type, body) {
      if (type !== 0) return false
      try {
        return s.matches_inbound_from(senderKey, body)
      } catch {
        return false
      }
    },
  }
}

function wrapAccount(olm: Olm, a: PeerAccount): Account {
  const curve = (json: string) => (JSON.parse(json) as { curve25519: Record<string, string> }).curve25519
  return {
    free: () => a.free(),
    pickle: (key) => a.pickle(checkKey(key)),
    identityKeys: () => JSON.parse(a.identity_keys()) as IdentityKeys,
    oneTimeKeys: () => curve(a.one_time_keys()),
    fallbackKey: () => curve(a.unpublished_fallback_key()),
    generateOneTimeKeys: (count) => a.generate_one_time_keys(count),
    generateFallbackKey: () => a.generate_fallback_key(),
    markKeysAsPublished: () => a.mark_keys_as_published(),
    maxOneTimeKeys: () => MAX_ONE_TIME_KEYS,
    sign: (message) => a.sign(message),
    createOutboundSession(identityKey, oneTimeKey) {
      const s = new olm.Session()
      try {
        s.create_outbound(a, identityKey, oneTimeKey)
      } catch (err) {
        s.free()
        throw new Error('failed to create outbound session: ' + (err as Error).message)
      }
      return wrapSession(s)
    },
    createInboundSession(senderKey, type, body) {
      if (type !== 0) {
        throw new Error('inbound sessions can only be created from pre-key messages (type 0), got type ' + type)
      }
      const s = new olm.Session()
      let plaintext: string
      try {
        s.create_inbound_from(a, senderKey, body)
        plaintext = s.decrypt(0, body)
        a.remove_one_time_keys(s)
      } catch (err) {
        s.free()
        throw new Error('failed to create inbound session: ' + (err as Error).message)
      }
      return { session: wrapSession(s), plaintext }
    },
  }
}

function wrapOutbound(g: PeerOutbound): OutboundGroupSession {
  return {
    free: () => g.free(),
    pickle: (key) => g.pickle(checkKey(key)),
    sessionId: () => g.session_id(),
    sessionKey: () => g.session_key(),
    encrypt: (plaintext) => g.encrypt(plaintext),
    messageIndex: () => g.message_index(),
  }
}

function wrapInbound(g: PeerInbound): InboundGroupSession {
  return {
    free: () => g.free(),
    pickle: (key) => g.pickle(checkKey(key)),
    sessionId: () => g.session_id(),
    firstKnownIndex: () => g.first_known_index(),
    decrypt(body) {
      const r = g.decrypt(body)
      return { plaintext: r.plaintext, messageIndex: r.message_index }
    },
    exportAt(index) {
      try {
        return g.export_session(index)
      } catch {
        return undefined
      }
    },
  }
}

async function load(): Promise<CryptoModule> {
  ;(globalThis as Record<string, unknown>).OLM_OPTIONS = { wasmBinary: readFileSync(OLM_DIR + 'olm.wasm') }
  const olm = createRequire(import.meta.url)(OLM_DIR + 'olm.js') as Olm
  await olm.init()
  const utility = new olm.Utility()
  return {
    newAccount() {
      const a = new olm.Account()
      a.create()
      return wrapAccount(olm, a)
    },
    accountFromPickle: (pickle, key) => wrapAccount(olm, unpickle('Account', () => new olm.Account(), pickle, key)),
    sessionFromPickle: (pickle, key) => wrapSession(unpickle('Session', () => new olm.Session(), pickle, key)),
    newOutboundGroup() {
      const g = new olm.OutboundGroupSession()
      g.create()
      return wrapOutbound(g)
    },
    outboundGroupFromPickle: (pickle, key) =>
      wrapOutbound(unpickle('OutboundGroupSession', () => new olm.OutboundGroupSession(), pickle, key)),
    newInboundGroup(sessionKey) {
      const g = new olm.InboundGroupSession()
      try {
        g.create(sessionKey)
      } catch {
        g.free()
        throw new Error('invalid session key')
      }
      return wrapInbound(g)
    },
    inboundGroupFromPickle: (pickle, key) =>
      wrapInbound(unpickle('InboundGroupSession', () => new olm.InboundGroupSession(), pickle, key)),
    verifyEd25519(publicKey, message, signature) {
      try {
        utility.ed25519_verify(publicKey, message, signature)
        return true
      } catch {
        return false
      }
    },
  }
}

/** Loads libjs-olm once and answers the module interface over it. */
export function loadLibolmModule(): Promise<CryptoModule> {
  loading ??= load().catch((err: unknown) => {
    loading = null
    throw err
  })
  return loading
}
