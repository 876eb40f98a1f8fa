import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { API_BASE } from '../app/config'
import { backoffDelay } from '../app/timing'
import { ApiClient } from './apiClient'

export type AuthStatus = 'booting' | 'signed_out' | 'ready' | 'locked' | 'error'
export type ConnectionState = 'idle' | 'connecting' | 'open' | 'closed' | 'replaced'

/** What the store needs of the page's session client. */
export interface SessionClient {
  /** Restores the stored session: true when one was started, false when there is none. */
  restore(): Promise<boolean>
  /** Takes the realtime connection back from another tab. */
  useHere(): void
  /** The page's REST client. */
  readonly api: ApiClient
  /** Runs one sign-in call on fresh local storage and starts the session when it signed in. */
  signIn<T>(flow: () => Promise<T>): Promise<T>
}

// Until the session client registers itself the page has no stored session.
type Registered = Pick<SessionClient, 'restore' | 'useHere'> & Partial<SessionClient>

let client: Registered = { restore: async () => false, useHere() {} }
let ownApi: ApiClient | null = null

/** The REST client of the page's session client, or one of its own until that registers. */
export function sessionApi(): ApiClient {
  if (client.api) return client.api
  ownApi ??= new ApiClient({ base: API_BASE })
  return ownApi
}

export function setSessionClient(next: Registered): void {
  client = next
}

const NETWORK_CODES = new Set(['network', 'offline', 'timeout', 'disconnected'])

/** A start that failed for lack of network, which a later attempt may get past. */
export function isNetworkFailure(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const code = (error as { code?: unknown }).code
  return typeof code === 'string' && NETWORK_CODES.has(code)
}

export const useAuthStore = defineStore('auth', () => {
  const status = ref<AuthStatus>('booting')
  const connection = ref<ConnectionState>('idle')
  const fatal = ref('')
  const signedOutReason = ref<'' | 'expired' | 'revoked'>('')
  const online = computed(() => connection.value === 'open')

  let first: Promise<void> | null = null
  let attempt = 0
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let retrying = false

  async function start(): Promise<void> {
    try {
      status.value = (await client.restore()) ? 'ready' : 'signed_out'
      fatal.value = ''
    } catch (e) {
      if (e instanceof Error && e.name === 'LockedError') {
        status.value = 'locked'
        return
      }
      fatal.value = e instanceof Error ? e.message : String(e)
      status.value = 'error'
      if (isNetworkFailure(e)) scheduleRetry()
    }
  }

  // A start without network is tried again with backoff, and at once when the page comes online;
  // the failure screen stays meanwhile.
  function scheduleRetry(): void {
    if (retryTimer !== null) return
    retryTimer = setTimeout(retryNow, backoffDelay(attempt++))
    window.addEventListener('online', retryNow)
  }

  async function retryNow(): Promise<void> {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
    window.removeEventListener('online', retryNow)
    if (retrying || status.value !== 'error') return
    retrying = true
    try {
      await start()
    } finally {
      retrying = false
    }
  }

  /** Boots the session once per page; every caller shares the first boot. */
  function boot(): Promise<void> {
    first ??= start()
    return first
  }

  function useHere(): void {
    client.useHere()
  }

  /** Runs a sign-in flow; an answer with tokens makes the session ready. Failures pass on. */
  async function signIn<T>(flow: () => Promise<T>): Promise<T> {
    signedOutReason.value = ''
    const answer = client.signIn ? await client.signIn(flow) : await flow()
    const token = (answer as { access_token?: unknown } | null)?.access_token
    if (typeof token === 'string' && token !== '') status.value = 'ready'
    return answer
  }

  return { status, connection, fatal, signedOutReason, online, boot, useHere, signIn }
})
