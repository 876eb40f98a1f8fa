/** The body of a `call_signal` envelope. */
export type CallKind = 'invite' | 'accept' | 'reject' | 'end' | 'key'
export type CallMedia = 'audio' | 'video'

export interface CallSignal {
  call_id: string
  kind: CallKind
  media: CallMedia
  e2ee_key?: string
  key_gen?: number
  reason?: string
  room?: string
}

const CALL_KINDS: ReadonlySet<string> = new Set(['invite', 'accept', 'reject', 'end', 'key'])
const CALL_ID = /^[A-Za-z0-9_-]{16,64}$/
const CALL_KEY = /^[A-Za-z0-9_-]{43}$/
const MAX_REASON = 32
const MAX_ROOM = 200

export const isCallKey = (v: unknown): v is string => typeof v === 'string' && CALL_KEY.test(v)
export const isKeyGen = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 1

/**
 * The clean form of a peer's body, or null when the signal is to be dropped. Members that do not
 * concern the kind are left out; an over-long `reason` or `room` is left out on its own.
 */
export function validateCallSignal(body: unknown): CallSignal | null {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return null
  const b = body as Record<string, unknown>
  if (typeof b.call_id !== 'string' || !CALL_ID.test(b.call_id)) return null
  if (typeof b.kind !== 'string' || !CALL_KINDS.has(b.kind)) return null
  const kind = b.kind as CallKind
  const out: CallSignal = { call_id: b.call_id, kind, media: b.media === 'video' ? 'video' : 'audio' }
  if (kind === 'invite' || kind === 'key') {
    if (!isCallKey(b.e2ee_key)) return null
    out.e2ee_key = b.e2ee_key
  }
  if (kind === 'key') {
    if (!isKeyGen(b.key_gen)) return null
    out.key_gen = b.key_gen
  }
  if (typeof b.reason === 'string' && b.reason.length <= MAX_REASON) out.reason = b.reason
  if (typeof b.room === 'string' && b.room.length <= MAX_ROOM) out.room = b.room
  return out
}

/** Unpadded base64url. */
export function base64url(bytes: Uint8Array): string {
  let bin = ''
  for (const b of bytes) bin += String.fromCharCode(b)
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

const randomBytes = (n: number) => crypto.getRandomValues(new Uint8Array(n))

/** 22 characters: 16 random bytes. */
export const newCallId = (): string => base64url(randomBytes(16))

/** 43 characters: 32 random bytes. */
export const newCallKey = (): string => base64url(randomBytes(32))
