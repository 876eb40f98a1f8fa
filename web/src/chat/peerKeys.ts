import type { DeviceKeys } from '../security/cryptoStore'
import { panelClient } from './panelClient'
import { missingKeys } from './safety'

/**
 * The key records of a peer's current devices (as the server lists them, without mine). Records
 * the engine lacks are claimed first by setting up sessions, then read again.
 */
export async function peerDeviceKeys(userId: string): Promise<{ ids: string[]; records: DeviceKeys[] }> {
  const c = panelClient()
  const ids = ((await c.userDevices(userId)) ?? []).filter((id) => id !== c.deviceId)
  let records = await c.listDeviceKeys(userId)
  if (missingKeys(ids, records, c.deviceId)) {
    await c.ensureSessions([userId])
    records = await c.listDeviceKeys(userId)
  }
  const listed = new Set(ids)
  return { ids, records: records.filter((r) => listed.has(r.device_id)) }
}
