import type { ApiClient } from '../net/apiClient'
import type { UserSummary } from '../net/apiTypes'
import { getClient } from '../net/client'
import type { ClientEventMap, ClientEventName } from '../net/sessionClient'
import type { SessionMessenger } from '../net/sessionParts'
import type { LocalDb } from '../security/localDb'

/** What the messaging stores need of the page's client object. */
export interface StoreClient {
  readonly api: Pick<ApiClient, 'announcements' | 'attachmentsEnabled' | 'createUpload' | 'downloadUrl'> &
    Partial<Pick<ApiClient, 'setMute' | 'scheduleCreate' | 'scheduledList' | 'scheduleUpdate' | 'scheduleCancel'>>
  user: UserSummary | null
  db: LocalDb | null
  messenger: SessionMessenger | null
  readonly socket: { readonly connected: boolean } | null
  on<K extends ClientEventName>(name: K, fn: (...args: ClientEventMap[K]) => void): () => void
  setReadReceipts(on: boolean): void
  setTyping(on: boolean): void
  checkZone(force?: boolean): void
}

let override: StoreClient | null = null

/** Replaces the client object of the messaging stores (tests); null goes back to the page's. */
export function setStoreClient(next: StoreClient | null): void {
  override = next
}

/** A client signed in as `user` that reaches no server, for screens drawn without one. */
export function offlineStoreClient(user: Partial<UserSummary> & { id: string }): StoreClient {
  return {
    user,
    db: null,
    messenger: null,
    socket: null,
    api: {},
    on: () => () => {},
    setReadReceipts() {},
    setTyping() {},
    checkZone() {},
  } as unknown as StoreClient
}

export function storeClient(): StoreClient {
  return override ?? getClient()
}
