// Safety numbers: one per pair of identity keys, the same on both sides.
import { sha256 } from '../net/sha256'
import { SAFETY_NUMBER_LABEL } from '../security/labels'
import type { DeviceKeys } from '../security/cryptoStore'

/** Twelve groups of five digits over the sorted pair of Ed25519 key texts. */
export function safetyNumber(mine: string, theirs: string, label = SAFETY_NUMBER_LABEL): string {
  const [a, b] = mine < theirs ? [mine, theirs] : [theirs, mine]
  return safetyDigits(sha256(new TextEncoder().encode([label, a, b].join('|'))))
}

/** The twelve groups of a digest: bytes 2i and 2i+1 big-endian, modulo 100,000. */
export function safetyDigits(digest: Uint8Array): string {
  const groups: string[] = []
  for (let i = 0; i < 12; i++) {
    const n = ((digest[2 * i]! << 8) | digest[2 * i + 1]!) % 100_000
    groups.push(String(n).padStart(5, '0'))
  }
  return groups.join(' ')
}

export interface SafetyRow extends DeviceKeys {
  number: string
}

/** The peer's listed devices (without mine) that have key records, each with its number. */
export function safetyRows(
  deviceIds: readonly string[],
  records: readonly DeviceKeys[],
  myDeviceId: string,
  myKey: string,
): SafetyRow[] {
  const ids = new Set(deviceIds.filter((id) => id !== myDeviceId))
  return records
    .filter((r) => ids.has(r.device_id) && r.ed25519)
    .map((r) => ({ ...r, number: safetyNumber(myKey, r.ed25519) }))
}

/**
 * Whether a listed device (not mine) lacks a usable record: none at all, or one pinned from a
 * first message that has no Ed25519 key yet.
 */
export function missingKeys(deviceIds: readonly string[], records: readonly DeviceKeys[], myDeviceId: string): boolean {
  const have = new Set(records.filter((r) => r.ed25519).map((r) => r.device_id))
  return deviceIds.some((id) => id !== myDeviceId && !have.has(id))
}
