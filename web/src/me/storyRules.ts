// Records of stories and the rules they are checked by on receipt, plus the viewer's pure helpers.
import { base64ToBytes } from '../app/base64'

export const STORY_TTL_MS = 86_400_000
export const STORY_CLOCK_SLACK_MS = 300_000
export const MAX_STORY_TEXT = 700
export const MAX_CAPTION = 200
export const MAX_THUMB_CHARS = 200_000
export const MAX_AUDIENCE = 5_000
export const MAX_REF_PREVIEW = 120
export const MAX_REF_THUMB = 12_000
export const MAX_EVIDENCE_CHARS = 60_000
export const MAX_REPLY = 2_000
export const MAX_STORY_FILE = 52_428_800
export const MAX_STORY_VIDEO_MS = 61_000
export const TAP_MS = 250

export const STORY_COLOURS = ['#1F3A5F', '#5B2A86', '#0F766E', '#B45309', '#9F1239', '#334155', '#166534', '#1E40AF'] as const
export const STORY_REACTIONS = ['❤️', '😂', '😮', '😢', '👏', '🔥'] as const

export type StoryKind = 'text' | 'image' | 'video'
export type AudienceMode = 'contacts' | 'close' | 'except'

export interface StoryBody {
  story_id: string
  kind: StoryKind
  expires_at: number
  text?: string
  bg?: number
  file_id?: string
  key?: string
  iv?: string
  sha256?: string
  mime?: string
  size?: number
  w?: number
  h?: number
  duration_ms?: number
  thumb?: string
  caption?: string
  audience?: string[]
}

export interface StoryItem extends StoryBody {
  owner: string
  ts: number
  seen: boolean
  views?: Record<string, number>
}

export interface StoryPrefs {
  mode: AudienceMode
  close: string[]
  except: string[]
  muted: string[]
  ts: number
}

export interface StoryRef {
  id: string
  owner: string
  kind: StoryKind
  preview?: string
  thumb?: string
  reaction?: true
}

export interface StoryGroup {
  owner: string
  items: StoryItem[]
  unseen: boolean
  latest: number
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/
const B64 = /^[A-Za-z0-9+/]*={0,2}$/
const KINDS: readonly string[] = ['text', 'image', 'video']
const MODES: readonly string[] = ['contacts', 'close', 'except']

export const isUuid = (v: unknown): v is string => typeof v === 'string' && UUID.test(v)
export const isFileId = (v: unknown): v is string => typeof v === 'string' && FILE_ID.test(v)
const isKind = (v: unknown): v is StoryKind => typeof v === 'string' && KINDS.includes(v)
const nonNegative = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0
const isBlank = (s: string) => s.trim() === ''

export function record(v: unknown): Record<string, unknown> | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null
}

/** Standard Base64 that decodes to exactly `n` bytes. */
export function isBase64Of(v: unknown, n: number): v is string {
  if (typeof v !== 'string' || v.length % 4 !== 0 || !B64.test(v)) return false
  try {
    return base64ToBytes(v).length === n
  } catch {
    return false
  }
}

/** A JPEG data address built here from checked Base64, or "". */
export function thumbUrl(thumb: unknown, max = MAX_THUMB_CHARS): string {
  if (typeof thumb !== 'string' || !thumb || thumb.length > max || thumb.length % 4 !== 0 || !B64.test(thumb)) return ''
  return 'data:image/jpeg;base64,' + thumb
}

/** Up to `max` UUIDs without duplicates, or null when the value is no such list. */
export function uuidList(v: unknown, max = MAX_AUDIENCE): string[] | null {
  if (!Array.isArray(v) || v.length > max || !v.every(isUuid)) return null
  return [...new Set(v as string[])]
}

export const colourOf = (bg: unknown): string => STORY_COLOURS[typeof bg === 'number' ? bg : 0] ?? STORY_COLOURS[0]

/**
 * A received story body as kept, or null when it must be dropped: bad identity, kind, expiry,
 * text or file facts drop it; other members are left out when they fail.
 */
export function parseStoryBody(v: unknown, envelopeTs: number, now: number): StoryBody | null {
  const b = record(v)
  if (!b || !isUuid(b.story_id) || !isKind(b.kind)) return null
  if (typeof b.expires_at !== 'number' || !Number.isFinite(b.expires_at)) return null
  const expires = Math.min(b.expires_at, envelopeTs + STORY_TTL_MS + STORY_CLOCK_SLACK_MS)
  if (!(expires > now)) return null
  const out: StoryBody = { story_id: b.story_id.toLowerCase(), kind: b.kind, expires_at: expires }
  if (b.kind === 'text') {
    if (typeof b.text !== 'string' || isBlank(b.text) || b.text.length > MAX_STORY_TEXT) return null
    out.text = b.text
    out.bg = Number.isInteger(b.bg) && (b.bg as number) >= 0 && (b.bg as number) <= 7 ? (b.bg as number) : 0
  } else {
    if (!isFileId(b.file_id) || !isBase64Of(b.key, 32) || !isBase64Of(b.iv, 12) || !isBase64Of(b.sha256, 32)) return null
    if (typeof b.mime !== 'string' || typeof b.size !== 'number' || !Number.isFinite(b.size)) return null
    Object.assign(out, { file_id: b.file_id, key: b.key, iv: b.iv, sha256: b.sha256, mime: b.mime, size: b.size })
    if (nonNegative(b.w)) out.w = b.w
    if (nonNegative(b.h)) out.h = b.h
    if (nonNegative(b.duration_ms)) out.duration_ms = b.duration_ms
    if (typeof b.thumb === 'string' && b.thumb.length <= MAX_THUMB_CHARS && thumbUrl(b.thumb)) out.thumb = b.thumb
    if (typeof b.caption === 'string' && !isBlank(b.caption)) out.caption = b.caption.slice(0, MAX_CAPTION)
  }
  const audience = uuidList(b.audience)
  if (audience) out.audience = audience
  return out
}

/** The lower-cased story id of a `story_view` or `story_delete` body, or null. */
export function parseStoryId(v: unknown): string | null {
  const id = record(v)?.story_id
  return isUuid(id) ? id.toLowerCase() : null
}

export const defaultPrefs = (): StoryPrefs => ({ mode: 'contacts', close: [], except: [], muted: [], ts: 0 })

/** Received prefs need every member valid. */
export function parsePrefs(v: unknown): StoryPrefs | null {
  const p = record(v)
  if (!p || typeof p.mode !== 'string' || !MODES.includes(p.mode)) return null
  if (typeof p.ts !== 'number' || !Number.isFinite(p.ts) || p.ts < 0) return null
  const close = uuidList(p.close)
  const except = uuidList(p.except)
  const muted = uuidList(p.muted)
  if (!close || !except || !muted) return null
  return { mode: p.mode as AudienceMode, close, except, muted, ts: p.ts }
}

/** Stored prefs over the defaults, member by member. */
export function mergeStoredPrefs(v: unknown): StoryPrefs {
  const p = record(v) ?? {}
  const d = defaultPrefs()
  return {
    mode: typeof p.mode === 'string' && MODES.includes(p.mode) ? (p.mode as AudienceMode) : d.mode,
    close: uuidList(p.close) ?? d.close,
    except: uuidList(p.except) ?? d.except,
    muted: uuidList(p.muted) ?? d.muted,
    ts: typeof p.ts === 'number' && Number.isFinite(p.ts) ? p.ts : d.ts,
  }
}

/** A stored item checked again on load (the clamp does not apply: its expiry is already clamped). */
export function parseStoredItem(v: unknown, now: number): StoryItem | null {
  const r = record(v)
  if (!r || !isUuid(r.owner) || typeof r.ts !== 'number') return null
  const body = parseStoryBody(r, Infinity, now)
  if (!body) return null
  const item: StoryItem = { ...body, owner: r.owner, ts: r.ts, seen: r.seen === true }
  const views = record(r.views)
  if (views) {
    item.views = {}
    for (const [k, t] of Object.entries(views)) if (isUuid(k) && typeof t === 'number') item.views[k] = t
  }
  return item
}

/** Merges a received item; answers whether anything changed. Another owner's item is left alone. */
export function mergeItem(items: StoryItem[], next: StoryItem): boolean {
  const i = items.findIndex((x) => x.story_id === next.story_id)
  if (i < 0) {
    items.push(next)
    return true
  }
  const cur = items[i]!
  if (cur.owner !== next.owner) return false
  const merged: StoryItem = { ...next, seen: cur.seen || next.seen }
  if (cur.views || next.views) merged.views = { ...(next.views ?? {}), ...(cur.views ?? {}) }
  if (!next.audience && cur.audience) merged.audience = cur.audience
  items[i] = merged
  return true
}

/** Others' live stories by author: unseen groups first, then the newest. */
export function storyGroups(items: readonly StoryItem[], me: string, muted: readonly string[], now: number): StoryGroup[] {
  const mutedSet = new Set(muted)
  const by = new Map<string, StoryItem[]>()
  for (const it of items) {
    if (it.owner === me || mutedSet.has(it.owner) || it.expires_at <= now) continue
    let list = by.get(it.owner)
    if (!list) by.set(it.owner, (list = []))
    list.push(it)
  }
  const groups: StoryGroup[] = []
  for (const [owner, list] of by) {
    list.sort((a, b) => a.ts - b.ts)
    groups.push({ owner, items: list, unseen: list.some((x) => !x.seen), latest: list[list.length - 1]!.ts })
  }
  return groups.sort((a, b) => Number(b.unseen) - Number(a.unseen) || b.latest - a.latest)
}

/** Where a viewer starts a group: its first unseen item, else the first. */
export function firstUnseen(items: readonly Pick<StoryItem, 'seen'>[]): number {
  const i = items.findIndex((x) => !x.seen)
  return i < 0 ? 0 : i
}

/** The reference a reply or reaction carries. */
export function storyRef(item: StoryItem, reaction = false): StoryRef {
  const ref: StoryRef = { id: item.story_id, owner: item.owner, kind: item.kind }
  const preview = item.kind === 'text' ? item.text : item.caption
  if (preview) ref.preview = preview.slice(0, MAX_REF_PREVIEW)
  if (item.thumb && item.thumb.length <= MAX_REF_THUMB) ref.thumb = item.thumb
  if (reaction) ref.reaction = true
  return ref
}

/** A message's `story` member as shown, with the same limits as sent; null when it is not one. */
export function parseStoryRef(v: unknown): StoryRef | null {
  const r = record(v)
  if (!r || !isUuid(r.id) || !isUuid(r.owner) || !isKind(r.kind)) return null
  const ref: StoryRef = { id: r.id.toLowerCase(), owner: r.owner, kind: r.kind }
  if (typeof r.preview === 'string' && r.preview) ref.preview = r.preview.slice(0, MAX_REF_PREVIEW)
  if (typeof r.thumb === 'string' && thumbUrl(r.thumb, MAX_REF_THUMB)) ref.thumb = r.thumb
  if (r.reaction === true) ref.reaction = true
  return ref
}

/** The report's evidence text; rebuilt without the picture when too long. */
export function reportEvidence(item: StoryItem): string {
  const base: Record<string, unknown> = {
    story_id: item.story_id,
    owner: item.owner,
    kind: item.kind,
    created_at: new Date(item.ts).toISOString(),
  }
  for (const k of ['text', 'caption', 'mime', 'duration_ms'] as const) if (item[k] !== undefined) base[k] = item[k]
  if (item.thumb) {
    const full = JSON.stringify({ ...base, image: item.thumb })
    if (full.length <= MAX_EVIDENCE_CHARS) return full
  }
  return JSON.stringify(base)
}

/** How long an item shows, in ms. */
export function displayTime(item: Pick<StoryItem, 'kind' | 'text' | 'duration_ms'>): number {
  if (item.kind === 'text') return Math.min(12_000, 5_000 + 40 * (item.text?.length ?? 0))
  if (item.kind === 'image') return 5_000
  const d = item.duration_ms
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? Math.min(61_000, Math.max(1_000, d)) : 15_000
}

export interface ViewerPos {
  group: number
  item: number
}

/** The next place in the queue, or null to close. */
export function nextPos(queue: readonly { items: readonly Pick<StoryItem, 'seen'>[] }[], pos: ViewerPos): ViewerPos | null {
  const g = queue[pos.group]
  if (g && pos.item + 1 < g.items.length) return { group: pos.group, item: pos.item + 1 }
  const n = queue[pos.group + 1]
  return n ? { group: pos.group + 1, item: firstUnseen(n.items) } : null
}

/** The previous place; at the very start the current item again. */
export function prevPos(queue: readonly { items: readonly unknown[] }[], pos: ViewerPos): ViewerPos {
  if (pos.item > 0) return { group: pos.group, item: pos.item - 1 }
  if (pos.group > 0 && queue[pos.group - 1]) return { group: pos.group - 1, item: 0 }
  return { ...pos }
}

/** A release on the stage: a tap goes back in the leading third, forward elsewhere; a hold does nothing. */
export function tapAction(x: number, width: number, heldMs: number, rtl: boolean): 'prev' | 'next' | null {
  if (heldMs >= TAP_MS) return null
  const fromStart = rtl ? width - x : x
  return fromStart < width / 3 ? 'prev' : 'next'
}

/** "5m" or "3h", for the header's age. */
export function ageText(ms: number): string {
  const minutes = ms / 60_000
  return minutes < 60 ? Math.max(1, Math.round(minutes)) + 'm' : Math.round(minutes / 60) + 'h'
}

export interface ComposerState {
  posting: boolean
  audienceSize: number
  tab: 'text' | 'media'
  text: string
  hasFile: boolean
}

/** The post button's state. */
export function canPost(s: ComposerState): boolean {
  if (s.posting || s.audienceSize === 0) return false
  return s.tab === 'text' ? s.text.trim() !== '' && s.text.trim().length <= MAX_STORY_TEXT : s.hasFile
}

const POST_ERRORS: Record<string, string> = {
  no_audience: 'stories.noAudience',
  too_large: 'stories.tooLarge',
  too_long: 'stories.tooLong',
  bad_media: 'stories.badMedia',
}

/** The catalogue key for a failed post, or null for the frame's error toast. */
export function postErrorKey(err: unknown): string | null {
  return err instanceof Error ? (POST_ERRORS[err.message] ?? null) : null
}
