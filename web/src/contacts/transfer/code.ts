// The transfer code, the transfer key, chunk sealing, the chunk format and the offer body.
import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { TRANSFER_AAD_PREFIX } from '../../security/labels'

export const CODE_PREFIX = 'quvo-xfer:1?'
export const MAX_CHUNK_BYTES = 262_144
const SID = /^[A-Za-z0-9_-]{22}$/
const B64URL = /^[A-Za-z0-9_-]+$/
const KEY_BYTES = 32
const IV_BYTES = 12
const MIN_SEALED = IV_BYTES + 16

export type TransferErrorCode =
  | 'bad_chunk'
  | 'bad_archive'
  | 'wrong_account'
  | 'cancelled'
  | 'expired'
  | 'cancelled_remote'
  | 'bad_state'
  | 'too_large'
  | 'already_joined'
  | 'wrong_device'
  | 'not_ready'

export class TransferError extends Error {
  override readonly name = 'TransferError'
  constructor(readonly code: TransferErrorCode) {
    super(`transfer failed: ${code}`)
  }
}

export const isTransferError = (e: unknown, code?: TransferErrorCode): e is TransferError =>
  e instanceof TransferError && (code === undefined || e.code === code)

export interface TransferRecord {
  t: string
  [member: string]: unknown
}

export function isSid(v: unknown): v is string {
  return typeof v === 'string' && SID.test(v)
}

export function keyToText(key: Uint8Array): string {
  return bytesToBase64(key).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

/** The 32 key bytes of a Base64url text, or null. */
export function keyFromText(text: unknown): Uint8Array | null {
  if (typeof text !== 'string' || !B64URL.test(text) || text.length % 4 === 1) return null
  const std = text.replace(/-/g, '+').replace(/_/g, '/')
  const padded = std + '='.repeat((4 - (std.length % 4)) % 4)
  try {
    const bytes = base64ToBytes(padded)
    return bytes.length === KEY_BYTES ? bytes : null
  } catch {
    return null
  }
}

export function buildCode(sid: string, key: Uint8Array): string {
  return `${CODE_PREFIX}s=${sid}&k=${keyToText(key)}`
}

/** The session id and key of a transfer code, or null when the text is not one. */
export function readCode(text: unknown): { sid: string; key: Uint8Array } | null {
  if (typeof text !== 'string') return null
  const s = text.trim()
  if (!s.startsWith(CODE_PREFIX)) return null
  const params = new URLSearchParams(s.slice(CODE_PREFIX.length))
  const sid = params.get('s')
  const key = keyFromText(params.get('k'))
  if (!isSid(sid) || !key) return null
  return { sid, key }
}

export function newKeyBytes(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(KEY_BYTES))
}

type Bytes = Uint8Array<ArrayBuffer>

export function importKey(bytes: Uint8Array): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', bytes as Bytes, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
}

const aad = (sid: string, index: number) => new TextEncoder().encode(`${TRANSFER_AAD_PREFIX}${sid}|${index}`)

export async function sealChunk(key: CryptoKey, sid: string, index: number, plain: Uint8Array): Promise<Uint8Array> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const ct = new Uint8Array(
    await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad(sid, index) }, key, plain as Bytes),
  )
  const out = new Uint8Array(IV_BYTES + ct.length)
  out.set(iv)
  out.set(ct, IV_BYTES)
  return out
}

export async function openChunk(key: CryptoKey, sid: string, index: number, sealed: Uint8Array): Promise<Uint8Array> {
  if (sealed.length < MIN_SEALED) throw new TransferError('bad_chunk')
  try {
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: sealed.subarray(0, IV_BYTES) as Bytes, additionalData: aad(sid, index) },
      key,
      sealed.subarray(IV_BYTES) as Bytes,
    )
    return new Uint8Array(plain)
  } catch {
    throw new TransferError('bad_chunk')
  }
}

/** The records of a plaintext chunk: strict UTF-8 JSON with an array `r`. */
export function readChunk(plain: Uint8Array): TransferRecord[] {
  let parsed: unknown
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain))
  } catch {
    throw new TransferError('bad_chunk')
  }
  const r = typeof parsed === 'object' && parsed !== null ? (parsed as { r?: unknown }).r : undefined
  if (!Array.isArray(r)) throw new TransferError('bad_chunk')
  return r.filter(
    (x): x is TransferRecord =>
      typeof x === 'object' && x !== null && !Array.isArray(x) && typeof (x as TransferRecord).t === 'string',
  )
}

const utf8 = new TextEncoder()
const FRAME = 8 // {"r":[ and ]} less the one separator counted per record

/**
 * Packs records into chunks of at most 262,144 bytes. A record that cannot travel alone is
 * left out and counted in `dropped` (and `droppedMsgs` for messages).
 */
export class ChunkPacker {
  private pending: string[] = []
  private size = 0
  dropped = 0
  droppedMsgs = 0

  constructor(private readonly limit = MAX_CHUNK_BYTES) {}

  add(record: TransferRecord): Uint8Array[] {
    const text = JSON.stringify(record)
    const n = utf8.encode(text).length
    if (n + FRAME > this.limit) {
      this.dropped++
      if (record.t === 'msg') this.droppedMsgs++
      return []
    }
    const out: Uint8Array[] = []
    if (this.pending.length && this.size + n + 1 + 7 > this.limit) out.push(this.take())
    this.pending.push(text)
    this.size += n + 1
    return out
  }

  flush(): Uint8Array | null {
    return this.pending.length ? this.take() : null
  }

  take(): Uint8Array {
    const chunk = utf8.encode(`{"r":[${this.pending.join(',')}]}`)
    this.pending = []
    this.size = 0
    return chunk
  }
}

export interface TransferOffer {
  sid: string
  key: string
  kind: 'history'
  since: number
}

/** The offer of an `xfer_offer` body, or null when any member fails its check. */
export function parseTransferOffer(body: unknown): TransferOffer | null {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return null
  const b = body as Record<string, unknown>
  if (!isSid(b.sid) || !keyFromText(b.key) || b.kind !== 'history') return null
  if (typeof b.since !== 'number' || !Number.isFinite(b.since) || b.since < 0) return null
  return { sid: b.sid, key: b.key as string, kind: 'history', since: b.since }
}
