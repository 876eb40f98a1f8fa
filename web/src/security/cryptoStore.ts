/** An Olm session with one peer device; `pickle` is encrypted under the pickle key. */
export interface OlmSessionRecord {
  device_id: string
  session_id: string
  pickle: string
  updated_at: number
}

export interface OutboundGroupSessionRecord {
  group_id: string
  session_id: string
  pickle: string
  created_at: number
  message_count: number
  shared_with: string[]
  member_ids: string[]
}

export interface InboundGroupSessionRecord {
  session_id: string
  group_id: string
  sender_user: string
  sender_device: string
  pickle: string
}

/** The identity this device trusts for a peer device. */
export interface DeviceKeys {
  user_id: string
  device_id: string
  curve25519: string
  ed25519: string
}

/** The crypto engine's only way to storage. */
export interface CryptoStore {
  getAccount(): Promise<string | undefined>
  putAccount(pickle: string): Promise<void>
  getOlmSessions(deviceId: string): Promise<OlmSessionRecord[]>
  putOlmSession(record: OlmSessionRecord): Promise<void>
  /**
   * Takes a session's state after a decryption without writing it yet: reads answer it from
   * now on, and it is written together with the records of the deliveries it decrypted. Stores
   * without it write such states with `putOlmSession`.
   */
  holdOlmSession?(record: OlmSessionRecord): void
  getInboundGroup(sessionId: string): Promise<InboundGroupSessionRecord | undefined>
  putInboundGroup(record: InboundGroupSessionRecord): Promise<void>
  /** As `holdOlmSession`, for a room key taken from a delivery. */
  holdInboundGroup?(record: InboundGroupSessionRecord): void
  getOutboundGroup(groupId: string): Promise<OutboundGroupSessionRecord | undefined>
  putOutboundGroup(record: OutboundGroupSessionRecord): Promise<void>
  deleteOutboundGroup(groupId: string): Promise<void>
  getDeviceKeys(deviceId: string): Promise<DeviceKeys | undefined>
  putDeviceKeys(record: DeviceKeys): Promise<void>
  listDeviceKeys(userId: string): Promise<DeviceKeys[]>
}
