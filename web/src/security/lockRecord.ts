import { base64ToBytes, bytesToBase64 } from '../app/base64'

import { WrongPasscodeError } from './errors'

export const LOCK_ITERATIONS = 600_000
export const LOCK_KDF = 'PBKDF2-SHA256'

/** The raw data key sealed under a key derived from the passcode. */
export interface LockRecord {
  v: 1
  kdf: typeof LOCK_KDF
  iter: number
  /** Base64 of 16 random bytes. */
  salt: string
  /** Base64 of the 12-byte AES-GCM nonce. */
  iv: string
  /** Base64 of the sealed 32-byte key with its 16-byte tag appended. */
  ct: string
}

const encoder = new TextEncoder()

async function passcodeKey(passcode: string, salt: Uint8Array, iterations: number) {
  const material = await crypto.subtle.importKey(
    'raw',
    encoder.encode(passcode.normalize('NFKC')),
    'PBKDF2',
    false,
    ['deriveKey'],
  )
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt: salt as Uint8Array<ArrayBuffer>, iterations },
    material,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  )
}

export async function sealDataKey(
  raw: Uint8Array,
  passcode: string,
  iterations: number = LOCK_ITERATIONS,
): Promise<LockRecord> {
  if (raw.length !== 32) throw new Error('local key must be 32 bytes')
  const salt = crypto.getRandomValues(new Uint8Array(16))
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const key = await passcodeKey(passcode, salt, iterations)
  const ct = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv },
    key,
    raw as Uint8Array<ArrayBuffer>,
  )
  return {
    v: 1,
    kdf: LOCK_KDF,
    iter: iterations,
    salt: bytesToBase64(salt),
    iv: bytesToBase64(iv),
    ct: bytesToBase64(new Uint8Array(ct)),
  }
}

/** The raw data key in the record; the caller imports it and then zeroes it. */
export async function openLockRecord(record: LockRecord, passcode: string): Promise<Uint8Array> {
  const { v, kdf, iter } = record as { v: unknown; kdf: unknown; iter: unknown }
  const iterOk = typeof iter === 'number' && Number.isSafeInteger(iter) && iter > 0
  if (v !== 1 || kdf !== LOCK_KDF || !iterOk) {
    throw new Error('unsupported lock record')
  }
  const key = await passcodeKey(passcode, base64ToBytes(record.salt), iter)
  try {
    const iv = base64ToBytes(record.iv) as Uint8Array<ArrayBuffer>
    const ct = base64ToBytes(record.ct) as Uint8Array<ArrayBuffer>
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, ct))
  } catch {
    throw new WrongPasscodeError()
  }
}

/** Milliseconds to wait before the next attempt after `failed` wrong passcodes. */
export function lockoutDelay(failed: number): number {
  if (failed < 5) return 0
  return Math.min(300_000, 5_000 * 2 ** (failed - 5))
}
