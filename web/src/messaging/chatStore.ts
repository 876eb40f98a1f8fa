import { defineStore } from 'pinia'
import { computed, getCurrentScope, reactive, ref, toRaw, toRef, watch } from 'vue'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { registerBusySources } from '../app/update/reloadGate'
import { useContactsStore } from '../contacts/contactsStore'
import { folderMatches, type MuteMode } from '../contacts/listRules'
import { useListsStore } from '../contacts/listsStore'
import { localAttachmentCopy } from '../me/backup/records'
import { useStoriesStore } from '../me/storiesStore'
import { normaliseAnnouncement } from '../net/normalise'
import { SocketError } from '../net/socketError'
import type { MessageRecord } from '../security/localDb'
import { parsePoll } from './bodies'
import { bySortKey, proxyOf, RecordChanges, SortedRows, type SortRow } from './chatIndex'
import { applyHistory, applyNewMessage, ChatRowFollower, type RowContext } from './chatRows'
import { isSelfChat, parseConvId } from './convId'
import { expiryDelay, ExpiryQueue } from './expiry'
import { useExtrasStore } from './extrasStore'
import { canEdit as editAllowed, canRecall as recallAllowed } from './controlRules'
import { forwardForm } from './forward'
import { useHiddenStore } from './hiddenStore'
import { type MemberRole, mentionsMe as listMentionsMe } from './mentions'
import { notificationText, shouldNotify, showNotification } from './notifications'
import { fetchLinkPreview, linkForSending, type LinkSendDeps, prefetchLink as startPrefetch, PreviewCache } from './media/linkFetch'
import type { LinkPreview } from './linkPreview'
import { reencodeImage } from './media/processing'
import { AttachmentSender, type MessageSink, type SenderState } from './media/sending'
import { inQuietHours } from './quietHours'
import { isMissedCall, isSystemNote, previewCode } from './preview'
import { type CallLogEntry } from './preview'
import { type Conversation, type Message, newConversation } from './records'
import { useSettingsStore } from './settingsStore'
import { parseSpoilerMarkup } from './spoilers'
import { storeClient } from './storeClient'
import { TypingThrottle, TypingTracker } from './typing'
import { unreadTitle, updateFavicon } from './unreadBadge'
import { useV2miscStore } from './v2miscStore'

export interface Announcement {
  id: string
  title?: string
  body: string
}
export type ChatFilter = 'all' | 'unread' | 'mentions' | 'groups'

export type UnreadSink = (count: number) => void

let unreadSink: UnreadSink | null = null

/** Registers where the unread total goes (the tray inside the shell). */
export function setUnreadSink(sink: UnreadSink | null): void {
  unreadSink = sink
}

export function getUnreadSink(): UnreadSink | null {
  return unreadSink
}

export const WRITE_DELAY_MS = 60
export const READ_DELAY_MS = 300
export const EXPIRIES_KV = 'expiries'
export const RECALL_MANY_MS = 120_000

export class WhisperUnsupportedError extends Error {
  readonly code = 'whisper_unsupported'
  constructor() {
    super('whisper_unsupported')
  }
}

const t = (key: string) => i18n.global.t(key)
const pageVisible = () => typeof document === 'undefined' || document.visibilityState === 'visible'
const pageFocused = () => {
  try {
    return document.hasFocus()
  } catch {
    return false
  }
}

/** A stored conversation record with every member in its expected form. */
export function normaliseConversation(r: Record<string, unknown>): Conversation | null {
  if (typeof r.id !== 'string') return null
  let base: Conversation
  try {
    base = newConversation(r.id, 0)
  } catch {
    return null
  }
  const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
  const c: Conversation = {
    ...base,
    title: typeof r.title === 'string' ? r.title : '',
    last_ts: num(r.last_ts, 0),
    unread: Math.max(0, Math.floor(num(r.unread, 0))),
    pinned: r.pinned === true,
    muted: r.muted === true,
    draft: typeof r.draft === 'string' ? r.draft : '',
  }
  if (typeof r.mentions === 'number' && r.mentions > 0) c.mentions = Math.floor(r.mentions)
  if (typeof r.last_msg_id === 'string') c.last_msg_id = r.last_msg_id
  if (typeof r.last_preview === 'string') c.last_preview = r.last_preview
  if (typeof r.ttl === 'number' && r.ttl >= 0) c.ttl = r.ttl
  if (typeof r.ttl_ts === 'number') c.ttl_ts = r.ttl_ts
  if (typeof r.restrict === 'boolean') c.restrict = r.restrict
  if (typeof r.restrict_ts === 'number') c.restrict_ts = r.restrict_ts
  if (r.left === true) c.left = true
  return c
}

/** Inserts after every message not later than it, or replaces the one with its id. */
export function placeMessage(list: Message[], m: Message): void {
  // one pass over the plain array from the end, where new and changed messages mostly are;
  // only the write goes through the reactive list
  const raw = toRaw(list)
  let slot = -1
  for (let i = raw.length - 1; i >= 0; i--) {
    const x = raw[i]!
    if (x.id === m.id) {
      list[i] = m
      return
    }
    if (slot < 0 && x.ts <= m.ts) slot = i + 1
  }
  list.splice(slot < 0 ? 0 : slot, 0, m)
}

const isRecordMessage = (m: MessageRecord) => m as unknown as Message

export const useChatStore = defineStore('chat', () => {
  const conversations = reactive<Record<string, Conversation>>({})
  const messages = reactive<Record<string, Message[]>>({})
  const activeId = ref<string | null>(null)
  const filter = ref<ChatFilter>('all')
  const media = reactive<SenderState>({ attachmentsEnabled: undefined, uploading: {} })
  const attachmentsEnabled = toRef(media, 'attachmentsEnabled')
  const uploading = media.uploading
  const announcements = ref<Announcement[]>([])
  const typing = ref<Record<string, string[]>>({})
  const whisperTo = reactive<Record<string, string[]>>({})
  const onServerIds = ref(new Set<string>())
  const onServer = computed(() => onServerIds.value.size)

  const settings = useSettingsStore()
  const hidden = useHiddenStore()
  const lists = useListsStore()
  const contacts = useContactsStore()

  let readyResolve: () => void = () => {}
  let ready = new Promise<void>((r) => (readyResolve = r))
  const writeTimers = new Map<string, ReturnType<typeof setTimeout>>()
  const pendingWrites = new Map<string, Conversation>()
  const inflight = new Set<Promise<void>>()
  const readTimers = new Map<string, ReturnType<typeof setTimeout>>()
  let searchCache: Map<string, Message> | null = null
  let notificationClick: ((conv: string) => void) | null = null
  let subscribed = false
  let expiries = new ExpiryQueue()
  let expiryTimer: ReturnType<typeof setTimeout> | null = null
  const throttle = new TypingThrottle()
  const tracker = new TypingTracker()
  let typingTimer: ReturnType<typeof setTimeout> | null = null

  const me = () => storeClient().user?.id ?? ''
  const engine = () => storeClient().messenger
  const db = () => storeClient().db

  const uploadApi = {
    createUpload: (size: number, purpose?: string) => storeClient().api.createUpload(size, purpose),
    downloadUrl: (fileId: string) => storeClient().api.downloadUrl(fileId),
  }

  /** The engine's sending entry with the conversation's timer and whisper list. */
  function sink(): MessageSink | null {
    const e = engine()
    if (!e?.sendMessage) return null
    return {
      sendMessage: (conv, type, body) => e.sendMessage!(conv, type, body, undefined, { ttl: ttlOf(conv), whisper: whisperFor(conv) }),
    }
  }

  const sender = new AttachmentSender(
    {
      api: uploadApi,
      engine: sink,
      assertNoWhisper: (conv) => assertNoWhisper(conv),
      // files restored from a backup open from this device's copy first
      localCopy: async (fileId) => {
        const d = db()
        return d ? localAttachmentCopy(d, fileId) : null
      },
    },
    media,
  )

  const toJpeg = async (bytes: Uint8Array, side: number, quality: number) => {
    const out = await reencodeImage(new Blob([bytes as Uint8Array<ArrayBuffer>]), side, quality)
    return out ? { data: out.data, w: out.w, h: out.h } : undefined
  }
  let previews = new PreviewCache()
  const linkDeps: LinkSendDeps = {
    enabled: () => settings.linkPreviews,
    get cache() {
      return previews
    },
    fetchPreview: (url) => fetchLinkPreview(url, { toJpeg }),
    api: uploadApi,
  }

  // ---- derived ----

  function title(id: string): string {
    if (isSelfChat(id, me())) return t('saved.title')
    const c = parseConvId(id)
    if (c.kind === 'u') return contacts.displayName(c.id)
    return contacts.group(c.id)?.name || conversations[id]?.title || '…'
  }

  function folderChat(c: Conversation) {
    const peer = c.kind === 'direct' ? c.id.slice(2) : ''
    return {
      id: c.id,
      kind: c.kind,
      unread: c.unread,
      mentions: c.mentions ?? 0,
      muted: c.muted,
      isContact: peer !== '' && contacts.isContact(peer),
    }
  }

  function inFolder(c: Conversation, folderId: string): boolean {
    const folder = lists.folders[folderId]
    if (!folder || folder.deleted) return true
    if (isSelfChat(c.id, me())) return folder.chats.includes(c.id)
    return folderMatches(folder, folderChat(c))
  }

  // Records change one at a time; the list and the totals follow the changed ones only.
  const changes = new RecordChanges(conversations, getCurrentScope()!)
  const sortChanges = changes.reader()
  const totalChanges = changes.reader()
  const rows = new SortedRows()
  let lastSorted: Conversation[] = []

  function sortRow(raw: Conversation, self: string, only: ChatFilter, hiddenIds: Set<string>): SortRow | null {
    const id = raw.id
    if (hiddenIds.size && hiddenIds.has(id)) return null
    if (only === 'unread' && !(raw.unread > 0)) return null
    if (only === 'mentions' && !((raw.mentions ?? 0) > 0)) return null
    if (only === 'groups' && raw.kind !== 'group') return null
    return { c: proxyOf(raw), rank: id === self ? 0 : raw.pinned ? 1 : 2, ts: raw.last_ts, at: sortChanges.seqOf(id) }
  }

  // A folder's rules read contacts and the folder itself: that view is sorted in full each time.
  function folderSorted(folderId: string, self: string, only: ChatFilter, hiddenIds: Set<string>): SortRow[] {
    const out: SortRow[] = []
    let at = 0
    for (const c of Object.values(conversations)) {
      at++
      const id = toRaw(c).id
      if (hiddenIds.size && hiddenIds.has(id)) continue
      if (!inFolder(c, folderId)) continue
      if (only === 'unread' && !(c.unread > 0)) continue
      if (only === 'mentions' && !((c.mentions ?? 0) > 0)) continue
      if (only === 'groups' && c.kind !== 'group') continue
      out.push({ c, rank: id === self ? 0 : c.pinned ? 1 : 2, ts: c.last_ts, at })
    }
    return out.sort(bySortKey)
  }

  // An unchanged order hands back the same array so the views that follow it do not recompute.
  const sorted = computed(() => {
    const self = 'u:' + me()
    const folderId = lists.activeFolder
    const only = filter.value
    const hiddenList = hidden.state.convs
    const hiddenIds = new Set(hiddenList)
    const changed = sortChanges.take()
    let next: Conversation[]
    if (folderId && lists.folders[folderId] && !lists.folders[folderId]!.deleted) {
      rows.context = null
      next = folderSorted(folderId, self, only, hiddenIds).map((r) => r.c)
    } else {
      const context = [self, only, ...hiddenList].join('\n')
      const raw = toRaw(conversations)
      if (rows.context !== context) {
        const all: SortRow[] = []
        for (const c of Object.values(raw)) {
          const row = sortRow(c, self, only, hiddenIds)
          if (row) all.push(row)
        }
        rows.reset(all, context)
      } else {
        for (const id of changed) {
          const c = raw[id]
          rows.set(id, c ? sortRow(c, self, only, hiddenIds) : null)
        }
      }
      next = rows.records()
    }
    const prev = lastSorted
    let same = prev.length === next.length
    for (let i = 0; same && i < next.length; i++) same = prev[i] === next[i]
    if (same) return prev
    lastSorted = next
    return next
  })

  // Unread chats per folder tab, kept per record: a changed record is counted again alone; the
  // folders' rules, my contacts, hidden chats or my id changing count every record again. Equal
  // counts hand back the same object, so the tabs draw again only when a count changes.
  const folderChanges = changes.reader()
  const folderRules = computed(() => JSON.stringify(lists.folders))
  const contactIds = computed(() => Object.keys(contacts.contacts).join('\n'))
  const inFolders = new Map<string, string[]>()
  const folderSums = new Map<string, number>()
  let folderAll = 0
  let folderCountsFor: string | null = null
  let lastFolderCounts: { all: number; by: Record<string, number> } = { all: 0, by: {} }
  function countFolders(id: string, raw: Conversation | undefined, ids: string[]): void {
    const old = inFolders.get(id)
    if (old) {
      folderAll--
      for (const f of old) folderSums.set(f, folderSums.get(f)! - 1)
      inFolders.delete(id)
    }
    if (!raw || raw.muted || !(raw.unread > 0) || hidden.isHidden(id)) return
    const c = conversations[id]!
    const now = ids.filter((f) => inFolder(c, f))
    inFolders.set(id, now)
    folderAll++
    for (const f of now) folderSums.set(f, folderSums.get(f)! + 1)
  }
  const folderCounts = computed(() => {
    const ids = Object.keys(lists.folders)
    const context = [me(), hidden.state.convs.join('\n'), folderRules.value, contactIds.value].join('\0')
    const changed = folderChanges.take()
    const raw = toRaw(conversations)
    if (folderCountsFor !== context) {
      inFolders.clear()
      folderSums.clear()
      folderAll = 0
      for (const f of ids) folderSums.set(f, 0)
      for (const id of Object.keys(raw)) countFolders(id, raw[id], ids)
      folderCountsFor = context
    } else {
      for (const id of changed) countFolders(id, raw[id], ids)
    }
    const prev = lastFolderCounts
    let same = prev.all === folderAll && ids.length === Object.keys(prev.by).length
    for (let k = 0; same && k < ids.length; k++) same = prev.by[ids[k]!] === folderSums.get(ids[k]!)
    if (!same) lastFolderCounts = { all: folderAll, by: Object.fromEntries(folderSums) }
    return lastFolderCounts
  })

  function folderUnread(folderId: string): number {
    const counts = folderCounts.value
    return counts.by[folderId] ?? counts.all
  }

  // Both totals kept per record; hidden chats count in neither.
  const counted = new Map<string, { unread: number; mentions: number }>()
  let countedFor: string | null = null
  const sums = { unread: 0, mentions: 0 }
  function count(id: string, raw: Conversation | undefined, hiddenIds: Set<string>): void {
    const old = counted.get(id)
    if (old) {
      sums.unread -= old.unread
      sums.mentions -= old.mentions
      counted.delete(id)
    }
    if (!raw || (hiddenIds.size && hiddenIds.has(id))) return
    const now = { unread: raw.muted ? 0 : raw.unread, mentions: raw.mentions ?? 0 }
    counted.set(id, now)
    sums.unread += now.unread
    sums.mentions += now.mentions
  }
  const totals = computed(() => {
    const hiddenList = hidden.state.convs
    const hiddenIds = new Set(hiddenList)
    const changed = totalChanges.take()
    const raw = toRaw(conversations)
    const context = hiddenList.join('\n')
    if (countedFor !== context) {
      counted.clear()
      sums.unread = 0
      sums.mentions = 0
      for (const id of Object.keys(raw)) count(id, raw[id], hiddenIds)
      countedFor = context
    } else {
      for (const id of changed) count(id, raw[id], hiddenIds)
    }
    return { unread: sums.unread, mentions: sums.mentions }
  })
  const totalUnread = computed(() => totals.value.unread)
  const totalMentions = computed(() => totals.value.mentions)

  watch(
    totalUnread,
    (n) => {
      document.title = unreadTitle(n)
      void updateFavicon(n).catch(() => {})
      unreadSink?.(Math.max(0, n))
    },
    { immediate: true },
  )

  // Mute modes synced from my other devices.
  watch(
    () => lists.mutes,
    (mutes) => {
      for (const [id, mode] of Object.entries(mutes)) {
        const c = conversations[id]
        const muted = mode !== 'off'
        if (c && c.muted !== muted) {
          c.muted = muted
          save(c)
        }
      }
    },
    { deep: true },
  )

  // ---- writing conversations ----

  const rowContext: RowContext = {
    me,
    onScreen: (conv) => activeId.value === conv && pageVisible(),
    mentionsMe: (m) => listMentionsMe(m.body.mentions, me(), senderRole(m.conv_id, m.sender_user)),
    title,
  }
  // rows of new messages are committed with them; the store's own writes follow later
  const rowFollower = new ChatRowFollower((id) => {
    const c = toRaw(conversations)[id]
    return c ? toRaw(c) : undefined
  }, rowContext)

  function writeOne(id: string): void {
    const record = pendingWrites.get(id)
    pendingWrites.delete(id)
    const target = db()
    if (!record || !target) return
    const p: Promise<void> = target
      .putConversation({ ...record })
      .catch(() => {})
      .finally(() => inflight.delete(p))
    inflight.add(p)
  }

  /** Writes the conversation 60 ms later; a newer change restarts the wait and replaces the record. */
  function save(c: Conversation): void {
    pendingWrites.set(c.id, { ...toRaw(c) })
    const old = writeTimers.get(c.id)
    if (old !== undefined) clearTimeout(old)
    writeTimers.set(
      c.id,
      setTimeout(() => {
        writeTimers.delete(c.id)
        writeOne(c.id)
      }, WRITE_DELAY_MS),
    )
  }

  async function flushNow(): Promise<void> {
    for (const timer of writeTimers.values()) clearTimeout(timer)
    writeTimers.clear()
    for (const id of [...pendingWrites.keys()]) writeOne(id)
    await Promise.all([...inflight])
  }
  // a reload for a new build writes pending conversation changes first
  registerBusySources({ flushNow })

  function ensure(id: string): Conversation {
    let c = conversations[id]
    if (!c) {
      conversations[id] = newConversation(id)
      c = conversations[id]!
      c.title = title(id)
      save(c)
    }
    return c
  }

  async function ensureConversation(id: string): Promise<Conversation> {
    parseConvId(id)
    return ensure(id)
  }

  // ---- lifecycle ----

  async function mergeStored(): Promise<void> {
    const target = db()
    if (!target) return
    let stored: Record<string, unknown>[] = []
    try {
      stored = await target.conversations()
    } catch {
      stored = []
    }
    for (const r of stored) {
      const c = normaliseConversation(r)
      if (c) conversations[c.id] = { ...conversations[c.id], ...c }
    }
  }

  async function init(): Promise<void> {
    const client = storeClient()
    const target = client.db
    if (!target) throw new Error('no local database')
    target.followRows(rowFollower)
    try {
      expiries = new ExpiryQueue(await target.getKV(EXPIRIES_KV))
    } catch {
      expiries = new ExpiryQueue()
    }
    client.api.announcements().then(
      (list) => (announcements.value = list),
      () => {},
    )
    client.api.attachmentsEnabled().then(
      (on) => (attachmentsEnabled.value = on),
      () => {},
    )
    try {
      const sent = await target.idsByStatus('sent')
      onServerIds.value = new Set(sent.filter((m) => m.sender_user === me()).map((m) => m.id))
    } catch {
      onServerIds.value = new Set()
    }
    await mergeStored()
    // Due messages go once their conversations are known, so no preview keeps their text.
    await runExpiry()
    if (me()) ensure('u:' + me())
    readyResolve()
    void lists.init().catch(() => {})
    void hidden.init().catch(() => {})
    void useExtrasStore().init().catch(() => {})
    void useV2miscStore().init().catch(() => {})
    if (subscribed) return
    subscribed = true
    client.on('message', (m, isNew) => onMessage(m, isNew))
    client.on('readSync', (conv, ids) => void readSync(conv, ids))
    client.on('removed', (conv, list, info) => void onRemoved(conv, list, info))
    client.on('typing', (conv, user, on) => onTyping(conv, user, on))
    client.on('event', (ev) => void onEvent(ev))
    client.on('error', (err) => onError(err))
    window.addEventListener('pagehide', () => void flushNow())
    document.addEventListener('visibilitychange', () => {
      if (!pageVisible()) {
        void flushNow()
        return
      }
      if (activeId.value) {
        markRead(activeId.value)
        void markShown(activeId.value)
      }
    })
  }

  function clear(): void {
    if (expiryTimer !== null) clearTimeout(expiryTimer)
    expiryTimer = null
    expiries = new ExpiryQueue()
    announcements.value = []
    for (const k of Object.keys(uploading)) delete uploading[k]
    attachmentsEnabled.value = undefined
    sender.cache.clear()
    previews = new PreviewCache()
    ready = new Promise<void>((r) => (readyResolve = r))
    for (const timer of writeTimers.values()) clearTimeout(timer)
    writeTimers.clear()
    pendingWrites.clear()
    rowFollower.reset()
    for (const timer of readTimers.values()) clearTimeout(timer)
    readTimers.clear()
    for (const k of Object.keys(conversations)) delete conversations[k]
    for (const k of Object.keys(messages)) delete messages[k]
    for (const k of Object.keys(whisperTo)) delete whisperTo[k]
    activeId.value = null
    filter.value = 'all'
    searchCache = null
    onServerIds.value = new Set()
    typing.value = {}
    hidden.clear()
    lists.clear()
    useStoriesStore().clear()
    useExtrasStore().clear()
  }

  async function reloadFromDb(): Promise<void> {
    await flushNow()
    await mergeStored()
    for (const k of Object.keys(messages)) delete messages[k]
    searchCache = null
    if (activeId.value) await loadMessages(activeId.value)
  }

  // Messages announced while a chat's list is being read: the read may have begun before they
  // were stored, so each is placed into the list read.
  const arriving = new Map<string, Set<Message[]>>()

  async function loadMessages(id: string): Promise<Message[]> {
    const target = db()
    const caught: Message[] = []
    const open = arriving.get(id) ?? new Set<Message[]>()
    open.add(caught)
    arriving.set(id, open)
    try {
      const list = target ? (await target.messagesFor(id)).map(isRecordMessage) : []
      list.sort((a, b) => a.ts - b.ts)
      for (const m of caught) placeMessage(list, m)
      messages[id] = list
    } finally {
      open.delete(caught)
      if (open.size === 0 && arriving.get(id) === open) arriving.delete(id)
    }
    return messages[id]!
  }

  async function open(id: string): Promise<void> {
    parseConvId(id)
    await ready
    ensure(id)
    activeId.value = id
    await loadMessages(id)
    markRead(id)
    await markShown(id)
  }

  function close(): void {
    activeId.value = null
  }

  // ---- message events ----

  function senderRole(conv: string, user: string): MemberRole | null {
    const c = parseConvId(conv)
    if (c.kind !== 'g') return null
    const group = contacts.group(c.id)
    if (!group) return null
    return group.members.find((m) => m.user.id === user)?.role ?? 'member'
  }

  function repliesToMe(m: Message): boolean {
    if (m.type !== 'reply' || m.sender_user === me()) return false
    const ref = m.body.reply_to
    return typeof ref === 'object' && ref !== null && (ref as Record<string, unknown>).sender === me()
  }

  function onMessage(m: Message, isNew: boolean): void {
    if (typeof m !== 'object' || m === null || typeof m.id !== 'string' || typeof m.conv_id !== 'string') return
    if (typeof m.ts !== 'number' || typeof m.body !== 'object' || m.body === null) return
    const conv = m.conv_id
    try {
      parseConvId(conv)
    } catch {
      return
    }
    rowFollower.announced(m)
    const loaded = messages[conv]
    if (loaded) placeMessage(loaded, m)
    for (const caught of arriving.get(conv) ?? []) caught.push(m)
    searchCache?.set(m.id, m)
    if (m.sender_user === me() && !m.local) {
      const ids = new Set(onServerIds.value)
      if (m.status === 'sent') ids.add(m.id)
      else ids.delete(m.id)
      if (ids.size !== onServerIds.value.size) onServerIds.value = ids
    }
    const c = ensure(conv)
    const onScreen = rowContext.onScreen(conv)
    let mentioned = false
    if (isNew) {
      const effect = applyNewMessage(c, m, rowContext)
      mentioned = effect.mentioned
      if (effect.read) markRead(conv)
      save(c)
    } else if (c.last_msg_id === m.id) {
      c.last_preview = previewCode(m, conv)
      save(c)
    } else if (m.ts > c.last_ts) {
      // newer than the stored last: the page closed before the conversation was written
      c.last_msg_id = m.id
      c.last_ts = m.ts
      c.last_preview = previewCode(m, conv)
      save(c)
    }
    if (m.ttl && m.expires_at === undefined && onScreen && loaded && m.status !== 'sending' && m.status !== 'failed') {
      void markShown(conv)
    }
    if (isNew) maybeNotify(m, c, mentioned)
  }

  function muteModeOf(conv: string): MuteMode {
    return lists.muteModeOf(conv) ?? (conversations[conv]?.muted ? 'mentions' : 'off')
  }

  function maybeNotify(m: Message, c: Conversation, mentioned: boolean): void {
    const local = m.local === true && !(m.type === 'call_log' && isMissedCall(m.body))
    const notify = shouldNotify({
      notifyOn: settings.notify,
      isNew: true,
      mine: m.sender_user === me(),
      systemOrLocal: isSystemNote(m) || local,
      quietNow: inQuietHours(settings.quiet, new Date()),
      received: m.status === 'received',
      openVisibleFocused: activeId.value === c.id && pageVisible() && pageFocused(),
      mode: muteModeOf(c.id),
      mentionsMe: mentioned,
      repliesToMe: repliesToMe(m),
    })
    if (!notify) return
    const isHidden = hidden.isHidden(c.id)
    const text = notificationText({
      showSender: settings.notifySender && !isHidden,
      senderName: contacts.displayName(m.sender_user),
      groupTitle: c.kind === 'group' ? title(c.id) : undefined,
      conv: c.id,
      mentionsMe: mentioned,
      t,
    })
    const click = isHidden ? null : () => notificationClick?.(c.id)
    showNotification(text.title, text.body, text.tag, click)
  }

  /** Sets what a click on a message notification does (browsers report clicks; the shell not). */
  function onNotificationClick(handler: (conv: string) => void): void {
    notificationClick = handler
  }

  // ---- reading ----

  function markRead(conv: string): void {
    const old = readTimers.get(conv)
    if (old !== undefined) clearTimeout(old)
    readTimers.set(
      conv,
      setTimeout(() => {
        readTimers.delete(conv)
        void markReadNow(conv)
      }, READ_DELAY_MS),
    )
  }

  /** Through the engine's queue when it runs, so no other change to the message is lost. */
  async function storeStatus(m: Message, status: Message['status']): Promise<void> {
    m.status = status
    const e = engine()
    if (e?.setStatus) return e.setStatus(m, status)
    const target = db()
    // a message deleted meanwhile (expired, removed) is not written back
    if (target && (await target.getMessage(m.id))) await target.putMessage(m as unknown as MessageRecord)
  }

  async function markReadNow(conv: string): Promise<void> {
    if (activeId.value !== conv || !pageVisible()) return
    const list = messages[conv] ?? []
    const receipt: string[] = []
    for (const m of list) {
      if (m.sender_user === me() || m.status !== 'received') continue
      try {
        await storeStatus(m, 'read')
      } catch {
        // shown as read; stored on the next change
      }
      if (!m.local) receipt.push(m.id)
    }
    const c = conversations[conv]
    if (c && (c.unread !== 0 || (c.mentions ?? 0) !== 0)) {
      c.unread = 0
      c.mentions = 0
      save(c)
    }
    if (receipt.length) await engine()?.sendReadReceipt?.(conv, receipt).catch(() => {})
  }

  /** Messages read on another of my devices. */
  async function readSync(conv: string, ids: string[]): Promise<void> {
    const target = db()
    if (!target || typeof conv !== 'string' || !Array.isArray(ids)) return
    let changed = 0
    for (const id of new Set(ids)) {
      const stored = (await target.getMessage(id).catch(() => undefined)) as Message | undefined
      if (!stored || stored.conv_id !== conv || stored.status !== 'received') continue
      const viaEngine = engine()?.setStatus !== undefined
      try {
        await storeStatus(stored, 'read')
      } catch {
        continue
      }
      changed++
      // the engine announces the change itself
      if (!viaEngine) onMessage(stored, false)
    }
    const c = conversations[conv]
    if (c && changed) {
      c.unread = Math.max(0, c.unread - changed)
      if (c.unread === 0) c.mentions = 0
      save(c)
    }
  }

  // ---- other events ----

  /** Drops the cached files of messages that are gone, expired or were opened once. */
  function revokeUrls(list: Message[]): void {
    for (const m of list) {
      const body = m?.body as Record<string, unknown> | undefined
      if (!body) continue
      if (typeof body.file_id === 'string') sender.cache.remove(body.file_id)
      if (Array.isArray(body.items)) {
        for (const item of body.items as unknown[]) {
          const id = (item as { file_id?: unknown } | null)?.file_id
          if (typeof id === 'string') sender.cache.remove(id)
        }
      }
    }
  }

  async function onRemoved(conv: string, list: Message[], info: { chat: boolean }): Promise<void> {
    if (typeof conv !== 'string' || !Array.isArray(list)) return
    revokeUrls(list)
    const ids = new Set(list.map((m) => m.id))
    for (const id of ids) searchCache?.delete(id)
    if ([...ids].some((id) => onServerIds.value.has(id))) {
      onServerIds.value = new Set([...onServerIds.value].filter((id) => !ids.has(id)))
    }
    if (info?.chat === true) {
      if (activeId.value === conv) activeId.value = null
      delete conversations[conv]
      delete messages[conv]
      return
    }
    const loaded = messages[conv]
    if (loaded) messages[conv] = loaded.filter((m) => !ids.has(m.id))
    const c = conversations[conv]
    if (!c) return
    const lower = list.filter(
      (m) => m.sender_user !== me() && m.status === 'received' && !isSystemNote(m),
    ).length
    if (c.last_msg_id !== undefined && ids.has(c.last_msg_id)) await recomputeLast(c)
    if (lower) c.unread = Math.max(0, c.unread - lower)
    save(c)
  }

  async function recomputeLast(c: Conversation): Promise<void> {
    let rest = messages[c.id]
    if (!rest) rest = (await db()?.messagesFor(c.id).catch(() => []) ?? []).map(isRecordMessage)
    const last = rest.reduce<Message | undefined>((a, m) => (!a || m.ts >= a.ts ? m : a), undefined)
    if (last) {
      c.last_msg_id = last.id
      c.last_preview = previewCode(last, c.id)
    } else {
      delete c.last_msg_id
      c.last_preview = ''
    }
  }

  const definiteNo = (err: unknown) => {
    const status = (err as { status?: unknown } | null)?.status
    return status === 403 || status === 404
  }

  async function onEvent(ev: { kind: string; [k: string]: unknown }): Promise<void> {
    switch (ev.kind) {
      case 'contact_request':
        return contacts.loadRequests().catch(() => {})
      case 'contact_added':
      case 'contact_removed':
        return contacts.loadContacts().catch(() => {})
      case 'group_updated': {
        if (typeof ev.group_id !== 'string' || !ev.group_id) return
        const gid = ev.group_id
        let listed = true
        try {
          await contacts.loadGroups()
        } catch {
          listed = false
        }
        const c = conversations['g:' + gid]
        if (!c) return
        if (listed && !contacts.group(gid)) c.left = true
        else {
          try {
            await contacts.reloadGroup(gid)
            c.left = false
          } catch (err) {
            // a failed reload says nothing about membership
            if (definiteNo(err)) c.left = true
          }
        }
        c.title = title(c.id)
        save(c)
        return
      }
      case 'group_join_request':
        if (typeof ev.group_id === 'string') await contacts.loadJoinRequests(ev.group_id).catch(() => {})
        return
      case 'announcement': {
        const a = normaliseAnnouncement(ev)
        if (!a) return
        const rest = announcements.value.filter((x) => x.id !== a.id)
        announcements.value = [...rest, a]
        return
      }
    }
  }

  function onError(err: unknown): void {
    if (!(err instanceof SocketError) || err.code !== 'muted') return
    useUiStore().toast(t('groupAdmin.mutedError'))
    const open = activeId.value
    if (open?.startsWith('g:')) void contacts.reloadGroup(open.slice(2)).catch(() => {})
  }

  // ---- typing ----

  function typingInput(conv: string, text: string): void {
    const on = throttle.input(conv, text, Date.now())
    if (on !== undefined) void engine()?.sendTyping?.(conv, on)?.catch(() => {})
  }

  function recomputeTyping(changed: string): void {
    const now = Date.now()
    const next: Record<string, string[]> = {}
    for (const conv of new Set([...Object.keys(typing.value), ...tracker.conversations(), changed])) {
      const users = tracker.active(conv, now)
      if (users.length) next[conv] = users
    }
    typing.value = next
    if (typingTimer !== null) clearTimeout(typingTimer)
    typingTimer = null
    const at = tracker.nextExpiry(now)
    if (at !== undefined) typingTimer = setTimeout(() => recomputeTyping(''), Math.max(50, at - now + 10))
  }

  function onTyping(conv: string, user: string, on: boolean): void {
    if (typeof conv !== 'string' || typeof user !== 'string' || typeof on !== 'boolean') return
    tracker.set(conv, user, on, Date.now())
    recomputeTyping(conv)
  }

  // ---- timers and expiry ----

  async function saveExpiries(): Promise<void> {
    await db()?.setKV(EXPIRIES_KV, expiries.toJSON()).catch(() => {})
  }

  function armExpiry(): void {
    if (expiryTimer !== null) clearTimeout(expiryTimer)
    expiryTimer = null
    const next = expiries.next()
    if (next === undefined) return
    expiryTimer = setTimeout(() => void runExpiry(), expiryDelay(next, Date.now()))
  }

  async function runExpiry(): Promise<void> {
    const due = expiries.due(Date.now())
    for (const e of due) await deleteExpired(e.id, e.conv)
    if (due.length) await saveExpiries()
    armExpiry()
  }

  /** Deletes on this device only; every device runs its own expiry. */
  async function deleteExpired(id: string, conv: string): Promise<void> {
    const loaded = conv ? messages[conv] : undefined
    const m = loaded?.find((x) => x.id === id)
    if (m) revokeUrls([m])
    await db()?.deleteMessage(id).catch(() => {})
    searchCache?.delete(id)
    if (loaded) messages[conv] = loaded.filter((x) => x.id !== id)
    const c = conversations[conv]
    if (c && c.last_msg_id === id) {
      await recomputeLast(c)
      save(c)
    }
  }

  async function markShown(conv: string): Promise<void> {
    if (activeId.value !== conv || !pageVisible()) return
    const list = messages[conv]
    if (!list) return
    const now = Date.now()
    let added = false
    for (const m of list) {
      if (!m.ttl || m.expires_at !== undefined || m.recalled || m.status === 'sending' || m.status === 'failed') continue
      m.expires_at = now + m.ttl * 1_000
      await db()?.putMessage(m as unknown as MessageRecord).catch(() => {})
      expiries.add({ id: m.id, conv, at: m.expires_at })
      added = true
    }
    if (!added) return
    await saveExpiries()
    armExpiry()
  }

  const ttlOf = (conv: string) => {
    const ttl = conversations[conv]?.ttl
    return ttl ? ttl : undefined
  }

  async function setTimer(conv: string, seconds: number): Promise<void> {
    await engine()?.sendMessage?.(conv, 'timer', { ttl: seconds })
  }

  async function setRestrict(conv: string, on: boolean): Promise<void> {
    await engine()?.sendMessage?.(conv, 'restrict', { on })
  }

  function restricted(conv: string): boolean {
    return conversations[conv]?.restrict === true
  }

  // ---- sending and acting ----

  function whisperFor(conv: string, replied?: Message): string[] | undefined {
    if (!conv.startsWith('g:')) return undefined
    if (replied?.whisper?.length) {
      const list = [...new Set([...replied.whisper, replied.sender_user])].filter((u) => u !== me())
      if (list.length) return list
    }
    const list = whisperTo[conv]
    return list?.length ? list : undefined
  }

  function setWhisper(conv: string, users: string[]): void {
    if (conv.startsWith('g:') && users.length) {
      const list = [...new Set(users)].filter((u) => u !== me())
      if (list.length) {
        whisperTo[conv] = list
        return
      }
    }
    delete whisperTo[conv]
  }

  function assertNoWhisper(conv: string): void {
    if (whisperFor(conv)) throw new WhisperUnsupportedError()
  }

  async function send(
    conv: string,
    text: string,
    replied?: Message,
    mentions?: string[],
    o: { noLink?: boolean } = {},
  ): Promise<void> {
    const e = engine()
    if (!e?.sendText) return
    const trimmed = text.trim()
    if (!trimmed) return
    throttle.sent(conv)
    const parsed = parseSpoilerMarkup(trimmed)
    if (parsed.text.trim()) {
      const link = o.noLink ? undefined : await linkForSending(parsed.text, linkDeps)
      await e.sendText(conv, parsed.text, replied, {
        link,
        mentions,
        ttl: ttlOf(conv),
        entities: parsed.entities,
        whisper: whisperFor(conv, replied),
      })
    }
    setDraft(conv, '')
  }

  /** Starts the preview of the draft's first address while previews are on; gives the preview. */
  function prefetchLink(text: string): Promise<LinkPreview | undefined> {
    return startPrefetch(text, linkDeps)
  }

  const sendFile: AttachmentSender['sendFile'] = (conv, file) => sender.sendFile(conv, file)
  const sendMedia: AttachmentSender['sendMedia'] = (conv, files, original, spoiler) =>
    sender.sendMedia(conv, files, original, spoiler)
  const sendVoice: AttachmentSender['sendVoice'] = (conv, rec, now) => sender.sendVoice(conv, rec, now)
  const sendViewOnce: AttachmentSender['sendViewOnce'] = (conv, file) => sender.sendViewOnce(conv, file)
  const attachment: AttachmentSender['attachment'] = (r) => sender.attachment(r)

  // v2misc's custom stickers go through the same uploads
  const sendCustom: AttachmentSender['sendCustom'] = (conv, sticker) => sender.sendCustom(conv, sticker)

  async function forward(list: Message[], targets: string[]): Promise<number> {
    const e = engine()
    if (!e?.sendMessage) return 0
    const forms = list
      .filter((m) => !restricted(m.conv_id))
      .sort((a, b) => a.ts - b.ts)
      .map(forwardForm)
      .filter((f) => f !== null)
    let n = 0
    for (const target of targets) {
      ensure(target)
      for (const f of forms) {
        await e.sendMessage(target, f.type, f.body, undefined, { fwd: true, ttl: ttlOf(target) })
        n++
      }
    }
    return n
  }

  function saveToSelf(list: Message[]): Promise<number> {
    return forward(list, ['u:' + me()])
  }

  async function sendPoll(conv: string, question: string, options: string[], multi: boolean): Promise<void> {
    assertNoWhisper(conv)
    const e = engine()
    const body: Record<string, unknown> = {
      question: question.trim(),
      options: options.map((o) => o.trim()).filter((o) => o !== ''),
    }
    if (multi) body.multi = true
    const poll = parsePoll(body)
    if (!e?.sendMessage || !poll) throw new Error('bad_poll')
    throttle.sent(conv)
    await e.sendMessage(conv, 'poll', { ...poll }, undefined, { ttl: ttlOf(conv) })
  }

  async function edit(id: string, text: string): Promise<void> {
    const parsed = parseSpoilerMarkup(text.trim())
    await engine()?.edit?.(id, parsed.text, parsed.entities)
  }

  const react = (id: string, emoji: string) => engine()?.react?.(id, emoji) ?? Promise.resolve()
  const retry = (id: string) => engine()?.retry?.(id) ?? Promise.resolve()
  const recall = (id: string) => engine()?.recall?.(id) ?? Promise.resolve()
  const vote = (id: string, choices: unknown) => engine()?.vote?.(id, choices) ?? Promise.resolve()
  const closePoll = (id: string) => engine()?.closePoll?.(id) ?? Promise.resolve()
  const pinMessage = (id: string, on: boolean) => engine()?.pin?.(id, on) ?? Promise.resolve()
  const deleteMessages = (conv: string, ids: string[], forAll: boolean) =>
    engine()?.deleteMessages?.(conv, ids, forAll) ?? Promise.resolve(0)
  const canDeleteForAll = (m: Message, role?: MemberRole) => engine()?.canDeleteForAll?.(m, role) ?? false
  const canRecall = (m: Message) => recallAllowed(m, me(), Date.now())
  const canEdit = (m: Message) => editAllowed(m, me(), Date.now())
  const reactable = (m: Message) => !m.recalled && m.status !== 'sending' && m.status !== 'failed'

  async function recallMany(conv: string, ids?: string[]): Promise<number> {
    const e = engine()
    if (!e?.recallMany) return 0
    const list = messages[conv] ?? ((await db()?.messagesFor(conv)) ?? []).map(isRecordMessage)
    return e.recallMany(conv, list, { withinMs: RECALL_MANY_MS, ids })
  }

  async function markViewed(m: Message): Promise<void> {
    revokeUrls([m])
    await engine()?.markViewed?.(m.id)
  }

  async function clearHistory(conv: string, forBoth: boolean, deleteChat: boolean): Promise<void> {
    const e = engine()
    if (e?.clearHistory) return e.clearHistory(conv, forBoth, deleteChat)
    if (deleteChat) await remove(conv)
  }

  function setDraft(conv: string, text: string): void {
    const c = ensure(conv)
    if (c.draft === text) return
    c.draft = text
    save(c)
  }

  function togglePin(conv: string): void {
    const c = ensure(conv)
    c.pinned = !c.pinned
    save(c)
  }

  function setMuteMode(conv: string, mode: MuteMode): void {
    const c = ensure(conv)
    c.muted = mode !== 'off'
    save(c)
    lists.setMute(conv, mode)
  }

  function toggleMute(conv: string): void {
    setMuteMode(conv, muteModeOf(conv) === 'off' ? 'all' : 'off')
  }

  async function remove(conv: string): Promise<void> {
    if (activeId.value === conv) activeId.value = null
    const list = messages[conv]
    delete conversations[conv]
    delete messages[conv]
    const pending = writeTimers.get(conv)
    if (pending !== undefined) clearTimeout(pending)
    writeTimers.delete(conv)
    pendingWrites.delete(conv)
    if (searchCache) for (const [id, m] of searchCache) if (m.conv_id === conv) searchCache.delete(id)
    if (list) revokeUrls(list)
    const target = db()
    await target?.deleteConversation(conv).catch(() => {})
    await target?.deleteMessagesFor(conv).catch(() => {})
  }

  /** Messages imported as shared history: the newest becomes the preview, none counts unread. */
  function takeHistory(conv: string, stored: readonly MessageRecord[]): void {
    const c = ensure(conv)
    if (applyHistory(c, stored.map(isRecordMessage), rowContext)) save(c)
  }

  async function addCallLog(conv: string, entry: CallLogEntry, user: string, time: number): Promise<void> {
    const target = db()
    if (!target) return
    const id = 'call:' + entry.call_id
    if (await target.getMessage(id)) return
    const status = entry.dir === 'out' ? 'sent' : isMissedCall(entry) ? 'received' : 'read'
    const m: Message = {
      id,
      conv_id: conv,
      sender_user: user,
      sender_device: '',
      type: 'call_log',
      body: { ...entry },
      ts: time,
      status,
      local: true,
    }
    await target.putMessage(m as unknown as MessageRecord, { fresh: true })
    onMessage(m, true)
  }

  async function searchMessages(query: string, limit = 50, includeHidden = false): Promise<Message[]> {
    const q = query.trim().toLowerCase()
    if (!q) return []
    if (!searchCache) {
      const all = ((await db()?.allMessages()) ?? []).map(isRecordMessage)
      searchCache = new Map(all.map((m) => [m.id, m]))
    }
    const found: Message[] = []
    for (const m of searchCache.values()) {
      if (m.recalled || (!includeHidden && hidden.isHidden(m.conv_id))) continue
      const text =
        m.type === 'text' || m.type === 'reply'
          ? m.body.text
          : m.type === 'attachment'
            ? m.body.name
            : undefined
      if (typeof text === 'string' && text.toLowerCase().includes(q)) found.push(m)
    }
    return found.sort((a, b) => b.ts - a.ts).slice(0, limit)
  }

  return {
    conversations,
    messages,
    activeId,
    filter,
    attachmentsEnabled,
    uploading,
    announcements,
    typing,
    whisperTo,
    onServer,
    title,
    sorted,
    folderUnread,
    totalUnread,
    totalMentions,
    init,
    clear,
    reloadFromDb,
    open,
    close,
    loadMessages,
    ensureConversation,
    flushNow,
    onNotificationClick,
    markRead,
    readSync,
    muteModeOf,
    typingInput,
    markShown,
    setTimer,
    setRestrict,
    restricted,
    whisperFor,
    setWhisper,
    assertNoWhisper,
    send,
    prefetchLink,
    sendFile,
    sendMedia,
    sendVoice,
    sendViewOnce,
    attachment,
    sendCustom,
    forward,
    saveToSelf,
    sendPoll,
    edit,
    react,
    retry,
    recall,
    canRecall,
    canEdit,
    vote,
    closePoll,
    pinMessage,
    deleteMessages,
    canDeleteForAll,
    recallMany,
    reactable,
    markViewed,
    clearHistory,
    setDraft,
    togglePin,
    setMuteMode,
    toggleMute,
    remove,
    addCallLog,
    takeHistory,
    searchMessages,
  }
})
