import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

import { i18n } from '../app/i18n'
import { type StoreClient, storeClient } from '../messaging/storeClient'
import { clientEvents } from '../net/clientEvents'
import type { MuteMode } from './listRules'
import {
  asDelta,
  chunkDelta,
  cutCodePoints,
  deltaOf,
  emptyState,
  FOLDER_CHATS_MAX,
  FOLDER_EXCLUDES,
  FOLDER_INCLUDES,
  FOLDER_NAME_MAX,
  type ContactNote,
  type Folder,
  folderTombstone,
  isEmptyDelta,
  type ListsDelta,
  type ListsState,
  localTs,
  MEMO_MAX,
  mergeDelta,
  newFolderId,
  NOTE_MAX,
  normaliseTags,
  noteTombstone,
  sortFolders,
} from './listsModel'
import { peopleClient } from './peopleClient'

export type PresenceState = 'recently' | 'week' | 'month' | 'long'
export interface PrivacySettings {
  last_seen: 'contacts' | 'nobody'
  add_code: string
}

export const PRESENCE_EVERY_MS = 300_000
const PRESENCE_STATES = new Set(['recently', 'week', 'month', 'long'])

function readPrivacy(v: unknown): PrivacySettings | null {
  if (typeof v !== 'object' || v === null) return null
  const o = v as Record<string, unknown>
  const lastSeen = o.last_seen === 'nobody' ? 'nobody' : 'contacts'
  const addCode = typeof o.add_code === 'string' && /^[0-9]{4}$/.test(o.add_code) ? o.add_code : ''
  return { last_seen: lastSeen, add_code: addCode }
}

export const LISTS_KV = 'lists'
export const LISTS_PENDING_KV = 'lists_pending'

export type FolderInput = Partial<Omit<Folder, 'ts' | 'deleted'>> & { name: string }
export type MetaChanges = Partial<Pick<ContactNote, 'note' | 'tags' | 'memo'>>

const plain = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

// Synced folders, notes and mutes, sent end to end to my other devices.
export const useListsStore = defineStore('lists', () => {
  // ---- synced lists ----

  /** The three lists, tombstones included. */
  const state = ref<ListsState>(emptyState())
  /** The folder chosen in the chat list, or "" for all chats. */
  const activeFolder = ref('')
  /** Mute mode per conversation, as the chat store reads it. */
  const mutes = ref<Record<string, MuteMode>>({})
  /** Every folder by id, tombstones included. */
  const folders = computed<Record<string, Folder>>({
    get: () => state.value.folders,
    set: (v) => (state.value.folders = v),
  })
  /** Shown folders in their order. */
  const folderList = computed(() => sortFolders(state.value.folders, i18n.global.locale.value))
  const allTags = computed(() => {
    const tags = new Set<string>()
    for (const n of Object.values(state.value.contacts)) if (!n.deleted) for (const t of n.tags) tags.add(t)
    return [...tags].sort((a, b) => a.localeCompare(b, i18n.global.locale.value))
  })

  let pending: ListsState = emptyState()
  let sending: Promise<void> | null = null
  let sendAgain = false
  let subscribed = false

  // The client object of the last init, so each store keeps talking to the one it loaded from.
  let bound: StoreClient | null = null
  const client = () => bound ?? storeClient()
  const engine = () => client().messenger
  const connected = () => client().socket?.connected === true

  function syncMutes(): void {
    const next: Record<string, MuteMode> = {}
    for (const m of Object.values(state.value.mutes)) next[m.conv] = m.mode
    mutes.value = next
  }

  function afterMerge(): void {
    syncMutes()
    const active = state.value.folders[activeFolder.value]
    if (activeFolder.value && (!active || active.deleted)) activeFolder.value = ''
  }

  async function saveState(): Promise<void> {
    await client().db?.setKV(LISTS_KV, plain(state.value)).catch(() => {})
  }

  async function savePending(): Promise<void> {
    await client().db?.setKV(LISTS_PENDING_KV, plain(deltaOf(pending))).catch(() => {})
  }

  async function init(): Promise<void> {
    bound = storeClient()
    const db = client().db
    const next = emptyState()
    mergeDelta(next, asDelta(await db?.getKV(LISTS_KV).catch(() => undefined)))
    const waiting = emptyState()
    mergeDelta(waiting, asDelta(await db?.getKV(LISTS_PENDING_KV).catch(() => undefined)))
    state.value = next
    pending = waiting
    afterMerge()
    if (!subscribed) {
      subscribed = true
      const c = client()
      c.on('lists', (delta) => receive(delta))
      c.on('connected', () => void sendPending())
      c.on('authLost', () => clear())
      c.on('event', (ev) => {
        if (ev.kind === 'devices_changed' && ev.user_id === client().user?.id) void sendSnapshot()
      })
    }
    void sendPending()
    await startPresence()
  }

  function receive(delta: unknown): void {
    if (!mergeDelta(state.value, delta)) return
    afterMerge()
    void saveState()
  }

  function clear(): void {
    state.value = emptyState()
    pending = emptyState()
    activeFolder.value = ''
    mutes.value = {}
    sendAgain = false
    clearPresence()
  }

  /** Puts entries into the state and the pending delta, stores both, then sends. */
  async function change<T extends { ts: number }>(
    list: keyof ListsState,
    entries: T[],
    keyOf: (e: T) => string,
  ): Promise<void> {
    const target = state.value[list] as Record<string, unknown>
    const waiting = pending[list] as Record<string, unknown>
    for (const e of entries) {
      const key = keyOf(e)
      target[key] = e
      waiting[key] = e
    }
    afterMerge()
    await Promise.all([saveState(), savePending()])
    await sendPending()
  }

  /** One send at a time; a change made during a send goes right after it. */
  function sendPending(): Promise<void> {
    if (sending) {
      sendAgain = true
      return sending
    }
    sending = (async () => {
      do {
        sendAgain = false
        await sendOnce()
      } while (sendAgain)
    })().finally(() => (sending = null))
    return sending
  }

  async function sendOnce(): Promise<void> {
    const e = engine()
    if (!e?.syncLists || !connected()) return
    const taken = pending
    if (isEmptyDelta(deltaOf(taken))) return
    pending = emptyState()
    try {
      for (const chunk of chunkDelta(deltaOf(taken))) await e.syncLists(plain(chunk) as Record<string, unknown>)
    } catch {
      // Back into the pending delta, under the changes made meanwhile.
      for (const list of ['folders', 'contacts', 'mutes'] as const) {
        pending[list] = { ...taken[list], ...pending[list] } as never
      }
      sendAgain = false
    }
    await savePending()
  }

  async function sendSnapshot(): Promise<void> {
    const e = engine()
    if (!e?.syncLists || !connected()) return
    try {
      for (const chunk of chunkDelta(deltaOf(state.value))) await e.syncLists(plain(chunk) as Record<string, unknown>)
    } catch {
      // A failed snapshot waits for the next device change.
    }
  }

  // ---- folders ----

  async function saveFolder(input: FolderInput): Promise<Folder> {
    const name = cutCodePoints(input.name.trim(), FOLDER_NAME_MAX).trim()
    if (!name) throw new RangeError('a folder needs a name')
    const id = input.id || newFolderId()
    const shown = folderList.value
    const order =
      typeof input.order === 'number' && Number.isFinite(input.order)
        ? input.order
        : shown.length
          ? Math.max(...shown.map((f) => f.order)) + 1
          : 0
    const convs = (list: string[] | undefined) => [...new Set(list ?? [])].slice(0, FOLDER_CHATS_MAX)
    const folder: Folder = {
      id,
      ts: localTs(Date.now(), state.value.folders[id]),
      name,
      order,
      include: [...new Set(input.include ?? [])].filter((r) => (FOLDER_INCLUDES as readonly string[]).includes(r)),
      exclude: [...new Set(input.exclude ?? [])].filter((r) => (FOLDER_EXCLUDES as readonly string[]).includes(r)),
      chats: convs(input.chats),
      excluded: convs(input.excluded),
    }
    await change('folders', [folder], (f: Folder) => f.id)
    return folder
  }

  async function deleteFolder(id: string): Promise<void> {
    const stored = state.value.folders[id]
    await change('folders', [folderTombstone(id, localTs(Date.now(), stored))], (f: Folder) => f.id)
    if (activeFolder.value === id) activeFolder.value = ''
  }

  /** Answers false when the folder is gone or the list the chat would join is full. */
  async function toggleChatInFolder(folderId: string, conv: string): Promise<boolean> {
    const f = state.value.folders[folderId]
    if (!f || f.deleted) return false
    const inChats = f.chats.includes(conv)
    const chats = inChats ? f.chats.filter((c) => c !== conv) : [...f.chats, conv]
    const excluded = inChats ? [...new Set([...f.excluded, conv])] : f.excluded.filter((c) => c !== conv)
    if (chats.length > FOLDER_CHATS_MAX || excluded.length > FOLDER_CHATS_MAX) return false
    await change('folders', [{ ...f, chats, excluded, ts: localTs(Date.now(), f) }], (e: Folder) => e.id)
    return true
  }

  async function moveFolder(id: string, step: -1 | 1): Promise<void> {
    const shown = folderList.value
    const i = shown.findIndex((f) => f.id === id)
    const a = shown[i]
    const b = shown[i + step]
    if (i < 0 || !a || !b) return
    // Equal orders sort by name, so the moved folder steps past its neighbour's order.
    const same = a.order === b.order
    const now = Date.now()
    const moved = { ...a, order: same ? a.order + step : b.order, ts: localTs(now, a) }
    const other = { ...b, order: same ? b.order : a.order, ts: localTs(now, b) }
    await change('folders', [moved, other], (e: Folder) => e.id)
  }

  // ---- notes ----

  function meta(userId: string): ContactNote | undefined {
    const n = state.value.contacts[userId]
    return n && !n.deleted ? n : undefined
  }

  async function setMeta(userId: string, changes: MetaChanges): Promise<ContactNote> {
    const stored = meta(userId)
    const note: ContactNote = {
      user: userId,
      ts: localTs(Date.now(), state.value.contacts[userId]),
      note: cutCodePoints((changes.note ?? stored?.note ?? '').trim(), NOTE_MAX).trim(),
      tags: normaliseTags(changes.tags ?? stored?.tags ?? []),
      memo: cutCodePoints(changes.memo ?? stored?.memo ?? '', MEMO_MAX),
    }
    await change('contacts', [note], (n: ContactNote) => n.user)
    return note
  }

  async function dropMeta(userId: string): Promise<void> {
    const stored = meta(userId)
    if (!stored) return
    await change('contacts', [noteTombstone(userId, localTs(Date.now(), stored))], (n: ContactNote) => n.user)
  }

  // ---- mutes ----

  function muteModeOf(conv: string): MuteMode | undefined {
    return mutes.value[conv]
  }

  /** The server only learns whether the chat is muted; its failure is ignored. */
  async function setMute(conv: string, mode: MuteMode): Promise<void> {
    const entry = { conv, mode, ts: localTs(Date.now(), state.value.mutes[conv]) }
    const told = client().api.setMute?.(conv, mode !== 'off').catch(() => {})
    await change('mutes', [entry], (m: typeof entry) => m.conv).catch(() => {})
    await told
  }

  // ---- presence and privacy ----

  const presence = ref<Record<string, PresenceState>>({})
  const presenceHidden = ref(false)
  const privacy = ref<PrivacySettings | null>(null)
  let presenceTimer: ReturnType<typeof setInterval> | null = null
  let presenceStarted = false
  // answers that arrive after a clear belong to the previous account
  let epoch = 0

  async function loadPresence(): Promise<void> {
    const at = epoch
    if (!peopleClient().user) return
    try {
      const answer = (await peopleClient().api.presence()) as { presence?: unknown; hidden?: unknown } | undefined
      if (at !== epoch) return
      const next: Record<string, PresenceState> = {}
      const map = answer?.presence
      if (typeof map === 'object' && map !== null) {
        for (const [id, st] of Object.entries(map)) if (PRESENCE_STATES.has(st as string)) next[id] = st as PresenceState
      }
      presence.value = next
      presenceHidden.value = answer?.hidden === true
    } catch {
      // shown again at the next load
    }
  }

  async function loadPrivacy(): Promise<PrivacySettings | null> {
    const at = epoch
    const got = readPrivacy(await peopleClient().api.privacy())
    if (at === epoch && got) privacy.value = got
    return privacy.value
  }

  async function setPrivacy(partial: Partial<PrivacySettings>): Promise<PrivacySettings | null> {
    const at = epoch
    const got = readPrivacy(await peopleClient().api.setPrivacy({ ...partial }))
    if (at !== epoch) return null
    if (got) privacy.value = got
    if (partial.last_seen !== undefined) await loadPresence()
    return privacy.value
  }

  const onPresenceTick = () => void loadPresence()

  async function startPresence(): Promise<void> {
    if (presenceStarted) return
    presenceStarted = true
    clientEvents.addEventListener('connected', onPresenceTick)
    presenceTimer = setInterval(onPresenceTick, PRESENCE_EVERY_MS)
    await loadPresence()
  }

  function clearPresence(): void {
    epoch++
    presence.value = {}
    presenceHidden.value = false
    privacy.value = null
    if (presenceTimer) clearInterval(presenceTimer)
    presenceTimer = null
    clientEvents.removeEventListener('connected', onPresenceTick)
    presenceStarted = false
  }

  return {
    state,
    activeFolder,
    folders,
    folderList,
    allTags,
    mutes,
    init,
    clear,
    receive,
    sendPending,
    sendSnapshot,
    saveFolder,
    deleteFolder,
    toggleChatInFolder,
    moveFolder,
    meta,
    setMeta,
    dropMeta,
    muteModeOf,
    muteMode: muteModeOf,
    setMute,
    presence,
    presenceHidden,
    privacy,
    loadPresence,
    loadPrivacy,
    setPrivacy,
  }
})

export type { ListsDelta }
