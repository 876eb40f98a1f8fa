// View rules of the media, poll, live, history and story parts of a bubble.
import type { AttachmentRef } from '../../messaging/attachmentRef'
import type { HistoryBundle } from '../../messaging/historyBundle'
import { historySenders } from '../../messaging/historyBundle'
import { type Position, bearingDegrees, compassPoint, formatDistance, haversineMeters } from '../../messaging/liveLocation'
import { waveformBars } from '../../messaging/media/voice'
import type { Translate } from './systemText'

// ---- voice ----

export const VOICE_BARS = 48
export const SEEK_STEP_MS = 5_000

export interface VoiceBar {
  height: number
  lit: boolean
}

/** The 48 bars of a voice note, lit up to the playback progress (0 to 1). */
export function voiceBars(waveform: unknown, progress: number): VoiceBar[] {
  return waveformBars(waveform, VOICE_BARS).map((v, r) => ({
    height: 3 + Math.round((v / 255) * 21),
    lit: (r + 0.5) / VOICE_BARS <= progress,
  }))
}

/** The position a press at clientX seeks to, mirrored in right-to-left layouts. */
export function seekPosition(
  clientX: number,
  rect: { left: number; width: number },
  durationMs: number,
  rtl: boolean,
): number {
  if (!(rect.width > 0) || !(durationMs > 0)) return 0
  let f = (clientX - rect.left) / rect.width
  f = Math.min(1, Math.max(0, f))
  return (rtl ? 1 - f : f) * durationMs
}

/** Arrow keys move by five seconds within the note. */
export function seekByKey(key: string, positionMs: number, durationMs: number, rtl = false): number | null {
  const sign = key === 'ArrowRight' ? 1 : key === 'ArrowLeft' ? -1 : 0
  if (sign === 0) return null
  const step = (rtl ? -sign : sign) * SEEK_STEP_MS
  return Math.min(Math.max(0, durationMs), Math.max(0, positionMs + step))
}

// ---- sizes ----

export const MEDIA_MAX_W = 280

/** A picture or video box: as wide as the media up to 280 px, keeping its aspect ratio. */
export function mediaBox(ref: Pick<AttachmentRef, 'w' | 'h'>, fallback: 'video' | 'none'): { w: number; h: number } | null {
  const { w, h } = ref
  if (typeof w === 'number' && typeof h === 'number' && w > 0 && h > 0 && Number.isFinite(w) && Number.isFinite(h)) {
    const width = Math.min(MEDIA_MAX_W, w)
    return { w: Math.round(width), h: Math.round((width * h) / w) }
  }
  return fallback === 'video' ? { w: MEDIA_MAX_W, h: Math.round((MEDIA_MAX_W * 9) / 16) } : null
}

// ---- polls ----

export interface PollOptionView {
  text: string
  count: number
  percent: number
  chosen: boolean
}

export function pollOptions(options: readonly string[], counts: readonly number[], people: number, mine: readonly number[]) {
  return options.map<PollOptionView>((text, i) => {
    const count = counts[i] ?? 0
    return { text, count, percent: people > 0 ? Math.round((count * 100) / people) : 0, chosen: mine.includes(i) }
  })
}

/** The choices a press on option i reports, or null when the press is ignored. */
export function voteChoices(
  i: number,
  mine: readonly number[],
  o: { multi: boolean; closed: boolean; unsent: boolean; selecting: boolean },
): number[] | null {
  if (o.closed || o.unsent || o.selecting) return null
  if (o.multi) {
    const set = new Set(mine)
    if (set.has(i)) set.delete(i)
    else set.add(i)
    return [...set].sort((a, b) => a - b)
  }
  return mine.length === 1 && mine[0] === i ? [] : [i]
}

// ---- live location ----

export const LIVE_TICK_MS = 10_000

/** How long ago a position was taken. */
export function liveAgo(ms: number, t: Translate): string {
  const s = Math.max(0, ms) / 1000
  if (s < 10) return t('chatExtras.live.justNow')
  if (s < 60) return t('chatExtras.live.agoS', { n: Math.floor(s) })
  if (s < 3_600) return t('chatExtras.live.agoM', { n: Math.round(s / 60) })
  return t('chatExtras.live.agoH', { n: Math.round(s / 3_600) })
}

/** Distance, bearing and compass text from me to a shared position. */
export function liveDistance(from: Position, to: Position, t: Translate): { bearing: number; text: string } {
  const bearing = bearingDegrees(from, to)
  const d = formatDistance(haversineMeters(from, to))
  return { bearing, text: t('chatExtras.live.distance', { d, dir: t('chatExtras.live.dirs.' + compassPoint(bearing)) }) }
}

export const coordsText = (p: { lat: number; lng: number }) => `${p.lat.toFixed(5)}, ${p.lng.toFixed(5)}`

// ---- history bundles ----

export function historyTitle(b: HistoryBundle, t: Translate, isolate: (s: string) => string): string {
  return b.title ?? t('chatExtras.history.titleOf', { names: historySenders(b).map(isolate).join(', ') })
}

/** The card's first three lines: sender and a summary of the item. */
export function historyLines(b: HistoryBundle, t: Translate): { name: string; text: string }[] {
  return b.items.slice(0, 3).map((it) => {
    let text: string
    if (it.type === 'text') text = typeof it.body.text === 'string' ? it.body.text : ''
    else if (it.type === 'attachment') text = t('chatExtras.history.file', { name: String(it.body.name ?? '') })
    else if (it.type === 'album') {
      const n = Array.isArray(it.body.items) ? it.body.items.length : 0
      text = t('chatExtras.history.album', { n })
    } else text = t('chatExtras.history.nested')
    return { name: it.name, text }
  })
}

// ---- story references ----

export interface StoryRef {
  id: string
  owner: string
  kind: 'text' | 'image' | 'video'
  preview?: string
  thumb?: string
  reaction?: true
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
const STORY_KINDS = new Set(['text', 'image', 'video'])

/** A text message's reference to a story, as far as it is valid; null without id, owner or kind. */
export function parseStoryRef(v: unknown): StoryRef | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null
  const r = v as Record<string, unknown>
  if (typeof r.id !== 'string' || !UUID.test(r.id) || typeof r.owner !== 'string' || !UUID.test(r.owner)) return null
  if (typeof r.kind !== 'string' || !STORY_KINDS.has(r.kind)) return null
  const out: StoryRef = { id: r.id.toLowerCase(), owner: r.owner, kind: r.kind as StoryRef['kind'] }
  if (typeof r.preview === 'string' && r.preview.trim()) out.preview = [...r.preview].slice(0, 120).join('')
  if (typeof r.thumb === 'string' && r.thumb.length <= 12_000) out.thumb = r.thumb
  if (r.reaction === true) out.reaction = true
  return out
}

// ---- lightbox ----

export const SWIPE_PX = 50

/** A horizontal swipe's step: right is the previous item, left the next; short moves do nothing. */
export function swipeStep(dx: number): -1 | 0 | 1 {
  if (dx > SWIPE_PX) return -1
  if (dx < -SWIPE_PX) return 1
  return 0
}

// ---- view once and media spoilers ----

export interface OnceView {
  label: 'v13msg.once.video' | 'v13msg.once.photo'
  state: 'v13msg.once.opened' | 'v13msg.once.sent' | 'v13msg.once.viewed' | 'v13msg.once.tap'
  enabled: boolean
}

/** A view-once item: only someone else's unviewed, unrecalled item with a file can be opened. */
export function onceView(m: { body: Record<string, unknown>; viewed?: true; opened?: true; recalled?: true }, own: boolean): OnceView {
  const label = m.body.kind === 'video' ? 'v13msg.once.video' : 'v13msg.once.photo'
  if (own) return { label, state: m.opened ? 'v13msg.once.opened' : 'v13msg.once.sent', enabled: false }
  const file = typeof m.body.file_id === 'string' && m.body.file_id !== ''
  return {
    label,
    state: m.viewed ? 'v13msg.once.viewed' : 'v13msg.once.tap',
    enabled: !m.viewed && !m.recalled && file,
  }
}
