import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import type { UserSummary } from '../net/apiTypes'
import { useAuthStore } from '../net/authStore'
import { getClient } from '../net/client'
import { sniffImageType } from '../ui/avatar'

export const OWN_RETRY_MS = 90_000

/** What the store needs of the profile manager. */
export interface AvatarProfiles {
  load(): Promise<void>
  profile(userId: string): { name?: string } | undefined
  avatar(userId: string): Promise<Uint8Array | null>
  ensureMine(name: string, force?: boolean): Promise<'ok' | 'locked'>
  update(change: { name?: string; avatar?: Uint8Array | null }): Promise<void>
  refresh(userId: string): Promise<void>
  forget(userId: string): Promise<void>
  knownUsers(): string[]
}

/** What the store needs of the page's client object. */
export interface AvatarsClient {
  readonly profiles: AvatarProfiles | null
  readonly user: UserSummary | null
  readonly socket: { readonly connected: boolean } | null
  on(name: 'avatar', fn: (userId: string) => void): () => void
  on(name: 'connected', fn: () => void): () => void
  on(name: 'event', fn: (event: { kind: string; users?: unknown }) => void): () => void
}

export interface AvatarsEnv {
  client: () => AvatarsClient
  createUrl: (blob: Blob) => string
  revokeUrl: (url: string) => void
}

const pageEnv: AvatarsEnv = {
  client: () => getClient() as unknown as AvatarsClient,
  createUrl: (blob) => URL.createObjectURL(blob),
  revokeUrl: (url) => URL.revokeObjectURL(url),
}
let env = pageEnv

/** Replaces the client and address functions the store uses (tests); null goes back to the page's. */
export function setAvatarsEnv(next: Partial<AvatarsEnv> | null): void {
  env = next ? { ...pageEnv, ...next } : pageEnv
}

function ownName(user: UserSummary | null): string {
  return user?.display_name || user?.username || ''
}

export const useAvatarsStore = defineStore('avatars', () => {
  const urls = ref<Record<string, string>>({})
  const names = ref<Record<string, string>>({})

  let subscribed = false
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let refreshedAll = false
  /** A name whose publication failed, tried again at the next connection. */
  let pendingName: string | null = null
  /** The latest load started per user; an older one that finishes later changes nothing. */
  const loads = new Map<string, number>()
  let loadSeq = 0

  function urlOf(id: string): string | undefined {
    return id ? urls.value[id] : undefined
  }

  function nameOf(id: string): string | undefined {
    return id ? names.value[id] : undefined
  }

  function setUrl(id: string, url: string | undefined): void {
    const previous = urls.value[id]
    if (url) urls.value[id] = url
    else delete urls.value[id]
    if (previous && previous !== url) env.revokeUrl(previous)
  }

  async function loadUser(id: string): Promise<void> {
    const profiles = env.client().profiles
    if (!profiles || !id) return
    const seq = ++loadSeq
    loads.set(id, seq)
    const name = profiles.profile(id)?.name
    if (typeof name === 'string' && name) names.value[id] = name
    else delete names.value[id]
    let bytes: Uint8Array | null = null
    try {
      bytes = await profiles.avatar(id)
    } catch {
      bytes = null
    }
    if (loads.get(id) !== seq) return
    loads.delete(id)
    if (!bytes || bytes.length === 0) {
      setUrl(id, undefined)
      return
    }
    const copy = new Uint8Array(bytes)
    setUrl(id, env.createUrl(new Blob([copy.buffer], { type: sniffImageType(copy) })))
  }

  async function keepPublished(): Promise<void> {
    const client = env.client()
    const profiles = client.profiles
    if (!profiles) return
    const name = ownName(client.user)
    try {
      const answer = await profiles.ensureMine(name, false)
      if (answer === 'locked' && retryTimer === null) {
        // Once only: the forced call republishes under a new key, without the picture.
        retryTimer = setTimeout(() => {
          retryTimer = null
          const now = env.client().profiles
          if (now) now.ensureMine(ownName(env.client().user), true).catch(() => {})
        }, OWN_RETRY_MS)
      }
    } catch {
      // published again at the next connection
    }
    if (!refreshedAll) {
      refreshedAll = true
      for (const id of profiles.knownUsers()) profiles.refresh(id).catch(() => {})
    }
    if (pendingName !== null) await setName(pendingName).catch(() => {})
  }

  async function init(): Promise<void> {
    const client = env.client()
    if (!subscribed) {
      subscribed = true
      client.on('avatar', (id) => void loadUser(id))
      client.on('connected', () => void keepPublished())
      client.on('event', (event) => {
        if (event.kind !== 'contact_removed' || !Array.isArray(event.users)) return
        const me = env.client().user?.id
        const profiles = env.client().profiles
        for (const id of event.users) {
          if (typeof id === 'string' && id !== me) profiles?.forget(id).catch(() => {})
        }
      })
    }
    const profiles = client.profiles
    if (!profiles) return
    if (client.socket?.connected) void keepPublished()
    await profiles.load()
    const me = client.user?.id
    const ids = new Set<string>(me ? [me] : [])
    for (const id of profiles.knownUsers()) if (profiles.profile(id)) ids.add(id)
    await Promise.all([...ids].filter((id) => !urls.value[id]).map(loadUser))
  }

  async function setAvatar(bytes: Uint8Array | null): Promise<void> {
    const client = env.client()
    if (!client.profiles || !client.user) throw new Error('not signed in')
    await client.profiles.update({ name: ownName(client.user), avatar: bytes })
  }

  async function setName(name: string): Promise<void> {
    const profiles = env.client().profiles
    if (!profiles) {
      pendingName = name
      return
    }
    try {
      await profiles.update({ name })
      if (pendingName === name) pendingName = null
    } catch (err) {
      pendingName = name
      throw err
    }
  }

  function refresh(id: string): void {
    env
      .client()
      .profiles?.refresh(id)
      .catch(() => {})
  }

  function clear(): void {
    for (const url of Object.values(urls.value)) env.revokeUrl(url)
    urls.value = {}
    names.value = {}
    loads.clear()
    refreshedAll = false
    pendingName = null
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
  }

  // Sign-out and a lost session both end in signed_out: nothing of the old account stays.
  watch(
    () => useAuthStore().status,
    (status) => {
      if (status === 'signed_out') clear()
    },
  )

  return { urls, names, init, urlOf, nameOf, loadUser, setAvatar, setName, refresh, clear }
})
