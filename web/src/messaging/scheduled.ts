import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { DecryptError } from '../security/errors'

/** Kinds that may be scheduled. */
export const SCHEDULED_KINDS: ReadonlySet<string> = new Set(['text', 'reply', 'attachment', 'album', 'poll', 'history'])

/** Binds a scheduled payload to its message, sender and device. */
export const SCHEDULED_AAD_PREFIX = 'quvo-scheduled-v1'

const IV_BYTES = 12
export const SCHED_KEY_BYTES = 32

function aad(msgId: string, user: string, device: string): Uint8Array<ArrayBuffer> {
  return new TextEncoder().encode([SCHEDULED_AAD_PREFIX, msgId, user, device].join('|'))
}

function importKey(raw: Uint8Array<ArrayBuffer>, use: KeyUsage): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', raw, 'AES-GCM', false, [use])
}

/** Seals an envelope text for later delivery; answers the `ScheduledCiphertext` JSON text. */
export async function sealScheduled(
  key: Uint8Array<ArrayBuffer>,
  plaintext: string,
  msgId: string,
  user: string,
  device: string,
): Promise<string> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES))
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: aad(msgId, user, device) },
    await importKey(key, 'encrypt'),
    new TextEncoder().encode(plaintext),
  )
  return JSON.stringify({ iv: bytesToBase64(iv), body: bytesToBase64(new Uint8Array(sealed)) })
}

/** Opens a scheduled payload with its Base64 key; fails with `DecryptError` "bad_format". */
export async function openScheduled(
  keyText: string,
  ciphertext: string,
  msgId: string,
  user: string,
  device: string,
): Promise<string> {
  const fail = () => new DecryptError('bad_format', 'scheduled message does not decrypt')
  let text: string
  try {
    const c = JSON.parse(ciphertext) as Record<string, unknown>
    if (typeof c.iv !== 'string' || typeof c.body !== 'string') throw fail()
    const iv = base64ToBytes(c.iv) as Uint8Array<ArrayBuffer>
    if (iv.length !== IV_BYTES) throw fail()
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv, additionalData: aad(msgId, user, device) },
      await importKey(base64ToBytes(keyText) as Uint8Array<ArrayBuffer>, 'decrypt'),
      base64ToBytes(c.body) as Uint8Array<ArrayBuffer>,
    )
    text = new TextDecoder('utf-8', { fatal: true }).decode(plain)
  } catch {
    throw fail()
  }
  let type: unknown
  try {
    type = (JSON.parse(text) as { type?: unknown }).type
  } catch {
    type = undefined
  }
  if (typeof type !== 'string' || !SCHEDULED_KINDS.has(type)) {
    throw new DecryptError('bad_format', 'type not allowed in a scheduled message')
  }
  return text
}
