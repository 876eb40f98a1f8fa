import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import type { ApiClient } from '../net/apiClient'
import { ApiError } from '../net/apiError'
import type { UserSummary } from '../net/apiTypes'
import { useAuthStore } from '../net/authStore'
import { getClient } from '../net/client'
import { useAvatarsStore } from './avatarsStore'

/** Account lifetimes the server accepts, in days. */
export const ACCOUNT_TTL_DAYS = [30, 90, 180, 365] as const

export interface ContactLink {
  token: string
  url?: string
  [key: string]: unknown
}

export interface SecuritySummary {
  account_ttl_days?: number
  [key: string]: unknown
}

type ProfileApi = Pick<
  ApiClient,
  | 'me'
  | 'updateProfile'
  | 'contactLink'
  | 'resetContactLink'
  | 'security'
  | 'setTwoStepPassword'
  | 'removeTwoStepPassword'
  | 'setAccountTtl'
>

/** What the store needs of the page's client object. */
export interface ProfileClient {
  readonly api: ProfileApi
  user: UserSummary | null
}

let override: ProfileClient | null = null

/** Replaces the client object the store works with (tests); null goes back to the page's. */
export function setProfileClient(next: ProfileClient | null): void {
  override = next
}

function client(): ProfileClient {
  return override ?? getClient()
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The user of a `/v1/me` answer; an answer without a usable one is refused before anything changes. */
function readUser(answer: unknown): { user: UserSummary; nextChangeAt: number } {
  const user = isRecord(answer) ? answer.user : undefined
  if (!isRecord(user) || typeof user.id !== 'string' || !user.id || typeof user.display_name !== 'string') {
    throw new ApiError(200, 'bad_response', 'malformed account answer')
  }
  const next = isRecord(answer) ? answer.username_next_change_at : undefined
  return {
    user: { ...user, id: user.id, display_name: user.display_name, username: typeof user.username === 'string' ? user.username : '' },
    nextChangeAt: typeof next === 'number' && Number.isFinite(next) ? next : 0,
  }
}

function readRecord<T>(answer: unknown, what: string): T {
  if (!isRecord(answer)) throw new ApiError(200, 'bad_response', `malformed ${what}`)
  return answer as T
}

export const useProfileStore = defineStore('profile', () => {
  const usernameNextChangeAt = ref(0)
  const link = ref<ContactLink | null>(null)
  const security = ref<SecuritySummary | null>(null)

  function apply(answer: unknown): void {
    const { user, nextChangeAt } = readUser(answer)
    useAuthStore().user = user
    const c = client()
    if (c.user && c.user.id === user.id) c.user = { ...c.user, ...user }
    usernameNextChangeAt.value = nextChangeAt
  }

  async function loadMe(): Promise<void> {
    apply(await client().api.me())
  }

  async function saveName(name: string): Promise<void> {
    apply(await client().api.updateProfile({ display_name: name }))
    const saved = useAuthStore().user?.display_name ?? name
    await useAvatarsStore()
      .setName(saved)
      .catch(() => {})
  }

  async function saveUsername(name: string): Promise<void> {
    apply(await client().api.updateProfile({ username: name }))
    link.value = null
  }

  async function loadLink(): Promise<ContactLink> {
    link.value = readRecord<ContactLink>(await client().api.contactLink(), 'contact link')
    return link.value
  }

  async function resetLink(): Promise<ContactLink> {
    link.value = readRecord<ContactLink>(await client().api.resetContactLink(), 'contact link')
    return link.value
  }

  async function loadSecurity(): Promise<SecuritySummary> {
    security.value = readRecord<SecuritySummary>(await client().api.security(), 'security summary')
    return security.value
  }

  async function setPassword(next: string, hint: string, current: string): Promise<SecuritySummary> {
    await client().api.setTwoStepPassword({
      new_password: next,
      hint: hint || undefined,
      current_password: current || undefined,
    })
    return loadSecurity()
  }

  async function removePassword(current: string): Promise<SecuritySummary> {
    await client().api.removeTwoStepPassword(current)
    return loadSecurity()
  }

  async function setTtl(days: number): Promise<void> {
    await client().api.setAccountTtl(days)
    if (security.value) security.value = { ...security.value, account_ttl_days: days }
  }

  function clear(): void {
    usernameNextChangeAt.value = 0
    link.value = null
    security.value = null
  }

  watch(
    () => useAuthStore().status,
    (status) => {
      if (status === 'signed_out') clear()
    },
  )

  return {
    usernameNextChangeAt,
    link,
    security,
    loadMe,
    saveName,
    saveUsername,
    loadLink,
    resetLink,
    loadSecurity,
    setPassword,
    removePassword,
    setTtl,
    clear,
  }
})
