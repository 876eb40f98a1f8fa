import type { Message } from '../messaging/records'
import { getClient } from '../net/client'
import type { DeviceKeys } from '../security/cryptoStore'

/** What the chat panels need of the page's client object. */
export interface PanelClient {
  readonly userId: string
  readonly deviceId: string
  /** My Ed25519 identity key, or "" before the engine is up. */
  readonly myKey: string
  userDevices(userId: string): Promise<string[] | undefined>
  report(userId: string, reason: string, evidence: string, franked: unknown[]): Promise<unknown>
  reportGroup(groupId: string, reason: string, evidence: string, franked: unknown[]): Promise<unknown>
  listDeviceKeys(userId: string): Promise<DeviceKeys[]>
  ensureSessions(userIds: string[]): Promise<unknown>
  allMessages(): Promise<Message[]>
}

let override: PanelClient | null = null

/** Replaces the client object of the panels (tests); null goes back to the page's. */
export function setPanelClient(next: PanelClient | null): void {
  override = next
}

type EngineParts = {
  identity?: { ed25519?: string }
  listDeviceKeys?: (userId: string) => Promise<DeviceKeys[]>
  ensureSessions?: (userIds: string[]) => Promise<unknown>
} | null

function pageClient(): PanelClient {
  const c = getClient()
  const engine = () => c.engine as unknown as EngineParts
  const ready = () => {
    const e = engine()
    if (!e?.listDeviceKeys || !e.ensureSessions) throw new Error('not_ready')
    return e as Required<NonNullable<EngineParts>>
  }
  return {
    get userId() {
      return c.user?.id ?? ''
    },
    get deviceId() {
      return c.deviceId
    },
    get myKey() {
      return engine()?.identity?.ed25519 ?? ''
    },
    userDevices: (id) => c.api.userDevices(id),
    report: (id, reason, evidence, franked) => c.api.report(id, reason, evidence, franked),
    reportGroup: (id, reason, evidence, franked) => c.api.reportGroup(id, reason, evidence, franked),
    listDeviceKeys: (id) => ready().listDeviceKeys(id),
    ensureSessions: (ids) => ready().ensureSessions(ids),
    allMessages: async () => ((await c.db?.allMessages()) ?? []) as unknown as Message[],
  }
}

export function panelClient(): PanelClient {
  return override ?? pageClient()
}
