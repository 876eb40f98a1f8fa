import { isMediaRef, type AttachmentRef } from './attachmentRef'

export interface PollBody {
  question: string
  options: string[]
  multi?: boolean
}

export interface StickerBody {
  pack: string
  id: string
}

export interface LiveLocationBody {
  lat: number
  lng: number
  acc?: number
  until: number
}

export const MAX_TTL_SECONDS = 2_419_200
export const MAX_LIVE_MS = 28_860_000
const MAX_ACCURACY_M = 100_000

export const STICKER_PACKS: Readonly<Record<string, readonly string[]>> = {
  walker: ['wave', 'walk', 'run', 'jump', 'sit', 'love', 'sleep', 'cheer', 'bow', 'shrug'],
  planet: ['smile', 'laugh', 'wink', 'love', 'sad', 'wow', 'angry', 'cool'],
  signs: ['ok', 'no', 'heart', 'star', 'question', 'bang', 'fire', 'clap'],
}

const asRecord = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null

/** A disappearing-message timer: a whole number of seconds from 1 s to 28 days. */
export function isValidTtl(ttl: unknown): ttl is number {
  return Number.isInteger(ttl) && (ttl as number) >= 1 && (ttl as number) <= MAX_TTL_SECONDS
}

/** The poll with its texts trimmed, or null when it breaks a limit. */
export function parsePoll(body: unknown): PollBody | null {
  const r = asRecord(body)
  if (!r || typeof r.question !== 'string' || !Array.isArray(r.options)) return null
  const question = r.question.trim()
  if (question.length < 1 || question.length > 300) return null
  if (r.options.length < 2 || r.options.length > 12) return null
  const options: string[] = []
  for (const o of r.options as unknown[]) {
    if (typeof o !== 'string') return null
    const t = o.trim()
    if (t.length < 1 || t.length > 100 || options.includes(t)) return null
    options.push(t)
  }
  return r.multi === true ? { question, options, multi: true } : { question, options }
}

/** 0 turns the timer off; a valid timer sets it; anything else is null. */
export function parseTimer(body: unknown): number | null {
  const ttl = asRecord(body)?.ttl
  return ttl === 0 ? 0 : isValidTtl(ttl) ? ttl : null
}

export function parseRestrict(body: unknown): boolean | null {
  const on = asRecord(body)?.on
  return typeof on === 'boolean' ? on : null
}

const STICKER_NAME = /^[a-z0-9_-]{1,32}$/

export function isStickerBody(body: unknown): body is StickerBody {
  const r = asRecord(body)
  return !!r && typeof r.pack === 'string' && typeof r.id === 'string' &&
    STICKER_NAME.test(r.pack) && STICKER_NAME.test(r.id)
}

export function isKnownSticker(body: StickerBody): boolean {
  return Object.prototype.hasOwnProperty.call(STICKER_PACKS, body.pack) && STICKER_PACKS[body.pack]!.includes(body.id)
}

/**
 * The picture of a built-in sticker, or null for one outside the table (shown as the unknown
 * sticker). The path is made from the table's own names, never from the message's text.
 */
export function stickerUrl(body: StickerBody): string | null {
  if (!Object.prototype.hasOwnProperty.call(STICKER_PACKS, body.pack)) return null
  const pack = Object.keys(STICKER_PACKS).find((p) => p === body.pack)
  const id = pack === undefined ? undefined : STICKER_PACKS[pack]!.find((i) => i === body.id)
  return pack === undefined || id === undefined ? null : `/stickers/${pack}/${id}.svg`
}

const inRange = (v: unknown, low: number, high: number): v is number =>
  typeof v === 'number' && Number.isFinite(v) && v >= low && v <= high

/** A position in range: latitude, longitude and an optional accuracy of up to 100 km. */
export function isLivePosition(body: unknown): body is { lat: number; lng: number; acc?: number } {
  const r = asRecord(body)
  return !!r && inRange(r.lat, -90, 90) && inRange(r.lng, -180, 180) &&
    (r.acc === undefined || inRange(r.acc, 0, MAX_ACCURACY_M))
}

/** The position as a receiver keeps it: in range and ending within eight hours of the send. */
export function parseLiveLocation(body: unknown, envelopeTs: number): LiveLocationBody | null {
  if (!isLivePosition(body)) return null
  const { lat, lng, acc, until } = body as { lat: number; lng: number; acc?: number; until: unknown }
  if (typeof until !== 'number' || !Number.isFinite(until)) return null
  const left = until - envelopeTs
  if (!(left > 0 && left <= MAX_LIVE_MS)) return null
  return acc === undefined ? { lat, lng, until } : { lat, lng, acc, until }
}

/** A position as the sender writes it: 6 decimals, accuracy in whole metres up to 100 km. */
export function roundPosition(lat: number, lng: number, acc?: number) {
  const round6 = (v: number) => Math.round(v * 1e6) / 1e6
  const out: { lat: number; lng: number; acc?: number } = { lat: round6(lat), lng: round6(lng) }
  if (acc !== undefined && Number.isFinite(acc)) out.acc = Math.min(MAX_ACCURACY_M, Math.max(0, Math.round(acc)))
  return out
}

/** Of the first ten album items, the valid image and video references. */
export function albumItems(body: unknown): AttachmentRef[] {
  const items = asRecord(body)?.items
  return Array.isArray(items) ? items.slice(0, 10).filter(isMediaRef) : []
}

const ALBUM_ROWS: readonly (readonly number[])[] = [
  [1], [2], [1, 2], [2, 2], [2, 3], [3, 3], [1, 3, 3], [2, 3, 3], [3, 3, 3], [1, 3, 3, 3],
]

/** Grid rows for an album of n items (n clamped to 1..10). */
export function albumRows(n: number): readonly number[] {
  return ALBUM_ROWS[Math.min(10, Math.max(1, Math.floor(n) || 1)) - 1]!
}

/**
 * Groups files for sending: consecutive media go in albums of at most ten, a group of one is a
 * single attachment, and any other file goes alone.
 */
export function groupForSending<F>(files: readonly F[], isMedia: (f: F) => boolean): F[][] {
  const groups: F[][] = []
  let run: F[] = []
  const flush = () => {
    if (run.length) groups.push(run)
    run = []
  }
  for (const f of files) {
    if (!isMedia(f)) {
      flush()
      groups.push([f])
      continue
    }
    run.push(f)
    if (run.length === 10) flush()
  }
  flush()
  return groups
}

/**
 * A group whisper's readers: 1-50 user ids of 1-64 characters, none the sender; duplicates go.
 * Null when the list is invalid.
 */
export function parseWhisper(list: unknown, sender: string): string[] | null {
  if (!Array.isArray(list) || list.length < 1 || list.length > 50) return null
  const ids: string[] = []
  for (const id of list as unknown[]) {
    if (typeof id !== 'string' || id.length < 1 || id.length > 64 || id === sender) return null
    if (!ids.includes(id)) ids.push(id)
  }
  return ids
}
