import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { backoffDelay, sleep } from '../app/timing'
import { useUiStore } from '../app/uiStore'
import type { IdentityKeys } from '../security/cryptoObjects'
import { LockedError } from '../security/errors'
import type { ApiClient, AuthLostReason } from './apiClient'
import type { UserSummary } from './apiTypes'
import { getClient } from './client'
import type { SocketState } from './realtimeSocket'

export type AuthStatus = 'booting' | 'signed_out' | 'ready' | 'locked' | 'error'
export type ConnectionState = SocketState

export type { IdentityKeys }

/** A sign-in step: one call of the REST client, whose answer may carry tokens. */
export type SignInFlow<T> = () => Promise<T>

/** What the store needs of the page's client object. */
export interface AuthClient {
  readonly api: Pick<ApiClient, 'deleteAccount' | 'updateMe'>
  user: UserSummary | null
  readonly deviceId: string
  /** The running crypto engine's public identity keys, or null without a running session. */
  identity(): IdentityKeys | null
  /** Restores the stored session: true when one was started, false when there is none. */
  restore(): Promise<boolean>
  signIn<T>(flow: SignInFlow<T>): Promise<T>
  login(email: string, password: string): Promise<void>
  /** Opens the lock with the passcode and restores: false when no session was stored. */
  unlock(passcode: string): Promise<boolean>
  eraseLocked(): Promise<void>
  logout(tellServer?: boolean): Promise<void>
  lockEnabled(): Promise<boolean>
  enableLock(passcode: string): Promise<void>
  disableLock(passcode: string): Promise<void>
  changePasscode(oldPasscode: string, newPasscode: string): Promise<void>
  /** Takes the realtime connection back from another tab. */
  useHere(): void
  on(name: 'state', fn: (state: SocketState) => void): () => void
  on(name: 'authLost', fn: (reason: AuthLostReason) => void): () => void
}

let override: AuthClient | null = null

/** Replaces the client object the store works with (tests); null goes back to the page's. */
export function setSessionClient(next: AuthClient | null): void {
  override = next
}

/** The page's REST client, for the sign-in screens. */
export function sessionApi(): ApiClient {
  return getClient().api
}

/** The client object the stores work with. */
export function currentClient(): AuthClient {
  return override ?? getClient()
}

/** How long the work before a session ends may hold the sign-out up. */
export const SESSION_END_WAIT_MS = 1_500
const endingHooks = new Set<() => Promise<unknown>>()

/** Registers work that needs the session still running, done just before it ends. */
export function beforeSessionEnd(fn: () => Promise<unknown>): () => void {
  endingHooks.add(fn)
  return () => endingHooks.delete(fn)
}

async function runEndingHooks(): Promise<unknown> {
  if (!endingHooks.size) return
  const jobs = [...endingHooks].map((fn) => fn().catch(() => undefined))
  return Promise.race([Promise.allSettled(jobs), sleep(SESSION_END_WAIT_MS)])
}

const NETWORK_CODES = new Set(['network', 'offline', 'timeout', 'disconnected'])

/** A start that failed for lack of network, which a later attempt may get past. */
export function isNetworkFailure(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const code = (error as { code?: unknown }).code
  return typeof code === 'string' && NETWORK_CODES.has(code)
}

function isUserSummary(value: unknown): value is UserSummary {
  if (typeof value !== 'object' || value === null) return false
  const u = value as Record<string, unknown>
  return typeof u.id === 'string' && typeof u.username === 'string' && typeof u.display_name === 'string'
}

function hasAccessToken(answer: unknown): boolean {
  return typeof answer === 'object' && answer !== null && 'access_token' in answer
}

export const useAuthStore = defineStore('auth', () => {
  const status = ref<AuthStatus>('booting')
  const user = ref<UserSummary | null>(null)
  const deviceId = ref('')
  const connection = ref<ConnectionState>('idle')
  const fatal = ref('')
  const signedOutReason = ref<AuthLostReason | ''>('')
  const identity = ref<IdentityKeys>({ curve25519: '', ed25519: '' })
  const online = computed(() => connection.value === 'open')

  const client = currentClient()
  let first: Promise<void> | null = null
  let attempt = 0
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let retrying = false
  let losing = false

  function markReady(): void {
    user.value = client.user
    deviceId.value = client.deviceId
    const keys = client.identity()
    identity.value = { curve25519: keys?.curve25519 ?? '', ed25519: keys?.ed25519 ?? '' }
    status.value = 'ready'
  }

  function signedOutReset(): void {
    user.value = null
    deviceId.value = ''
    status.value = 'signed_out'
    connection.value = 'idle'
  }

  /** Signs out locally; the reset runs even when the wipe fails, which is then reported. */
  async function endSession(run: () => Promise<void>): Promise<void> {
    try {
      await runEndingHooks()
      await run()
    } catch (e) {
      useUiStore().fail(e)
    } finally {
      signedOutReset()
    }
  }

  client.on('state', (state) => {
    connection.value = state
  })
  client.on('authLost', (reason) => {
    // Several refused calls and the server's event may all report one loss.
    if (losing || status.value === 'signed_out') return
    losing = true
    signedOutReason.value = reason
    void endSession(() => client.logout(false)).finally(() => {
      losing = false
    })
  })

  async function start(): Promise<void> {
    try {
      if (await client.restore()) markReady()
      else status.value = 'signed_out'
      fatal.value = ''
    } catch (e) {
      if (e instanceof LockedError) {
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

  async function signIn<T>(flow: SignInFlow<T>): Promise<T> {
    signedOutReason.value = ''
    const answer = await client.signIn(flow)
    if (hasAccessToken(answer)) markReady()
    return answer
  }

  async function login(email: string, password: string): Promise<void> {
    signedOutReason.value = ''
    await client.login(email, password)
    markReady()
  }

  async function unlock(passcode: string): Promise<void> {
    if (await client.unlock(passcode)) markReady()
    else status.value = 'signed_out'
  }

  async function eraseLocked(): Promise<void> {
    await client.eraseLocked()
    signedOutReset()
  }

  function logout(): Promise<void> {
    return endSession(() => client.logout(true))
  }

  async function deleteAccount(password?: string): Promise<void> {
    await client.api.deleteAccount(password)
    await endSession(() => client.logout(false))
  }

  async function updateDisplayName(name: string): Promise<void> {
    const answer = await client.api.updateMe(name)
    const next = typeof answer === 'object' && answer !== null ? (answer as { user?: unknown }).user : undefined
    if (!isUserSummary(next)) return
    user.value = next
    if (client.user) client.user = next
  }

  function useHere(): void {
    client.useHere()
  }

  return {
    status,
    user,
    deviceId,
    connection,
    fatal,
    signedOutReason,
    identity,
    online,
    boot,
    unlock,
    eraseLocked,
    login,
    signIn,
    logout,
    deleteAccount,
    updateDisplayName,
    useHere,
  }
})
