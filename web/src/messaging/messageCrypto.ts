import type { DeviceCiphertext, GroupPrep } from '../security/cryptoEngine'

// The shapes the crypto engine answers with; the message engine names them from here.
export type { DeviceCiphertext, GroupPrep, RoomKey } from '../security/cryptoEngine'

/**
 * The crypto engine as the message engine uses it. Jobs may fail with `DecryptError` (decryption)
 * or the REST client's `ApiError` (device lists and key claims).
 */
export interface MessageCrypto {
  /** Ciphertexts for the devices of `userIds` that have or get an Olm session; never this device. */
  encryptForUsers(
    userIds: string[],
    plaintext: string,
    groupId?: string,
    filter?: (deviceId: string) => boolean,
  ): Promise<DeviceCiphertext[]>
  ensureSessions(userIds: string[]): Promise<string[]>
  decryptOlm(senderUserId: string, senderDeviceId: string, ciphertext: string): Promise<string>
  prepareGroup(groupId: string, memberIds: string[]): Promise<GroupPrep>
  markShared(groupId: string, sessionId: string, deviceIds: string[]): Promise<void>
  /** The `MegolmCiphertext` JSON text. */
  encryptGroup(groupId: string, plaintext: string): Promise<string>
  receiveRoomKey(senderUser: string, senderDevice: string, conv: string, body: unknown): Promise<string>
  decryptGroup(
    groupId: string,
    senderUser: string,
    senderDevice: string,
    ciphertext: string,
  ): Promise<{ plaintext: string; sessionId: string }>
  /** Drops cached device lists of the users, or all of them. */
  forgetDevices(userIds?: string[]): void
  refillKeys(): Promise<number>
  /** Set when an incoming pre-key message used up a one-time key. */
  readonly needsRefill: boolean
}

/** The session id a `MegolmCiphertext` text names, or null. */
export function megolmSessionId(ciphertext: unknown): string | null {
  if (typeof ciphertext !== 'string') return null
  try {
    const parsed = JSON.parse(ciphertext) as unknown
    if (typeof parsed !== 'object' || parsed === null) return null
    const id = (parsed as Record<string, unknown>).session_id
    return typeof id === 'string' ? id : null
  } catch {
    return null
  }
}
