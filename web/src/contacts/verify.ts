// Verified identity keys and fingerprints scanned before the person was a contact.
import type { DeviceKeys } from '../security/cryptoStore'

export const VERIFIED_KEYS_KEY = 'verified_keys'
export const PENDING_FP_KEY = 'pending_fp'
/** A scanned fingerprint waits this long for the person to become a contact. */
export const PENDING_FP_MS = 2_592_000_000

export interface VerifiedKey {
  ed25519: string
  how: 'qr' | 'manual'
  at: number
}

export interface PendingFingerprint {
  fp: string
  at: number
}

export type ScanOutcome = 'pending' | 'verified' | 'mismatch'

/** True when the record's key is exactly one of the user's current device keys. */
export function hasVerifiedKey(
  record: Pick<VerifiedKey, 'ed25519'> | undefined | null,
  deviceKeys: readonly Pick<DeviceKeys, 'ed25519'>[],
): boolean {
  if (!record || !record.ed25519) return false
  return deviceKeys.some((k) => k.ed25519 === record.ed25519)
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/** The stored map of verified keys, without malformed entries. */
export function readVerified(value: unknown): Record<string, VerifiedKey> {
  const out: Record<string, VerifiedKey> = {}
  if (!isObject(value)) return out
  for (const [id, v] of Object.entries(value)) {
    if (!isObject(v) || typeof v.ed25519 !== 'string' || !v.ed25519) continue
    out[id] = { ed25519: v.ed25519, how: v.how === 'qr' ? 'qr' : 'manual', at: typeof v.at === 'number' ? v.at : 0 }
  }
  return out
}

/** The stored pending fingerprints, without malformed entries. */
export function readPending(value: unknown): Record<string, PendingFingerprint> {
  const out: Record<string, PendingFingerprint> = {}
  if (!isObject(value)) return out
  for (const [id, v] of Object.entries(value)) {
    if (isObject(v) && typeof v.fp === 'string' && typeof v.at === 'number') out[id] = { fp: v.fp, at: v.at }
  }
  return out
}
