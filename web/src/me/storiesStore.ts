import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import { useContactsStore } from '../contacts/contactsStore'
import type { Message } from '../messaging/records'
import { isImageMime, isPlayableMime, safeMediaBlob } from '../messaging/media/mediaTypes'
import { imageThumbnail, type MediaFile, prepareMedia, videoInfo, type VideoInfo } from '../messaging/media/processing'
import { downloadAttachment, uploadAttachment, type UploadApi } from '../messaging/media/transfer'
import { ApiError } from '../net/apiError'
import type { ApiClient } from '../net/apiClient'
import { getClient } from '../net/client'
import { READ_RECEIPTS_KEY, switchOn } from '../net/prefSwitches'
import type { LocalDb } from '../security/localDb'
import {
  type AudienceMode,
  defaultPrefs,
  isUuid,
  MAX_AUDIENCE,
  MAX_CAPTION,
  MAX_STORY_FILE,
  MAX_STORY_TEXT,
  MAX_STORY_VIDEO_MS,
  mergeItem,
  mergeStoredPrefs,
  parsePrefs,
  parseStoredItem,
  parseStoryBody,
  parseStoryId,
  record,
  reportEvidence,
  type StoryBody,
  type StoryItem,
  type StoryPrefs,
  storyGroups,
  storyRef,
} from './storyRules'

export const STORIES_KV = 'stories_v1'
/** Each item is its own sealed value under this prefix, so a change writes one story only. */
export const STORY_ITEM_KV = 'stories_v1/item/'
export const PRUNE_MS = 60_000

export interface StoryEvent {
  type: string
  body: unknown
  from_user: string
  from_device: string
  ts: number
}

export type StoryInput = { kind: 'text'; text: string; bg: number } | { kind: 'media'; file: MediaFile; caption?: string }
export interface AudienceChoice {
  mode?: AudienceMode | 'custom'
  users?: string[]
}

/** The engine calls stories use. */
export interface StoryMessenger {
  sendStoryCtl(
    userIds: string[],
    type: string,
    bodyFor: (user: string) => Record<string, unknown>,
    o?: { gapMs?: number; sleep?: (ms: number) => Promise<void> },
  ): Promise<string[]>
  sendMessage?(conv: string, type: string, body: Record<string, unknown>): Promise<Message>
}

export type StoriesApi = UploadApi & Pick<ApiClient, 'myStories' | 'createStory' | 'storyStatus' | 'deleteStory' | 'reportStory'>

/** What the store needs of the page; tests give their own. */
export interface StoriesDeps {
  user(): { id: string } | null
  db(): Pick<LocalDb, 'getKV' | 'setKV' | 'delKV' | 'kvKeys'> | null
  messenger(): StoryMessenger | null
  api(): StoriesApi
  on(name: 'story' | 'connected', fn: (...args: never[]) => void): () => void
  contactIds(): string[]
  blocked(): string[]
  now(): number
  fetch?: typeof fetch
  sleep?: (ms: number) => Promise<void>
  media?: {
    prepare?: typeof prepareMedia
    thumbnail?: (file: Blob) => Promise<{ thumb: string; w: number; h: number } | undefined>
    video?: (file: Blob) => Promise<VideoInfo>
  }
  createObjectURL?: (blob: Blob) => string
  revokeObjectURL?: (url: string) => void
}

function pageDeps(): StoriesDeps {
  const c = getClient()
  return {
    user: () => c.user,
    db: () => c.db,
    messenger: () => {
      const m = c.messenger as unknown as Partial<StoryMessenger> | null
      return m && typeof m.sendStoryCtl === 'function' ? (m as StoryMessenger) : null
    },
    api: () => c.api,
    on: (name, fn) => c.on(name, fn as never),
    contactIds: () => c.contactIds(),
    blocked: () => useContactsStore().blocked,
    now: () => Date.now(),
  }
}

let override: StoriesDeps | null = null

/** Replaces the page's parts for the stories store (tests); null goes back to the page's. */
export function setStoriesDeps(next: StoriesDeps | null): void {
  override = next
}

const deps = () => override ?? pageDeps()

/** The server's date text as ms; anything else is an error. */
function parseDate(v: unknown): number {
  const t = typeof v === 'string' ? Date.parse(v) : NaN
  if (!Number.isFinite(t)) throw new Error('bad_answer')
  return t
}

const is404 = (err: unknown) => err instanceof ApiError && err.status === 404

/** The type a story's media may be shown as, or null when it does not fit its kind. */
export function storyMediaType(kind: string, mime: string | undefined): string | null {
  const m = (mime ?? '').toLowerCase()
  if (kind === 'image') return isImageMime(m) ? m : null
  if (kind === 'video') return m.startsWith('video/') && isPlayableMime(m) ? m : null
  return null
}

export const useStoriesStore = defineStore('stories', () => {
  const items = ref<StoryItem[]>([])
  const prefs = ref<StoryPrefs>(defaultPrefs())
  const posting = ref(false)
  const now = ref(Date.now())
  const urls = new Map<string, Promise<string>>()
  let timer: ReturnType<typeof setInterval> | null = null
  let subscribed = false
  let unsubscribe: (() => void)[] = []
  // answers that arrive after clear() belong to the previous account
  let epoch = 0
  const meRef = shallowRef<string>('')

  const me = () => deps().user()?.id ?? ''

  const myId = computed(() => meRef.value || me())
  const groups = computed(() => storyGroups(items.value, myId.value, prefs.value.muted, now.value))
  const mine = computed(() =>
    items.value.filter((x) => x.owner === myId.value && x.expires_at > now.value).sort((a, b) => a.ts - b.ts),
  )
  const unseenBy = computed(() => {
    const map: Record<string, boolean> = {}
    for (const g of groups.value) map[g.owner] = g.unseen
    return map
  })
  const hasStories = (user: string) => groups.value.some((g) => g.owner === user)

  /** Writes the named items (or deletes those gone) and, when asked, the prefs. */
  async function persist(w: { ids?: string[]; prefs?: boolean }): Promise<void> {
    const db = deps().db()
    if (!db) return
    const jobs: Promise<void>[] = []
    for (const id of w.ids ?? []) {
      const it = items.value.find((x) => x.story_id === id)
      jobs.push(it ? db.setKV(STORY_ITEM_KV + id, JSON.parse(JSON.stringify(it))) : db.delKV(STORY_ITEM_KV + id))
    }
    if (w.prefs) jobs.push(db.setKV(STORIES_KV, { items: [], prefs: JSON.parse(JSON.stringify(prefs.value)) as StoryPrefs }))
    await Promise.all(jobs.map((j) => j.catch(() => {})))
  }

  function revoke(id: string): void {
    const p = urls.get(id)
    if (!p) return
    urls.delete(id)
    const rv = deps().revokeObjectURL ?? ((u: string) => URL.revokeObjectURL(u))
    p.then(rv, () => {})
  }

  /** Removes the matching items; answers their ids. */
  function dropItems(pred: (x: StoryItem) => boolean): string[] {
    const keep: StoryItem[] = []
    const dropped: string[] = []
    for (const x of items.value) {
      if (pred(x)) {
        dropped.push(x.story_id)
        revoke(x.story_id)
      } else keep.push(x)
    }
    if (dropped.length) items.value = keep
    return dropped
  }

  async function dropAndPersist(pred: (x: StoryItem) => boolean): Promise<boolean> {
    const ids = dropItems(pred)
    if (ids.length) await persist({ ids })
    return ids.length > 0
  }

  async function init(): Promise<void> {
    const d = deps()
    const e = epoch
    meRef.value = me()
    now.value = d.now()
    const db = d.db()
    const [stored, keys] = await Promise.all([
      db?.getKV(STORIES_KV).catch(() => undefined),
      db?.kvKeys(STORY_ITEM_KV).catch(() => [] as string[]),
    ])
    const values = await Promise.all((keys ?? []).map((k) => db!.getKV(k).catch(() => undefined)))
    if (e !== epoch) return
    const main = record(stored)
    // items kept inside the main value by an earlier version move to their own values
    const legacy = main && Array.isArray(main.items) ? main.items : []
    const byId = new Map<string, StoryItem>()
    for (const v of [...legacy, ...values]) {
      const it = parseStoredItem(v, now.value)
      if (it) byId.set(it.story_id, it)
    }
    items.value = [...byId.values()]
    if (main) prefs.value = mergeStoredPrefs(main.prefs)
    const expired = (keys ?? []).map((k) => k.slice(STORY_ITEM_KV.length)).filter((id) => !byId.has(id))
    if (legacy.length || expired.length) {
      await persist({ ids: [...(legacy.length ? byId.keys() : []), ...expired], prefs: legacy.length > 0 })
    }
    if (!subscribed) {
      subscribed = true
      unsubscribe = [
        d.on('story', ((ev: unknown) => void onStory(ev as StoryEvent)) as never),
        d.on('connected', (() => void reconcile()) as never),
      ]
    }
    if (timer === null) timer = setInterval(() => void prune(), PRUNE_MS)
  }

  function clear(): void {
    epoch++
    for (const id of [...urls.keys()]) revoke(id)
    items.value = []
    prefs.value = defaultPrefs()
    posting.value = false
    meRef.value = ''
    if (timer !== null) clearInterval(timer)
    timer = null
    for (const off of unsubscribe) off()
    unsubscribe = []
    subscribed = false
  }

  async function onStory(ev: StoryEvent): Promise<void> {
    try {
      await applyStory(ev)
    } catch {
      // a bad control is dropped without a trace
    }
  }

  async function applyStory(ev: StoryEvent): Promise<void> {
    const self = me()
    if (!ev || typeof ev.from_user !== 'string' || !ev.from_user || !self) return
    const fromMe = ev.from_user === self
    if (!fromMe && deps().blocked().includes(ev.from_user)) return
    const ts = typeof ev.ts === 'number' && Number.isFinite(ev.ts) ? ev.ts : deps().now()
    let changed = false
    let ids: string[] = []
    if (ev.type === 'story') {
      const body = parseStoryBody(ev.body, ts, deps().now())
      if (!body) return
      if (!fromMe) delete body.audience
      const item: StoryItem = { ...body, owner: ev.from_user, ts, seen: false }
      if (fromMe) item.views = {}
      const list = [...items.value]
      changed = mergeItem(list, item)
      if (changed) items.value = list
      ids = [body.story_id]
    } else if (ev.type === 'story_view') {
      const id = parseStoryId(ev.body)
      const it = id ? items.value.find((x) => x.story_id === id) : undefined
      if (!it) return
      if (fromMe) {
        if (it.owner === self || it.seen) return
        it.seen = true
        changed = true
        ids = [it.story_id]
      } else {
        if (it.owner !== self) return
        if (it.audience && !it.audience.includes(ev.from_user)) return
        const views = (it.views ??= {})
        if (views[ev.from_user] !== undefined) return
        views[ev.from_user] = ts
        changed = true
        ids = [it.story_id]
      }
    } else if (ev.type === 'story_delete') {
      const id = parseStoryId(ev.body)
      ids = dropItems((x) => x.story_id === id && x.owner === ev.from_user)
      changed = ids.length > 0
    } else if (ev.type === 'story_prefs') {
      if (!fromMe) return
      const p = parsePrefs(ev.body)
      if (!p || p.ts <= prefs.value.ts) return
      prefs.value = p
      await persist({ prefs: true })
      return
    }
    if (changed) await persist({ ids })
  }

  function audience(choice?: AudienceChoice): string[] {
    const self = me()
    const mode = choice?.mode ?? prefs.value.mode
    let ids = [...new Set(deps().contactIds())].filter((id) => id !== self)
    if (mode === 'custom') {
      const chosen = new Set(choice?.users ?? [])
      ids = ids.filter((id) => chosen.has(id))
    } else if (mode === 'close') {
      const close = new Set(prefs.value.close)
      ids = ids.filter((id) => close.has(id))
    } else if (mode === 'except') {
      const except = new Set(prefs.value.except)
      ids = ids.filter((id) => !except.has(id))
    }
    return ids.slice(0, MAX_AUDIENCE)
  }

  async function mediaBody(file: MediaFile, caption: string | undefined): Promise<{ body: Partial<StoryBody>; fileId: string }> {
    const d = deps()
    if (file.size > MAX_STORY_FILE) throw new Error('too_large')
    const prepared = await (d.media?.prepare ?? prepareMedia)(file, false)
    const type = prepared.mime.toLowerCase()
    const kind = isImageMime(type) ? 'image' : type.startsWith('video/') ? 'video' : null
    if (!kind) throw new Error('bad_media')
    const blob = new Blob([prepared.data as Uint8Array<ArrayBuffer>], { type: prepared.mime })
    let facts: { thumb?: string; w?: number; h?: number; duration_ms?: number } = {}
    if (kind === 'image') facts = (await (d.media?.thumbnail ?? imageThumbnail)(blob).catch(() => undefined)) ?? {}
    else facts = await (d.media?.video ?? videoInfo)(blob).catch(() => ({}))
    if (kind === 'video' && typeof facts.duration_ms === 'number' && facts.duration_ms > MAX_STORY_VIDEO_MS) {
      throw new Error('too_long')
    }
    const ref = await uploadAttachment(
      d.api(),
      { data: prepared.data, name: prepared.name, mime: prepared.mime, kind },
      { fetch: d.fetch, purpose: 'story' },
    )
    const body: Partial<StoryBody> = {
      kind,
      file_id: ref.file_id,
      key: ref.key,
      iv: ref.iv,
      sha256: ref.sha256,
      mime: ref.mime,
      size: ref.size,
    }
    if (typeof facts.w === 'number' && typeof facts.h === 'number') Object.assign(body, { w: facts.w, h: facts.h })
    if (typeof facts.duration_ms === 'number') body.duration_ms = facts.duration_ms
    if (facts.thumb) body.thumb = facts.thumb
    const cap = caption?.trim()
    if (cap) body.caption = cap.slice(0, MAX_CAPTION)
    return { body, fileId: ref.file_id }
  }

  async function post(input: StoryInput, choice?: AudienceChoice): Promise<{ failed: number; total: number }> {
    const d = deps()
    const engine = d.messenger()
    if (!engine) throw new Error('offline')
    const users = audience(choice)
    if (!users.length) throw new Error('no_audience')
    const e = epoch
    posting.value = true
    try {
      let body: Partial<StoryBody>
      const fileIds: string[] = []
      if (input.kind === 'text') {
        const text = input.text.trim()
        if (!text || text.length > MAX_STORY_TEXT) throw new Error('bad_text')
        const bg = Number.isInteger(input.bg) && input.bg >= 0 && input.bg <= 7 ? input.bg : 0
        body = { kind: 'text', text, bg }
      } else {
        const media = await mediaBody(input.file, input.caption)
        body = media.body
        fileIds.push(media.fileId)
      }
      const answer = record(await d.api().createStory(fileIds, users.length))
      const id = answer?.story_id
      if (!isUuid(id)) throw new Error('bad_answer')
      const item: StoryItem = {
        ...(body as StoryBody),
        story_id: id.toLowerCase(),
        expires_at: parseDate(answer!.expires_at),
        ts: parseDate(answer!.created_at),
        owner: me(),
        seen: false,
        audience: users,
        views: {},
      }
      if (e !== epoch) throw new Error('offline')
      const list = [...items.value]
      mergeItem(list, item)
      items.value = list
      await persist({ ids: [item.story_id] })
      const { owner: _o, ts: _t, seen: _s, views: _v, audience: _a, ...shared } = item
      const self = me()
      const failed = await engine.sendStoryCtl([self, ...users], 'story', (u) =>
        u === self ? { ...shared, audience: users } : { ...shared },
      )
      return { failed: failed.filter((u) => u !== self).length, total: users.length }
    } finally {
      if (e === epoch) posting.value = false
    }
  }

  async function reconcile(): Promise<void> {
    const e = epoch
    try {
      const answer = record(await deps().api().myStories())
      if (e !== epoch || !answer || !Array.isArray(answer.stories)) return
      const live = new Set<string>()
      for (const s of answer.stories) {
        const id = record(s)?.story_id
        if (!isUuid(id)) return
        live.add(id.toLowerCase())
      }
      const self = me()
      await dropAndPersist((x) => x.owner === self && !live.has(x.story_id))
    } catch {
      // tried again at the next connection
    }
  }

  async function prune(): Promise<void> {
    now.value = deps().now()
    await dropAndPersist((x) => x.expires_at <= now.value)
  }

  async function removeLocal(id: string): Promise<void> {
    await dropAndPersist((x) => x.story_id === id)
  }

  async function open(item: StoryItem): Promise<{ url?: string } | null> {
    const d = deps()
    const self = me()
    if (item.owner !== self) {
      try {
        await d.api().storyStatus(item.story_id)
      } catch (err) {
        if (is404(err)) {
          await removeLocal(item.story_id)
          return null
        }
      }
    }
    if (item.kind === 'text') return {}
    const type = storyMediaType(item.kind, item.mime)
    if (!type) throw new Error('bad_media')
    let p = urls.get(item.story_id)
    if (!p) {
      const make = d.createObjectURL ?? ((b: Blob) => URL.createObjectURL(b))
      p = downloadAttachment(d.api(), item as Required<Pick<StoryItem, 'file_id' | 'key' | 'iv' | 'sha256'>>, {
        fetch: d.fetch,
      }).then((bytes) => make(safeMediaBlob(bytes, type)))
      urls.set(item.story_id, p)
      p.catch(() => {
        if (urls.get(item.story_id) === p) urls.delete(item.story_id)
      })
    }
    try {
      return { url: await p }
    } catch (err) {
      if (is404(err)) {
        await removeLocal(item.story_id)
        return null
      }
      throw err
    }
  }

  async function markSeen(item: StoryItem): Promise<void> {
    const self = me()
    const cur = items.value.find((x) => x.story_id === item.story_id)
    if (!cur || cur.owner === self || cur.seen) return
    cur.seen = true
    await persist({ ids: [cur.story_id] })
    const to = switchOn(READ_RECEIPTS_KEY) ? [cur.owner, self] : [self]
    await deps()
      .messenger()
      ?.sendStoryCtl(to, 'story_view', () => ({ story_id: cur.story_id }))
      .catch(() => {})
  }

  async function remove(id: string): Promise<void> {
    const d = deps()
    const it = items.value.find((x) => x.story_id === id)
    try {
      await d.api().deleteStory(id)
    } catch (err) {
      if (!is404(err)) throw err
    }
    await removeLocal(id)
    const self = me()
    await d
      .messenger()
      ?.sendStoryCtl([self, ...(it?.audience ?? [])], 'story_delete', () => ({ story_id: id }))
      .catch(() => {})
  }

  async function sendToOwner(item: StoryItem, body: Record<string, unknown>): Promise<void> {
    const engine = deps().messenger()
    if (!engine?.sendMessage) throw new Error('offline')
    await engine.sendMessage('u:' + item.owner, 'text', body)
  }

  async function reply(item: StoryItem, text: string): Promise<void> {
    const t = text.trim()
    if (!t) return
    await sendToOwner(item, { text: t, story: storyRef(item) })
  }

  async function react(item: StoryItem, emoji: string): Promise<void> {
    await sendToOwner(item, { text: emoji, story: storyRef(item, true) })
  }

  async function report(item: StoryItem, reason: string): Promise<void> {
    await deps().api().reportStory(item.owner, item.story_id, reason, reportEvidence(item))
  }

  async function setPrefs(partial: Partial<Omit<StoryPrefs, 'ts'>>): Promise<void> {
    const d = deps()
    const next: StoryPrefs = { ...prefs.value, ...partial, ts: Math.max(d.now(), prefs.value.ts + 1) }
    for (const k of ['close', 'except', 'muted'] as const) next[k] = [...new Set(next[k])].slice(0, MAX_AUDIENCE)
    prefs.value = next
    await persist({ prefs: true })
    const self = me()
    await d
      .messenger()
      ?.sendStoryCtl([self], 'story_prefs', () => ({ ...next }))
      .catch(() => {})
  }

  const isMuted = (user: string) => prefs.value.muted.includes(user)

  async function setMuted(user: string, on: boolean): Promise<void> {
    const rest = prefs.value.muted.filter((u) => u !== user)
    await setPrefs({ muted: on ? [...rest, user] : rest })
  }

  return {
    items,
    prefs,
    posting,
    now,
    myId,
    groups,
    mine,
    unseenBy,
    hasStories,
    init,
    clear,
    onStory,
    audience,
    post,
    remove,
    open,
    markSeen,
    reply,
    react,
    report,
    setPrefs,
    isMuted,
    setMuted,
    prune,
    reconcile,
  }
})
