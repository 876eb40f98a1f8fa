import { bytesToBase64 } from '../app/base64'
import type { ChatFolder, MuteMode } from './listRules'

// Synced folders, contact notes and mute modes: entries, their checks, last-writer-wins merge
// and the chunks they travel in.

export const MUTE_MODES: readonly MuteMode[] = ['off', 'all', 'mentions']
export const FOLDER_INCLUDES = ['contacts', 'non_contacts', 'groups', 'unread', 'muted'] as const
export const FOLDER_EXCLUDES = ['muted', 'read'] as const
export const FOLDER_NAME_MAX = 32
export const FOLDER_CHATS_MAX = 200
export const NOTE_MAX = 64
export const TAG_MAX = 24
export const TAGS_MAX = 10
export const MEMO_MAX = 2_000
export const CHUNK_BUDGET = 32_000
export const ENTRIES_PER_LIST = 5_000

export interface Folder extends ChatFolder {
  ts: number
}

export interface ContactNote {
  user: string
  ts: number
  note: string
  tags: string[]
  memo: string
  deleted?: boolean
}

export interface ConvMute {
  conv: string
  mode: MuteMode
  ts: number
}

export interface ListsState {
  folders: Record<string, Folder>
  contacts: Record<string, ContactNote>
  mutes: Record<string, ConvMute>
}

export interface ListsDelta {
  folders?: Folder[]
  contacts?: ContactNote[]
  mutes?: ConvMute[]
  themes?: unknown[]
}

type ListName = 'folders' | 'contacts' | 'mutes'
const LISTS: readonly ListName[] = ['folders', 'contacts', 'mutes']

const CONV_ID = /^[ug]:[0-9a-f-]{36}$/
const USER_ID = /^[0-9a-f-]{36}$/
const FOLDER_ID = /^[A-Za-z0-9_-]{1,32}$/

export const isListConv = (v: unknown): v is string => typeof v === 'string' && CONV_ID.test(v)
export const isListUser = (v: unknown): v is string => typeof v === 'string' && USER_ID.test(v)

export function emptyState(): ListsState {
  return { folders: {}, contacts: {}, mutes: {} }
}

export function codePoints(s: string): number {
  return s.length < 2 ? s.length : Array.from(s).length
}

export function cutCodePoints(s: string, max: number): string {
  if (s.length <= max) return s
  return Array.from(s).slice(0, max).join('')
}

function unique<T>(list: readonly T[]): T[] {
  return [...new Set(list)]
}

/** Trimmed, inner white space as one space, at most 24 code points; case-blind duplicates and empties dropped; at most 10. */
export function normaliseTags(list: readonly unknown[]): string[] {
  const out: string[] = []
  const seen = new Set<string>()
  for (const raw of list) {
    if (typeof raw !== 'string') continue
    const tag = cutCodePoints(raw.trim().replace(/\s+/g, ' '), TAG_MAX).trim()
    const key = tag.toLowerCase()
    if (!tag || seen.has(key)) continue
    seen.add(key)
    out.push(tag)
    if (out.length === TAGS_MAX) break
  }
  return out
}

function readTs(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : null
}

function readRules<T extends string>(v: unknown, known: readonly T[]): T[] | null {
  if (v === undefined) return []
  if (!Array.isArray(v)) return null
  return unique(v.filter((r): r is T => known.includes(r as T)))
}

function readConvs(v: unknown): string[] | null {
  if (v === undefined) return []
  if (!Array.isArray(v) || v.length > FOLDER_CHATS_MAX) return null
  return unique(v.filter(isListConv))
}

function readText(v: unknown, max: number): string | null {
  if (v === undefined) return ''
  return typeof v === 'string' && codePoints(v) <= max ? v : null
}

const asRecord = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null

export function folderTombstone(id: string, ts: number): Folder {
  return { id, ts, name: '', order: 0, include: [], exclude: [], chats: [], excluded: [], deleted: true }
}

export function noteTombstone(user: string, ts: number): ContactNote {
  return { user, ts, note: '', tags: [], memo: '', deleted: true }
}

export function readFolder(v: unknown): Folder | null {
  const r = asRecord(v)
  if (!r || typeof r.id !== 'string' || !FOLDER_ID.test(r.id)) return null
  const ts = readTs(r.ts)
  if (ts === null) return null
  if (r.deleted === true) return folderTombstone(r.id, ts)
  if (typeof r.name !== 'string' || codePoints(r.name) > FOLDER_NAME_MAX || !r.name.trim()) return null
  const include = readRules(r.include, FOLDER_INCLUDES)
  const exclude = readRules(r.exclude, FOLDER_EXCLUDES)
  const chats = readConvs(r.chats)
  const excluded = readConvs(r.excluded)
  if (!include || !exclude || !chats || !excluded) return null
  const order = typeof r.order === 'number' && Number.isFinite(r.order) ? r.order : 0
  return { id: r.id, ts, name: r.name.trim(), order, include, exclude, chats, excluded }
}

export function readNote(v: unknown): ContactNote | null {
  const r = asRecord(v)
  if (!r || !isListUser(r.user)) return null
  const ts = readTs(r.ts)
  if (ts === null) return null
  if (r.deleted === true) return noteTombstone(r.user, ts)
  const note = readText(r.note, NOTE_MAX)
  const memo = readText(r.memo, MEMO_MAX)
  if (note === null || memo === null) return null
  if (r.tags !== undefined && (!Array.isArray(r.tags) || r.tags.length > TAGS_MAX)) return null
  const tags = normaliseTags((r.tags as unknown[] | undefined) ?? [])
  return { user: r.user, ts, note: note.trim(), tags, memo }
}

export function readMute(v: unknown): ConvMute | null {
  const r = asRecord(v)
  if (!r || !isListConv(r.conv)) return null
  const ts = readTs(r.ts)
  if (ts === null || !MUTE_MODES.includes(r.mode as MuteMode)) return null
  return { conv: r.conv, mode: r.mode as MuteMode, ts }
}

const readers = { folders: readFolder, contacts: readNote, mutes: readMute }
const keyOf = {
  folders: (e: Folder) => e.id,
  contacts: (e: ContactNote) => e.user,
  mutes: (e: ConvMute) => e.conv,
}

/** An entry replaces its key when none is stored or the stored `ts` is smaller. Answers whether anything changed. */
export function mergeDelta(state: ListsState, delta: unknown): boolean {
  const d = asRecord(delta)
  if (!d) return false
  let changed = false
  for (const list of LISTS) {
    const entries = d[list]
    if (!Array.isArray(entries)) continue
    const target = state[list] as Record<string, { ts: number }>
    for (const raw of entries.slice(0, ENTRIES_PER_LIST)) {
      const entry = readers[list](raw)
      if (!entry) continue
      const key = (keyOf[list] as (e: unknown) => string)(entry)
      const stored = target[key]
      if (stored && stored.ts >= entry.ts) continue
      target[key] = entry
      changed = true
    }
  }
  return changed
}

/** A stored state (maps) or delta (arrays) as a delta. */
export function asDelta(v: unknown): ListsDelta {
  const r = asRecord(v)
  if (!r) return {}
  const out: Record<string, unknown[]> = {}
  for (const list of LISTS) {
    const value = r[list]
    if (Array.isArray(value)) out[list] = value
    else if (asRecord(value)) out[list] = Object.values(value as object)
  }
  return out as ListsDelta
}

/** Every entry of a state, tombstones included, in list order. */
export function deltaOf(state: ListsState): ListsDelta {
  const out: ListsDelta = {}
  for (const list of LISTS) {
    const entries = Object.values(state[list])
    if (entries.length) (out as Record<string, unknown[]>)[list] = entries
  }
  return out
}

export function isEmptyDelta(d: ListsDelta): boolean {
  return !LISTS.some((list) => (d[list]?.length ?? 0) > 0)
}

/** Splits entries into deltas under the character budget; an entry too big for any chunk travels alone. */
export function chunkDelta(delta: ListsDelta, budget = CHUNK_BUDGET): ListsDelta[] {
  const chunks: ListsDelta[] = []
  let current: Record<string, unknown[]> = {}
  let cost = 2
  let count = 0
  for (const list of LISTS) {
    for (const entry of delta[list] ?? []) {
      const c = JSON.stringify(entry).length + list.length + 6
      if (count > 0 && cost + c > budget) {
        chunks.push(current as ListsDelta)
        current = {}
        cost = 2
        count = 0
      }
      ;(current[list] ??= []).push(entry)
      cost += c
      count++
    }
  }
  if (count > 0) chunks.push(current as ListsDelta)
  return chunks
}

/** 10 characters of Base64url over 8 random bytes. */
export function newFolderId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8))
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').slice(0, 10)
}

/** The time stamp of a local change: now, but always after the stored one, so a clock behind still wins. */
export function localTs(now: number, stored: { ts: number } | undefined): number {
  return Math.max(Math.floor(now), stored ? stored.ts + 1 : 0)
}

/** Shown folders: not deleted, by `order`, then by name. */
export function sortFolders(folders: Record<string, Folder>, locale?: string): Folder[] {
  return Object.values(folders)
    .filter((f) => !f.deleted)
    .sort((a, b) => a.order - b.order || a.name.localeCompare(b.name, locale) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
}
