// The four object types over the compiled module, the two functions and the adapter that the
// crypto engine holds. The page-wide loader is in cryptoModule.ts.
import { instantiateCryptoWasm, NOTHING } from './cryptoWasm'
import type { CryptoWasm } from './cryptoWasm'

export interface IdentityKeys {
  curve25519: string
  ed25519: string
}

/** An Olm message: type 0 is a pre-key message, type 1 a normal one. */
export interface OlmMessage {
  type: 0 | 1
  body: string
}

type Release = () => void

// Objects the page forgets are released when they are collected; free() is the normal way.
const finalizer = new FinalizationRegistry<Release>((release) => release())

/** Base of the module objects: owns one handle and releases it exactly once. */
abstract class ModuleObject {
  protected readonly wasm: CryptoWasm
  #handle: number
  readonly #release: Release

  protected constructor(wasm: CryptoWasm, handle: number, freeFn: (h: number) => void) {
    this.wasm = wasm
    this.#handle = handle
    // The release closure must not hold `this`, or the object could never be collected.
    this.#release = () => freeFn(handle)
    finalizer.register(this, this.#release, this)
  }

  /** Releases the object's memory inside the module; the object is unusable afterwards. */
  free(): void {
    if (this.#handle === 0) return
    finalizer.unregister(this)
    this.#handle = 0
    this.#release()
  }

  protected get handle(): number {
    if (this.#handle === 0) throw new Error(`${this.constructor.name} used after free()`)
    return this.#handle
  }
}

function keyMap(json: string): Record<string, string> {
  return JSON.parse(json) as Record<string, string>
}

/** A device's long-term Olm identity with its one-time and fallback keys. */
export class Account extends ModuleObject {
  private constructor(wasm: CryptoWasm, handle: number) {
    super(wasm, handle, (h) => wasm.ex.quvo_account_free(h))
  }

  /** A new account with fresh identity keys and no one-time keys. */
  static create(wasm: CryptoWasm): Account {
    return new Account(wasm, wasm.handle(wasm.ex.quvo_account_create()))
  }

  static fromPickle(wasm: CryptoWasm, pickle: string, key: Uint8Array): Account {
    return new Account(
      wasm,
      wasm.with([pickle, key], (p, n, k, kn) => wasm.handle(wasm.ex.quvo_account_from_pickle(p!, n!, k!, kn!))),
    )
  }

  pickle(key: Uint8Array): string {
    this.wasm.with([key], (k, kn) => this.wasm.check(this.wasm.ex.quvo_account_pickle(this.handle, k!, kn!)))
    return this.wasm.resultText()
  }

  identityKeys(): IdentityKeys {
    this.wasm.check(this.wasm.ex.quvo_account_identity_keys(this.handle))
    return JSON.parse(this.wasm.resultText()) as IdentityKeys
  }

  /** The one-time keys not yet marked as published, by key id. */
  oneTimeKeys(): Record<string, string> {
    this.wasm.check(this.wasm.ex.quvo_account_one_time_keys(this.handle))
    return keyMap(this.wasm.resultText())
  }

  /** The fallback key while it is not yet marked as published; empty otherwise. */
  fallbackKey(): Record<string, string> {
    this.wasm.check(this.wasm.ex.quvo_account_fallback_key(this.handle))
    return keyMap(this.wasm.resultText())
  }

  generateOneTimeKeys(count: number): void {
    if (!Number.isInteger(count) || count < 0 || count > 0xffffffff) {
      throw new Error(`invalid one-time key count ${count}`)
    }
    this.wasm.check(this.wasm.ex.quvo_account_generate_one_time_keys(this.handle, count))
  }

  /** Makes a new fallback key; the account keeps the previous one too. */
  generateFallbackKey(): void {
    this.wasm.check(this.wasm.ex.quvo_account_generate_fallback_key(this.handle))
  }

  markKeysAsPublished(): void {
    this.wasm.ex.quvo_account_mark_keys_as_published(this.handle)
  }

  maxOneTimeKeys(): number {
    return this.wasm.ex.quvo_account_max_one_time_keys()
  }

  /** The Ed25519 signature of the message's UTF-8 bytes with the identity key. */
  sign(message: string): string {
    this.wasm.with([message], (m, n) => this.wasm.check(this.wasm.ex.quvo_account_sign(this.handle, m!, n!)))
    return this.wasm.resultText()
  }

  createOutboundSession(identityKey: string, oneTimeKey: string): Session {
    const h = this.wasm.with([identityKey, oneTimeKey], (ik, ikn, otk, otkn) =>
      this.wasm.handle(this.wasm.ex.quvo_account_create_outbound_session(this.handle, ik!, ikn!, otk!, otkn!)),
    )
    return Session.wrap(this.wasm, h)
  }

  /** A session from a peer's pre-key message, with its plaintext; removes the used one-time key. */
  createInboundSession(identityKey: string, type: number, body: string): { session: Session; plaintext: string } {
    const h = this.wasm.with([identityKey, body], (ik, ikn, b, bn) =>
      this.wasm.handle(
        this.wasm.ex.quvo_account_create_inbound_session(this.handle, ik!, ikn!, messageType(type), b!, bn!),
      ),
    )
    const plaintext = this.wasm.resultText()
    return { session: Session.wrap(this.wasm, h), plaintext }
  }
}

// Types outside 0..2^32-1 reach the module as a value it refuses with the type in the text.
function messageType(type: number): number {
  return Number.isInteger(type) && type >= 0 && type <= 0xffffffff ? type : 0xffffffff
}

/** A pairwise Olm session. */
export class Session extends ModuleObject {
  private constructor(wasm: CryptoWasm, handle: number) {
    super(wasm, handle, (h) => wasm.ex.quvo_session_free(h))
  }

  /** @internal Wraps a handle that the module has just made. */
  static wrap(wasm: CryptoWasm, handle: number): Session {
    return new Session(wasm, handle)
  }

  static fromPickle(wasm: CryptoWasm, pickle: string, key: Uint8Array): Session {
    return new Session(
      wasm,
      wasm.with([pickle, key], (p, n, k, kn) => wasm.handle(wasm.ex.quvo_session_from_pickle(p!, n!, k!, kn!))),
    )
  }

  pickle(key: Uint8Array): string {
    this.wasm.with([key], (k, kn) => this.wasm.check(this.wasm.ex.quvo_session_pickle(this.handle, k!, kn!)))
    return this.wasm.resultText()
  }

  sessionId(): string {
    this.wasm.check(this.wasm.ex.quvo_session_id(this.handle))
    return this.wasm.resultText()
  }

  encrypt(plaintext: string): OlmMessage {
    const type = this.wasm.with([plaintext], (p, n) => this.wasm.ex.quvo_session_encrypt(this.handle, p!, n!))
    if (type !== 0 && type !== 1) throw this.wasm.error()
    return { type, body: this.wasm.resultText() }
  }

  decrypt(type: number, body: string): string {
    this.wasm.with([body], (b, bn) =>
      this.wasm.check(this.wasm.ex.quvo_session_decrypt(this.handle, messageType(type), b!, bn!)),
    )
    return this.wasm.resultText()
  }

  /** Whether `body` is a pre-key message that set up this session, sent by `identityKey`. */
  matchesPreKey(identityKey: string, type: number, body: string): boolean {
    return (
      this.wasm.with([identityKey, body], (ik, ikn, b, bn) =>
        this.wasm.ex.quvo_session_matches_pre_key(this.handle, ik!, ikn!, messageType(type), b!, bn!),
      ) === 1
    )
  }
}

/** The sending side of a Megolm session. */
export class OutboundGroupSession extends ModuleObject {
  private constructor(wasm: CryptoWasm, handle: number) {
    super(wasm, handle, (h) => wasm.ex.quvo_outbound_group_free(h))
  }

  static create(wasm: CryptoWasm): OutboundGroupSession {
    return new OutboundGroupSession(wasm, wasm.handle(wasm.ex.quvo_outbound_group_create()))
  }

  static fromPickle(wasm: CryptoWasm, pickle: string, key: Uint8Array): OutboundGroupSession {
    return new OutboundGroupSession(
      wasm,
      wasm.with([pickle, key], (p, n, k, kn) =>
        wasm.handle(wasm.ex.quvo_outbound_group_from_pickle(p!, n!, k!, kn!)),
      ),
    )
  }

  pickle(key: Uint8Array): string {
    this.wasm.with([key], (k, kn) =>
      this.wasm.check(this.wasm.ex.quvo_outbound_group_pickle(this.handle, k!, kn!)),
    )
    return this.wasm.resultText()
  }

  sessionId(): string {
    this.wasm.check(this.wasm.ex.quvo_outbound_group_session_id(this.handle))
    return this.wasm.resultText()
  }

  /** The signed session key at the current message index. */
  sessionKey(): string {
    this.wasm.check(this.wasm.ex.quvo_outbound_group_session_key(this.handle))
    return this.wasm.resultText()
  }

  /** Encrypts at the current index and advances the ratchet by one. */
  encrypt(plaintext: string): string {
    this.wasm.with([plaintext], (p, n) =>
      this.wasm.check(this.wasm.ex.quvo_outbound_group_encrypt(this.handle, p!, n!)),
    )
    return this.wasm.resultText()
  }

  messageIndex(): number {
    return this.wasm.ex.quvo_outbound_group_message_index(this.handle) >>> 0
  }
}

/** The receiving side of a Megolm session. */
export class InboundGroupSession extends ModuleObject {
  private constructor(wasm: CryptoWasm, handle: number) {
    super(wasm, handle, (h) => wasm.ex.quvo_inbound_group_free(h))
  }

  /** A session from a signed session key. */
  static create(wasm: CryptoWasm, sessionKey: string): InboundGroupSession {
    return new InboundGroupSession(
      wasm,
      wasm.with([sessionKey], (k, kn) => wasm.handle(wasm.ex.quvo_inbound_group_create(k!, kn!))),
    )
  }

  /** A session from an exported (unsigned) session key. */
  static import(wasm: CryptoWasm, exported: string): InboundGroupSession {
    return new InboundGroupSession(
      wasm,
      wasm.with([exported], (k, kn) => wasm.handle(wasm.ex.quvo_inbound_group_import(k!, kn!))),
    )
  }

  static fromPickle(wasm: CryptoWasm, pickle: string, key: Uint8Array): InboundGroupSession {
    return new InboundGroupSession(
      wasm,
      wasm.with([pickle, key], (p, n, k, kn) =>
        wasm.handle(wasm.ex.quvo_inbound_group_from_pickle(p!, n!, k!, kn!)),
      ),
    )
  }

  pickle(key: Uint8Array): string {
    this.wasm.with([key], (k, kn) =>
      this.wasm.check(this.wasm.ex.quvo_inbound_group_pickle(this.handle, k!, kn!)),
    )
    return this.wasm.resultText()
  }

  sessionId(): string {
    this.wasm.check(this.wasm.ex.quvo_inbound_group_session_id(this.handle))
    return this.wasm.resultText()
  }

  firstKnownIndex(): number {
    return this.wasm.ex.quvo_inbound_group_first_known_index(this.handle) >>> 0
  }

  decrypt(body: string): { plaintext: string; messageIndex: number } {
    const index = this.wasm.put(new Uint8Array(4))
    try {
      this.wasm.with([body], (b, bn) =>
        this.wasm.check(this.wasm.ex.quvo_inbound_group_decrypt(this.handle, b!, bn!, index)),
      )
      const messageIndex = this.wasm.readU32(index)
      return { plaintext: this.wasm.resultText(), messageIndex }
    } finally {
      this.wasm.release(index, 4)
    }
  }

  /** The exported session key at `messageIndex`, or undefined below the first known index. */
  exportAt(messageIndex: number): string | undefined {
    if (!Number.isInteger(messageIndex) || messageIndex < 0 || messageIndex > 0xffffffff) return undefined
    const status = this.wasm.ex.quvo_inbound_group_export_at(this.handle, messageIndex)
    if (status === NOTHING) return undefined
    this.wasm.check(status)
    return this.wasm.resultText()
  }
}

/** True only when key and signature decode and the signature over the UTF-8 message is valid. */
export function verifyEd25519With(wasm: CryptoWasm, publicKey: string, message: string, signature: string): boolean {
  return (
    wasm.with([publicKey, message, signature], (k, kn, m, mn, s, sn) =>
      wasm.ex.quvo_verify_ed25519(k!, kn!, m!, mn!, s!, sn!),
    ) === 1
  )
}

// Out-of-range numbers reach the module as a value that its own limits refuse.
function u32OrMax(v: number): number {
  return Number.isInteger(v) && v >= 0 && v <= 0xffffffff ? v : 0xffffffff
}

/** Argon2id (version 0x13) on `wasm`; fails with the module's text for out-of-range parameters. */
export function argon2idWith(
  wasm: CryptoWasm,
  password: Uint8Array,
  salt: Uint8Array,
  m: number,
  t: number,
  p: number,
  len: number,
): Uint8Array {
  wasm.with([password, salt], (pw, pwn, s, sn) =>
    wasm.check(wasm.ex.quvo_argon2id(pw!, pwn!, s!, sn!, u32OrMax(m), u32OrMax(t), u32OrMax(p), u32OrMax(len))),
  )
  return wasm.resultBytes()
}

/**
 * A few tiny derivations on `wasm`, so that the engine starts compiling the block fill in its
 * optimising tier: WebAssembly code is not replaced while it runs, and a fresh instance runs its
 * first derivation partly in the baseline tier. Instances of the same compiled module, a
 * worker's too, share the optimised code.
 */
export function warmArgon2id(wasm: CryptoWasm): void {
  const password = new Uint8Array(8)
  const salt = new Uint8Array(8)
  for (let i = 0; i < 4; i++) argon2idWith(wasm, password, salt, 64, 3, 1, 32).fill(0)
}

/** What the crypto engine holds: constructors and the one function it needs. */
export interface CryptoModule {
  newAccount(): Account
  accountFromPickle(pickle: string, key: Uint8Array): Account
  sessionFromPickle(pickle: string, key: Uint8Array): Session
  newOutboundGroup(): OutboundGroupSession
  outboundGroupFromPickle(pickle: string, key: Uint8Array): OutboundGroupSession
  newInboundGroup(sessionKey: string): InboundGroupSession
  inboundGroupFromPickle(pickle: string, key: Uint8Array): InboundGroupSession
  verifyEd25519(publicKey: string, message: string, signature: string): boolean
}

export function makeAdapter(wasm: CryptoWasm): CryptoModule {
  return {
    newAccount: () => Account.create(wasm),
    accountFromPickle: (pickle, key) => Account.fromPickle(wasm, pickle, key),
    sessionFromPickle: (pickle, key) => Session.fromPickle(wasm, pickle, key),
    newOutboundGroup: () => OutboundGroupSession.create(wasm),
    outboundGroupFromPickle: (pickle, key) => OutboundGroupSession.fromPickle(wasm, pickle, key),
    newInboundGroup: (sessionKey) => InboundGroupSession.create(wasm, sessionKey),
    inboundGroupFromPickle: (pickle, key) => InboundGroupSession.fromPickle(wasm, pickle, key),
    verifyEd25519: (publicKey, message, signature) => verifyEd25519With(wasm, publicKey, message, signature),
  }
}

export interface CryptoLoader {
  load(): Promise<CryptoModule>
  /** The loaded instance, once `load` has resolved. */
  instance(): CryptoWasm | null
}

/**
 * A loader that loads once and hands every caller the same adapter; a failed load is forgotten
 * so that the next call starts over.
 */
export function createCryptoLoader(fetchBytes: () => Promise<BufferSource>): CryptoLoader {
  let loading: Promise<CryptoModule> | null = null
  let loaded: CryptoWasm | null = null
  return {
    load() {
      if (loading) return loading
      const attempt = (async () => {
        const wasm = await instantiateCryptoWasm(await fetchBytes())
        loaded = wasm
        return makeAdapter(wasm)
      })()
      loading = attempt
      attempt.catch(() => {
        if (loading === attempt) loading = null
      })
      return attempt
    },
    instance: () => loaded,
  }
}
