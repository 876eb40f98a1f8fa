import type {
  CryptoStore,
  DeviceKeys,
  InboundGroupSessionRecord,
  OlmSessionRecord,
  OutboundGroupSessionRecord,
} from '../cryptoStore'

/** A crypto store in memory; records are copied in and out as IndexedDB would. */
export class MemoryCryptoStore implements CryptoStore {
  account: string | undefined
  readonly sessions = new Map<string, OlmSessionRecord>()
  readonly inbound = new Map<string, InboundGroupSessionRecord>()
  readonly outbound = new Map<string, OutboundGroupSessionRecord>()
  readonly devices = new Map<string, DeviceKeys>()

  async getAccount() {
    return this.account
  }
  async putAccount(pickle: string) {
    this.account = pickle
  }
  async getOlmSessions(deviceId: string) {
    return [...this.sessions.values()].filter((s) => s.device_id === deviceId).map((s) => structuredClone(s))
  }
  async putOlmSession(record: OlmSessionRecord) {
    this.sessions.set(record.device_id + '\u0000' + record.session_id, structuredClone(record))
  }
  async getInboundGroup(sessionId: string) {
    return structuredClone(this.inbound.get(sessionId))
  }
  async putInboundGroup(record: InboundGroupSessionRecord) {
    this.inbound.set(record.session_id, structuredClone(record))
  }
  async getOutboundGroup(groupId: string) {
    return structuredClone(this.outbound.get(groupId))
  }
  async putOutboundGroup(record: OutboundGroupSessionRecord) {
    this.outbound.set(record.group_id, structuredClone(record))
  }
  async deleteOutboundGroup(groupId: string) {
    this.outbound.delete(groupId)
  }
  async getDeviceKeys(deviceId: string) {
    return structuredClone(this.devices.get(deviceId))
  }
  async putDeviceKeys(record: DeviceKeys) {
    this.devices.set(record.device_id, structuredClone(record))
  }
  async listDeviceKeys(userId: string) {
    return [...this.devices.values()].filter((d) => d.user_id === userId).map((d) => structuredClone(d))
  }
}
