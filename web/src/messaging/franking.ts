import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { hmacSha256 } from '../net/sha256'

import type { Envelope } from './envelope'
import type { FrankRecord, Message } from './records'

export const FRANKED_KINDS: ReadonlySet<string> = new Set([
  'text', 'reply', 'attachment', 'album', 'sticker', 'poll', 'view_once', 'live_location', 'history',
])

const FRANK_KEY_BYTES = 32
const FRANK_TAG_LENGTH = 44

export interface FrankedEvidence {
  msg_id: string
  from_user: string
  from_device: string
  ts: number
  plaintext: string
  frank: string
  frank_sig: string
}

const tag = (key: Uint8Array, text: string) => bytesToBase64(hmacSha256(key, new TextEncoder().encode(text)))

export function isFranked(env: Pick<Envelope, 'type' | 'ctl'>, ephemeral: boolean): boolean {
  return FRANKED_KINDS.has(env.type) && env.ctl !== true && !ephemeral
}

/**
 * Serialises an envelope for sending. A franked kind gets a fresh key `fk` inside, and the tag
 * over the exact text that is then encrypted.
 */
export function sealForSending(env: Envelope, ephemeral = false): { text: string; frank?: string } {
  if (!isFranked(env, ephemeral)) return { text: JSON.stringify(env) }
  const key = crypto.getRandomValues(new Uint8Array(FRANK_KEY_BYTES))
  const text = JSON.stringify({ ...env, fk: bytesToBase64(key) })
  return { text, frank: tag(key, text) }
}

/** Whether `frank` is the tag of `plaintext` under the Base64 key `fk`; never throws. */
export function verifyFrank(plaintext: string, fk: unknown, frank: unknown): boolean {
  if (typeof fk !== 'string' || typeof frank !== 'string' || frank.length !== FRANK_TAG_LENGTH) {
    return false
  }
  let key: Uint8Array
  try {
    key = base64ToBytes(fk)
  } catch {
    return false
  }
  if (key.length !== FRANK_KEY_BYTES) return false
  const want = tag(key, plaintext)
  let diff = 0
  for (let i = 0; i < FRANK_TAG_LENGTH; i++) diff |= want.charCodeAt(i) ^ frank.charCodeAt(i)
  return diff === 0
}

export interface FrankedDelivery {
  frank?: unknown
  frank_sig?: unknown
  ts?: unknown
}

/** The record a received message keeps as evidence, when the delivery's tag checks out. */
export function frankRecord(
  delivery: FrankedDelivery,
  plaintext: string,
  env: Pick<Envelope, 'fk'>,
): FrankRecord | undefined {
  const { frank, frank_sig: sig, ts } = delivery
  if (typeof frank !== 'string' || typeof sig !== 'string' || typeof ts !== 'number') return undefined
  if (!verifyFrank(plaintext, env.fk, frank)) return undefined
  return { p: plaintext, c: frank, s: sig, ts }
}

export function frankedEvidence(
  msg: Pick<Message, 'id' | 'sender_user' | 'sender_device' | 'frank'>,
): FrankedEvidence | undefined {
  const f = msg.frank
  if (!f || typeof f.p !== 'string' || !f.c || !f.s) return undefined
  return {
    msg_id: msg.id,
    from_user: msg.sender_user,
    from_device: msg.sender_device,
    ts: f.ts,
    plaintext: f.p,
    frank: f.c,
    frank_sig: f.s,
  }
}
