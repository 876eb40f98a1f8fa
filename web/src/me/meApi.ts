import type { ApiClient } from '../net/apiClient'
import { getClient } from '../net/client'

export type MeApi = Pick<
  ApiClient,
  | 'devices'
  | 'revokeDevice'
  | 'totpSetup'
  | 'totpEnable'
  | 'totpDisable'
  | 'totpRecoveryCodes'
  | 'passkeys'
  | 'passkeyRegisterBegin'
  | 'passkeyRegisterFinish'
  | 'renamePasskey'
  | 'deletePasskey'
>

let override: MeApi | null = null

/** Replaces the REST calls of the Me pages (tests); null goes back to the page's client. */
export function setMeApi(next: MeApi | null): void {
  override = next
}

export function meApi(): MeApi {
  return override ?? getClient().api
}

/** Counts this device's stored messages; null when unknown. */
export async function countLocalMessages(): Promise<number | null> {
  try {
    const db = getClient().db
    return db ? await db.countMessages() : null
  } catch {
    return null
  }
}
