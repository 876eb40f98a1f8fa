import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { i18n } from '../app/i18n'
import { useAvatarsStore } from '../chat/avatarsStore'
import { useUiStore } from '../app/uiStore'
import { isApiError } from '../net/apiError'
import type { JoinRequest, UserSummary } from '../net/apiTypes'
import type { Group, GroupMember, GroupSettings } from './groupRules'
import { useListsStore, type MetaChanges } from './listsStore'
import { peopleClient } from './peopleClient'
import { ELLIPSIS, type ContactRequest } from './people'
import { useVerifyStore } from './verifyStore'

export type { Group, GroupMember }

/** One entry of the address book. */
export interface Contact {
  user_id: string
  username: string
  display_name: string
  alias: string
  blocked: boolean
}

/** A record that the adder's device may share recent history with these users. */
interface HistoryGrant {
  groupId: string
  userIds: string[]
  at: number
}

export const HISTORY_GRANT_MS = 600_000
const NO_JOIN_REQUESTS = new Set([403, 404, 405, 501])
const TRANSIENT = (status: number) => status === 0 || status === 429 || status >= 500

type Json = Record<string, unknown>
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v)
const str = (v: unknown) => (typeof v === 'string' ? v : '')

/** A user summary from an answer, or null when it has no id. */
export function toUser(v: unknown): UserSummary | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id) return null
  return { id: v.id, username: str(v.username), display_name: str(v.display_name) }
}

function toRequest(v: unknown): ContactRequest | null {
  if (!isObject(v) || v.status !== 'pending') return null
  const from = toUser(v.from)
  const id = typeof v.id === 'string' || typeof v.id === 'number' ? String(v.id) : ''
  if (!from || !id) return null
  const r: ContactRequest = { id, status: 'pending', from, note: str(v.note) }
  if (typeof v.source === 'string' && ['search', 'qr', 'link', 'group'].includes(v.source)) r.source = v.source as ContactRequest['source']
  if (typeof v.account_age === 'string' && ['under_week', 'under_month', 'under_year', 'over_year'].includes(v.account_age)) {
    r.account_age = v.account_age as ContactRequest['account_age']
  }
  if (typeof v.mutual_groups === 'number' && Number.isInteger(v.mutual_groups) && v.mutual_groups >= 0) r.mutual_groups = v.mutual_groups
  return r
}

function toMember(v: unknown): GroupMember | null {
  if (!isObject(v)) return null
  const user = toUser(v.user)
  if (!user) return null
  const role = v.role === 'owner' || v.role === 'admin' ? v.role : 'member'
  const m: GroupMember = { user, role, muted_until: typeof v.muted_until === 'string' ? v.muted_until : null }
  if (typeof v.joined_at === 'string') m.joined_at = v.joined_at
  return m
}

function toSettings(v: unknown): GroupSettings | undefined {
  if (!isObject(v)) return undefined
  return { join_approval: v.join_approval === true, mute_all: v.mute_all === true, history_n: typeof v.history_n === 'number' ? v.history_n : 0 }
}

/** A group from an answer, or null when it has no id. */
export function toGroup(v: unknown): Group | null {
  if (!isObject(v) || typeof v.id !== 'string' || !v.id) return null
  const g: Group = { id: v.id, name: str(v.name), members: [] }
  if (typeof v.announcement === 'string') g.announcement = v.announcement
  if (Array.isArray(v.members)) g.members = v.members.map(toMember).filter((m): m is GroupMember => m !== null)
  const settings = toSettings(v.settings)
  if (settings) g.settings = settings
  if (typeof v.joined_at === 'string') g.joined_at = v.joined_at
  return g
}

/** Replaces the synced notes as the source of private names (tests). */
let noteName: ((userId: string) => string) | null = null
/** Hook for encrypted profiles: the person's own profile name, or the empty text. */
let profileName: ((userId: string) => string) | null = null
/** Replaces the synced notes as the place notes are written to (tests). */
let writeNote: ((userId: string, changes: MetaChanges) => unknown) | null = null

export function setNameSources(sources: {
  note?: ((userId: string) => string) | null
  profile?: ((userId: string) => string) | null
  setNote?: ((userId: string, changes: MetaChanges) => unknown) | null
}): void {
  if (sources.note !== undefined) noteName = sources.note
  if (sources.profile !== undefined) profileName = sources.profile
  if (sources.setNote !== undefined) writeNote = sources.setNote
}

export const useContactsStore = defineStore('contacts', () => {
  const contacts = ref<Record<string, Contact>>({})
  const requests = ref<ContactRequest[]>([])
  const users = ref<Record<string, UserSummary>>({})
  const blocked = ref<string[]>([])
  const blockedSource = ref<'local' | 'server'>('local')
  const loading = ref(false)
  const groups = ref<Record<string, Group>>({})
  const joinRequests = ref<Record<string, JoinRequest[]>>({})
  const historyGrants: HistoryGrant[] = []
  /** Ids whose lookup failed for a passing reason: tried again at the next connection. */
  const retryLookups = new Set<string>()
  const lookups = new Map<string, Promise<void>>()
  // answers that arrive after clear() belong to the previous account
  let epoch = 0

  const client = () => peopleClient()
  let avatars: ReturnType<typeof useAvatarsStore> | null = null
  let lists: ReturnType<typeof useListsStore> | null = null
  const noteOf = (userId: string) => (noteName ? noteName(userId) : ((lists ??= useListsStore()).meta(userId)?.note ?? ''))
  const profileOf = (userId: string) => (profileName ? profileName(userId) : ((avatars ??= useAvatarsStore()).nameOf(userId) ?? ''))
  const collator = () => new Intl.Collator(i18n.global.locale.value)

  function shownName(c: Contact): string {
    return noteOf(c.user_id) || c.alias || profileOf(c.user_id) || c.display_name || c.username || ELLIPSIS
  }

  // the last order: a recompute with unchanged names only checks it instead of sorting again
  let lastOrder = new Map<string, number>()
  const sortedRows = computed(() => {
    const cmp = collator()
    const rows = Object.values(contacts.value).map((c) => ({ c, name: shownName(c), at: lastOrder.get(c.user_id) ?? Infinity }))
    rows.sort((a, b) => a.at - b.at)
    let sorted = true
    for (let i = 1; i < rows.length && sorted; i++) sorted = rows[i - 1]!.at !== Infinity && cmp.compare(rows[i - 1]!.name, rows[i]!.name) <= 0
    if (!sorted) rows.sort((a, b) => cmp.compare(a.name, b.name))
    lastOrder = new Map(rows.map((r, i) => [r.c.user_id, i]))
    return rows
  })
  const contactList = computed(() => sortedRows.value.map((r) => r.c))
  /** The address book in shown order with each contact's shown name, computed once per change. */
  const namedContacts = computed(() => sortedRows.value.map((r) => ({ contact: r.c, name: r.name })))
  const pendingCount = computed(() => requests.value.length)
  const groupList = computed(() => {
    const cmp = collator()
    return Object.values(groups.value).sort((a, b) => cmp.compare(a.name, b.name))
  })

  client().contactIds = () => Object.keys(contacts.value)

  function displayName(userId: string): string {
    const me = client().user
    if (me && me.id === userId) return me.display_name || me.username || ELLIPSIS
    const c = contacts.value[userId]
    if (c) return shownName(c)
    const note = noteOf(userId)
    if (note) return note
    const u = users.value[userId]
    if (u) return u.display_name || u.username || ELLIPSIS
    void fetchUser(userId)
    return ELLIPSIS
  }

  const isContact = (userId: string) => userId in contacts.value
  const group = (id: string): Group | undefined => groups.value[id]

  /** Keeps entries with a name; a known name is never replaced by an empty one. */
  function rememberUser(u: UserSummary | null | undefined): void {
    if (!u || (!u.display_name && !u.username)) return
    const known = users.value[u.id]
    users.value[u.id] = known
      ? { id: u.id, username: u.username || known.username, display_name: u.display_name || known.display_name }
      : u
  }

  function fetchUser(userId: string): Promise<void> {
    // signed out there is nobody to ask
    if (!userId || userId in users.value || !client().user) return Promise.resolve()
    const running = lookups.get(userId)
    if (running) return running
    const at = epoch
    const run = (async () => {
      try {
        const u = toUser(await client().api.getUser(userId))
        if (at !== epoch) return
        retryLookups.delete(userId)
        if (u && (u.display_name || u.username)) users.value[userId] = u
        else users.value[userId] = { id: userId, username: '', display_name: userId.slice(0, 8) }
      } catch (err) {
        if (at !== epoch) return
        users.value[userId] = { id: userId, username: '', display_name: userId.slice(0, 8) }
        if (isApiError(err) && TRANSIENT(err.status)) retryLookups.add(userId)
        else retryLookups.delete(userId)
      } finally {
        lookups.delete(userId)
      }
    })()
    lookups.set(userId, run)
    return run
  }

  /** At a new connection: looks up once more the ids whose lookup failed for a passing reason. */
  function onConnected(): Promise<void[]> {
    const ids = [...retryLookups]
    retryLookups.clear()
    for (const id of ids) if (users.value[id]?.username === '') delete users.value[id]
    return Promise.all(ids.map(fetchUser))
  }

  async function writeContacts(): Promise<void> {
    const db = client().db
    if (db) await db.putContacts(Object.values(contacts.value).map((c) => ({ ...c })))
  }

  async function writeBlocked(): Promise<void> {
    await client().db?.setKV('blocked', [...blocked.value])
  }

  async function writeGroups(list: Group[]): Promise<void> {
    await client().db?.setKV('groups', list)
  }

  async function loadLocal(): Promise<void> {
    const db = client().db
    if (!db) return
    const at = epoch
    const [rows, ids, stored] = await Promise.all([db.contacts(), db.getKV<unknown>('blocked'), db.getKV<unknown>('groups')])
    if (at !== epoch) return
    const next: Record<string, Contact> = {}
    for (const r of rows) {
      if (typeof r.user_id !== 'string') continue
      next[r.user_id] = {
        user_id: r.user_id,
        username: str(r.username),
        display_name: str(r.display_name),
        alias: str(r.alias),
        blocked: r.blocked === true,
      }
    }
    contacts.value = next
    blocked.value = Array.isArray(ids) ? ids.filter((x): x is string => typeof x === 'string' && x !== '') : []
    const gs: Record<string, Group> = {}
    if (Array.isArray(stored)) for (const g of stored.map(toGroup)) if (g) gs[g.id] = g
    groups.value = gs
  }

  async function loadContacts(): Promise<void> {
    const at = epoch
    const list = (await client().api.contacts()) ?? []
    if (at !== epoch) return
    const next: Record<string, Contact> = {}
    for (const entry of list) {
      const u = toUser(entry.user)
      if (!u) continue
      next[u.id] = { user_id: u.id, username: u.username, display_name: u.display_name, alias: str(entry.alias), blocked: blocked.value.includes(u.id) }
    }
    contacts.value = next
    await writeContacts()
    await client().syncZone().catch(() => {})
    await checkPendingScans(Object.keys(next))
  }

  async function checkPendingScans(ids: string[]): Promise<void> {
    const verify = useVerifyStore() as unknown as {
      checkPending?: (ids: string[]) => Promise<{ verified: string[]; mismatch: string[] }>
    }
    if (!verify.checkPending) return
    try {
      const { verified, mismatch } = await verify.checkPending(ids)
      const ui = useUiStore()
      const t = i18n.global.t
      for (const id of verified) ui.toast(t('scanQr.verifiedToast', { name: displayName(id) }))
      for (const id of mismatch) ui.toast(t('scanQr.mismatchToast', { name: displayName(id) }))
    } catch {
      // a failed check is tried again at the next load
    }
  }

  async function loadRequests(): Promise<void> {
    const at = epoch
    const list = (await client().api.requests()) ?? []
    if (at !== epoch) return
    requests.value = list.map(toRequest).filter((r): r is ContactRequest => r !== null)
  }

  async function refreshAll(): Promise<void> {
    // signed out there is nothing to refresh
    if (!client().user) return
    loading.value = true
    try {
      await Promise.allSettled([loadContacts(), loadRequests(), loadGroups()])
    } finally {
      loading.value = false
    }
  }

  const search = async (q: string) => ((await client().api.searchUsers(q)) ?? []).map(toUser).filter((u): u is UserSummary => u !== null)

  async function sendRequest(userId: string, note: string, options: { add_code?: string; contact_token?: string; source?: string } = {}) {
    const answer = (await client().api.sendRequest(userId, note, options)) as { accepted?: unknown } | undefined
    const accepted = answer?.accepted === true
    if (accepted) await loadContacts().catch(() => {})
    return { accepted }
  }

  async function accept(requestId: string): Promise<void> {
    await client().api.acceptRequest(requestId)
    requests.value = requests.value.filter((r) => r.id !== requestId)
    await loadContacts()
  }

  async function reject(requestId: string): Promise<void> {
    await client().api.rejectRequest(requestId)
    requests.value = requests.value.filter((r) => r.id !== requestId)
  }

  async function setNote(userId: string, changes: MetaChanges): Promise<void> {
    await (writeNote ? writeNote(userId, changes) : (lists ??= useListsStore()).setMeta(userId, changes))
    const c = contacts.value[userId]
    if (c?.alias) {
      try {
        await setAlias(userId, '')
      } catch {
        // the private note shows first anyway
      }
    }
  }

  async function setAlias(userId: string, alias: string): Promise<void> {
    await client().api.setAlias(userId, alias)
    const c = contacts.value[userId]
    if (!c) return
    contacts.value[userId] = { ...c, alias }
    await writeContacts()
  }

  async function remove(userId: string): Promise<void> {
    await client().api.deleteContact(userId)
    const { [userId]: _gone, ...rest } = contacts.value
    contacts.value = rest
    await writeContacts()
  }

  function markBlocked(): void {
    const set = new Set(blocked.value)
    const next: Record<string, Contact> = {}
    for (const [id, c] of Object.entries(contacts.value)) next[id] = { ...c, blocked: set.has(id) }
    contacts.value = next
  }

  async function block(userId: string): Promise<void> {
    await client().api.block(userId)
    if (!blocked.value.includes(userId)) blocked.value = [...blocked.value, userId]
    markBlocked()
    await writeBlocked()
  }

  async function unblock(userId: string): Promise<void> {
    await client().api.unblock(userId)
    blocked.value = blocked.value.filter((id) => id !== userId)
    markBlocked()
    await writeBlocked()
  }

  async function loadBlocks(): Promise<void> {
    const at = epoch
    const ids = await client().api.blocks()
    if (at !== epoch) return
    if (ids === null) {
      blockedSource.value = 'local'
      return
    }
    blockedSource.value = 'server'
    blocked.value = [...new Set(ids.filter((id) => typeof id === 'string' && id !== ''))]
    markBlocked()
    await writeBlocked()
  }

  // ---- groups ----

  async function loadGroups(): Promise<void> {
    const at = epoch
    const list = (await client().api.groups()) ?? []
    if (at !== epoch) return
    const next: Record<string, Group> = {}
    const stored: Group[] = []
    for (const raw of list) {
      const g = toGroup(raw)
      if (!g) continue
      stored.push(g)
      const previous = groups.value[g.id]
      next[g.id] = { ...g, members: previous?.members ?? [], settings: g.settings ?? previous?.settings }
    }
    groups.value = next
    await writeGroups(stored)
  }

  /** Loads one group whole; the server's error passes unchanged (403 or 404: no longer mine). */
  async function loadGroup(groupId: string): Promise<Group | undefined> {
    const at = epoch
    const g = toGroup(await client().api.group(groupId))
    if (at !== epoch || !g) return undefined
    groups.value[g.id] = g
    for (const m of g.members) rememberUser(m.user)
    return g
  }

  async function createGroup(name: string, memberIds: string[]): Promise<Group> {
    const g = toGroup(await client().api.createGroup(name, memberIds))
    if (!g) throw new Error('bad group response')
    groups.value[g.id] = g
    await loadGroups().catch(() => {})
    if (!groups.value[g.id]) groups.value[g.id] = g
    return g
  }

  function grantHistory(groupId: string, userIds: string[]): void {
    const now = Date.now()
    while (historyGrants.length && now - historyGrants[0]!.at > HISTORY_GRANT_MS) historyGrants.shift()
    historyGrants.push({ groupId, userIds: [...userIds], at: now })
  }

  /** Takes the grant covering these users of the group, once, within its window. */
  function takeHistoryGrant(groupId: string, userIds: string[], now = Date.now()): boolean {
    const i = historyGrants.findIndex(
      (g) => g.groupId === groupId && now - g.at <= HISTORY_GRANT_MS && userIds.every((id) => g.userIds.includes(id)),
    )
    if (i < 0) return false
    historyGrants.splice(i, 1)
    return true
  }

  async function addMembers(groupId: string, userIds: string[]): Promise<string[]> {
    grantHistory(groupId, userIds)
    const { pending } = await client().api.addMembers(groupId, userIds)
    client().forgetGroup(groupId)
    await loadGroup(groupId)
    return pending ?? []
  }

  async function setGroupSettings(groupId: string, settings: GroupSettings): Promise<void> {
    await client().api.groupSettings(groupId, { ...settings })
    await loadGroup(groupId)
  }

  async function muteMember(groupId: string, userId: string, until: string | null): Promise<void> {
    await client().api.muteMember(groupId, userId, until)
    await loadGroup(groupId)
  }

  async function setRole(groupId: string, userId: string, role: 'admin' | 'member'): Promise<void> {
    await client().api.setRole(groupId, userId, role)
    await loadGroup(groupId)
  }

  async function renameGroup(groupId: string, name: string, announcement: string): Promise<void> {
    await client().api.updateGroup(groupId, name, announcement)
    await loadGroup(groupId)
  }

  async function loadJoinRequests(groupId: string): Promise<JoinRequest[]> {
    const at = epoch
    let list: JoinRequest[]
    try {
      list = await client().api.joinRequests(groupId)
    } catch (err) {
      if (!isApiError(err) || !NO_JOIN_REQUESTS.has(err.status)) throw err
      list = []
    }
    if (at !== epoch) return []
    joinRequests.value[groupId] = list
    for (const r of list) rememberUser(r.user)
    return list
  }

  async function decideJoinRequest(groupId: string, requestId: string, approve: boolean): Promise<void> {
    const known = joinRequests.value[groupId]?.find((r) => r.id === requestId)
    if (approve && known) grantHistory(groupId, [known.user_id])
    await client().api.decideJoinRequest(groupId, requestId, approve)
    joinRequests.value[groupId] = (joinRequests.value[groupId] ?? []).filter((r) => r.id !== requestId)
    if (approve) {
      client().forgetGroup(groupId)
      await loadGroup(groupId)
    }
  }

  async function removeMember(groupId: string, userId: string): Promise<void> {
    await client().api.removeMember(groupId, userId)
    client().forgetGroup(groupId)
    await client().discardGroupSession(groupId)
    await loadGroup(groupId)
  }

  async function leave(groupId: string): Promise<void> {
    const me = client().user
    if (!me) return
    await client().api.removeMember(groupId, me.id)
    client().forgetGroup(groupId)
    await client().discardGroupSession(groupId)
    const { [groupId]: _gone, ...rest } = groups.value
    groups.value = rest
    await writeGroups(Object.values(rest))
  }

  function forgetGroupLocally(groupId: string): void {
    const { [groupId]: _gone, ...rest } = groups.value
    groups.value = rest
  }

  function clear(): void {
    epoch++
    contacts.value = {}
    requests.value = []
    users.value = {}
    blocked.value = []
    blockedSource.value = 'local'
    loading.value = false
    groups.value = {}
    joinRequests.value = {}
    historyGrants.length = 0
    retryLookups.clear()
    lookups.clear()
  }

  return {
    contacts,
    requests,
    users,
    blocked,
    blockedSource,
    loading,
    groups,
    joinRequests,
    contactList,
    namedContacts,
    pendingCount,
    groupList,
    displayName,
    isContact,
    group,
    fetchUser,
    rememberUser,
    onConnected,
    loadLocal,
    loadContacts,
    loadRequests,
    refreshAll,
    search,
    sendRequest,
    accept,
    reject,
    setNote,
    setAlias,
    remove,
    block,
    unblock,
    loadBlocks,
    loadGroups,
    loadGroup,
    reloadGroup: loadGroup,
    createGroup,
    addMembers,
    setGroupSettings,
    muteMember,
    setRole,
    renameGroup,
    loadJoinRequests,
    decideJoinRequest,
    removeMember,
    leave,
    forgetGroupLocally,
    takeHistoryGrant,
    clear,
  }
})
