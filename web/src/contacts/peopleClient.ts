import type { ApiClient } from '../net/apiClient'
import type { UserSummary } from '../net/apiTypes'
import { getClient } from '../net/client'
import type { LocalDb } from '../security/localDb'

/** What the contacts and invite-link stores need of the page's client object. */
export interface PeopleClient {
  readonly api: ApiClient
  user: UserSummary | null
  db: LocalDb | null
  /** The ids the client shares profile and time zone with; the contacts store installs it. */
  contactIds: () => string[]
  forgetGroup(groupId: string): void
  syncZone(force?: boolean): Promise<void>
  /** Drops the group's outbound session so that the next message starts a new one. */
  discardGroupSession(groupId: string): Promise<void>
}

let override: PeopleClient | null = null

/** Replaces the client object of these stores (tests); null goes back to the page's. */
export function setPeopleClient(next: PeopleClient | null): void {
  override = next
}

function pageClient(): PeopleClient {
  const c = getClient()
  return {
    get api() {
      return c.api
    },
    get user() {
      // no client object yet: nobody is signed in
      return c?.user ?? null
    },
    get db() {
      return c?.db ?? null
    },
    get contactIds() {
      return c.contactIds
    },
    set contactIds(fn) {
      c.contactIds = fn
    },
    forgetGroup: (id) => c.forgetGroup(id),
    syncZone: (force) => c.syncZone(force),
    discardGroupSession: async (id) => {
      const engine = c.engine as { discardGroupSession?: (id: string) => Promise<void> } | null
      await engine?.discardGroupSession?.(id)
    },
  }
}

export function peopleClient(): PeopleClient {
  return override ?? pageClient()
}
