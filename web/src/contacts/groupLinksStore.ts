import { defineStore } from 'pinia'
import { ref } from 'vue'

import type { InviteLink, InviteLinkOptions } from '../net/apiTypes'
import { isGroupLinkToken } from '../net/normalise'
import { useContactsStore } from './contactsStore'
import { peopleClient } from './peopleClient'

type TokenCache = Record<string, { g: string; t: string }>

const CACHE_KEY = 'groupLinkTokens'

function readCache(value: unknown): TokenCache {
  const out: TokenCache = {}
  if (typeof value !== 'object' || value === null) return out
  for (const [id, entry] of Object.entries(value as Record<string, unknown>)) {
    const e = entry as { g?: unknown; t?: unknown } | null
    if (e && typeof e.g === 'string' && typeof e.t === 'string' && isGroupLinkToken(e.t)) out[id] = { g: e.g, t: e.t }
  }
  return out
}

export const useGroupLinksStore = defineStore('groupLinks', () => {
  const links = ref<Record<string, InviteLink[]>>({})
  let cache: TokenCache | null = null
  let cacheUser = ''
  // answers that arrive after clear() belong to the previous account
  let epoch = 0

  const client = () => peopleClient()

  /** The token cache of the signed-in user, read again when the user changes. */
  async function tokens(): Promise<TokenCache> {
    const user = client().user?.id ?? ''
    if (cache && cacheUser === user) return cache
    const at = epoch
    const stored = readCache(await client().db?.getKV(CACHE_KEY))
    if (at !== epoch) return {}
    cache = stored
    cacheUser = user
    return cache
  }

  async function saveTokens(): Promise<void> {
    if (cache) await client().db?.setKV(CACHE_KEY, cache)
  }

  async function load(groupId: string): Promise<InviteLink[]> {
    const at = epoch
    const listed = await client().api.groupLinks(groupId)
    const cached = await tokens()
    if (at !== epoch) return []
    const ids = new Set(listed.map((l) => l.id))
    let changed = false
    for (const [id, entry] of Object.entries(cached)) {
      if (entry.g === groupId && !ids.has(id)) {
        delete cached[id]
        changed = true
      }
    }
    const list = listed.map((l) => (cached[l.id] && !l.token ? { ...l, token: cached[l.id]!.t } : l))
    links.value[groupId] = list
    if (changed) await saveTokens()
    return list
  }

  async function remember(groupId: string, link: InviteLink, dropId?: string): Promise<void> {
    const cached = await tokens()
    if (dropId) delete cached[dropId]
    if (link.token) cached[link.id] = { g: groupId, t: link.token }
    await saveTokens()
  }

  async function create(groupId: string, options: InviteLinkOptions): Promise<InviteLink> {
    const at = epoch
    const link = await client().api.createGroupLink(groupId, options)
    if (at !== epoch) return link
    await remember(groupId, link)
    links.value[groupId] = [link, ...(links.value[groupId] ?? []).filter((l) => l.id !== link.id)]
    return link
  }

  async function reset(groupId: string, linkId: string): Promise<InviteLink> {
    const at = epoch
    const link = await client().api.resetGroupLink(groupId, linkId)
    if (at !== epoch) return link
    await remember(groupId, link, linkId)
    links.value[groupId] = [link, ...(links.value[groupId] ?? []).filter((l) => l.id !== linkId && l.id !== link.id)]
    return link
  }

  async function revoke(groupId: string, linkId: string): Promise<void> {
    await client().api.revokeGroupLink(groupId, linkId)
    const cached = await tokens()
    if (cached[linkId]) {
      delete cached[linkId]
      await saveTokens()
    }
    links.value[groupId] = (links.value[groupId] ?? []).filter((l) => l.id !== linkId)
  }

  async function join(token: string): Promise<{ status: 'joined'; groupId: string } | { status: 'pending' }> {
    const answer = (await client().api.joinGroupLink(token)) as { status?: unknown; group_id?: unknown } | undefined
    const groupId = typeof answer?.group_id === 'string' ? answer.group_id : ''
    if (answer?.status !== 'joined' || !groupId) return { status: 'pending' }
    const contacts = useContactsStore()
    client().forgetGroup(groupId)
    await contacts.loadGroups()
    await contacts.loadGroup(groupId)
    return { status: 'joined', groupId }
  }

  async function transfer(groupId: string, userId: string): Promise<void> {
    await client().api.transferGroup(groupId, userId)
    await useContactsStore().loadGroup(groupId)
  }

  async function dissolve(groupId: string): Promise<void> {
    await client().api.dissolveGroup(groupId)
    client().forgetGroup(groupId)
    await client().discardGroupSession(groupId)
    const { [groupId]: _gone, ...rest } = links.value
    links.value = rest
    await useContactsStore().loadGroups()
  }

  function clear(): void {
    epoch++
    links.value = {}
    cache = null
    cacheUser = ''
  }

  return { links, load, create, reset, revoke, join, transfer, dissolve, clear }
})
