import { base64ToBytes, bytesToBase64 } from '../app/base64'

export type AttachmentErrorCode = 'integrity' | 'bad_body' | 'decrypt_failed' | 'upload_failed' | 'download_failed'

export class AttachmentError extends Error {
  constructor(
    readonly code: AttachmentErrorCode,
    message: string,
  ) {
    super(message)
    this.name = 'AttachmentError'
  }
}

export interface EncryptedBlob {
  ciphertext: Uint8Array
  key: string
  iv: string
  sha256: string
}

function decodeOrNull(text: unknown, length: number): Uint8Array<ArrayBuffer> | null {
  if (typeof text !== 'string') return null
  try {
    const bytes = base64ToBytes(text)
    return bytes.length === length ? (bytes as Uint8Array<ArrayBuffer>) : null
  } catch {
    return null
  }
}

/** Encrypts a file under a new AES-GCM key; `sha256` covers the ciphertext. */
type Bytes = Uint8Array<ArrayBuffer>

export async function encryptBlob(bytes: Uint8Array): Promise<EncryptedBlob> {
  const raw = crypto.getRandomValues(new Uint8Array(32))
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt'])
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes as Bytes))
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', ciphertext))
  const out = { ciphertext, key: bytesToBase64(raw), iv: bytesToBase64(iv), sha256: bytesToBase64(digest) }
  raw.fill(0)
  return out
}

/** Checks the ciphertext's hash, then decrypts it. */
export async function decryptBlob(
  ciphertext: Uint8Array,
  ref: { key: string; iv: string; sha256: string },
): Promise<Uint8Array> {
  const digest = bytesToBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', ciphertext as Bytes)))
  if (digest !== ref.sha256) throw new AttachmentError('integrity', 'attachment hash mismatch')
  const raw = decodeOrNull(ref.key, 32)
  const iv = decodeOrNull(ref.iv, 12)
  if (!raw || !iv) throw new AttachmentError('bad_body', 'bad attachment key')
  try {
    const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt'])
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, ciphertext as Bytes))
  } catch {
    throw new AttachmentError('decrypt_failed', 'attachment could not be decrypted')
  } finally {
    raw.fill(0)
  }
}
