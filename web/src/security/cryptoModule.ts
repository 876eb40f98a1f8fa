// The compiled crypto module as the engine sees it. Keys, messages, signatures and session ids
// are Base64 texts in the published Olm and Megolm encodings; pickle keys are 32 bytes.

export interface IdentityKeys {
  curve25519: string
  ed25519: string
}

export interface Freeable {
  free(): void
}

export interface OlmMessage {
  type: 0 | 1
  body: string
}

export interface Session extends Freeable {
  pickle(key: Uint8Array): string
  sessionId(): string
  encrypt(plaintext: string): OlmMessage
  decrypt(type: number, body: string): string
  matchesPreKey(senderKey: string, type: number, body: string): boolean
}

export interface Account extends Freeable {
  pickle(key: Uint8Array): string
  identityKeys(): IdentityKeys
  oneTimeKeys(): Record<string, string>
  fallbackKey(): Record<string, string>
  generateOneTimeKeys(count: number): void
  generateFallbackKey(): void
  markKeysAsPublished(): void
  maxOneTimeKeys(): number
  sign(message: string): string
  createOutboundSession(identityKey: string, oneTimeKey: string): Session
  createInboundSession(senderKey: string, type: number, body: string): { session: Session; plaintext: string }
}

export interface OutboundGroupSession extends Freeable {
  pickle(key: Uint8Array): string
  sessionId(): string
  sessionKey(): string
  encrypt(plaintext: string): string
  messageIndex(): number
}

export interface InboundGroupSession extends Freeable {
  pickle(key: Uint8Array): string
  sessionId(): string
  firstKnownIndex(): number
  decrypt(body: string): { plaintext: string; messageIndex: number }
  exportAt(messageIndex: number): string | undefined
}

/** What `loadCryptoModule` hands every caller. */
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
