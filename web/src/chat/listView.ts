import { type DayState, dayStateLabel } from '../me/time'
import type { ConvTimeInfo } from '../me/timeStore'
import { timerUnit } from '../messaging/expiry'
import { CODE } from '../messaging/preview'
import { listTime as kitListTime } from '../ui/format'

// What the chat list shows of a conversation: its preview line, badges and the pinned orbit.

export type Translate = (key: string, values?: Record<string, unknown>) => string

export interface PreviewConv {
  id: string
  draft?: string
  last_preview?: string
}

export interface PreviewContext {
  t: Translate
  /** My user id, for the saved-messages chat. */
  me: string
  nameOf: (userId: string) => string
}

const bracket = (t: Translate, key: string) => '[' + t(key) + ']'

const SIMPLE: Record<string, (t: Translate) => string> = {
  recalled: (t) => t('chat.recalled'),
  undecryptable: (t) => t('chat.undecryptable'),
  unsupported: (t) => t('chat.unsupported'),
  photo: (t) => bracket(t, 'chat.photo'),
  voice: (t) => bracket(t, 'voice.preview'),
  video: (t) => bracket(t, 'video.preview'),
  once: (t) => bracket(t, 'v13msg.preview.once'),
  screenshot: (t) => t('v13msg.preview.screenshot'),
  album: (t) => bracket(t, 'media.album'),
  live: (t) => t('chatExtras.live.preview'),
  history: (t) => t('chatExtras.history.preview'),
  theme: (t) => t('chatExtras.theme.preview'),
  sticker: (t) => bracket(t, 'v2misc.sticker.preview'),
}

function callText(t: Translate, rest: string): string {
  const [dir, result, media] = rest.split(':')
  const video = media === 'video'
  if (result === 'missed') return t(video ? 'callLog.missedVideo' : 'callLog.missed')
  if (result === 'answered') {
    const base = dir === 'out' ? 'callLog.outgoing' : 'callLog.incoming'
    return t(video ? base + 'Video' : base)
  }
  return t('callLog.' + result)
}

function timerText(t: Translate, rest: string): string {
  const seconds = Number(rest)
  if (!rest || !Number.isFinite(seconds) || seconds <= 0) return t('timer.title') + ': ' + t('timer.off')
  const u = timerUnit(seconds)
  return t('timer.preview', { value: t(`timer.long.${u.unit}`, { n: u.n }) })
}

function codeText(code: string, ctx: PreviewContext): string {
  const { t } = ctx
  const colon = code.indexOf(':')
  const kind = colon < 0 ? code : code.slice(0, colon)
  const rest = colon < 0 ? '' : code.slice(colon + 1)
  if (colon < 0 && SIMPLE[kind]) return SIMPLE[kind](t)
  switch (kind) {
    case 'whisper':
      return '[' + t('tgdelete.whisper.action') + '] ' + ctx.nameOf(rest)
    case 'poll':
      return t('v13msg.preview.poll', { q: rest })
    case 'restrict':
      return t(rest === '1' ? 'v13msg.preview.restrictOn' : 'v13msg.preview.restrictOff')
    case 'file':
      return '[' + t('chat.file') + '] ' + rest
    case 'timer':
      return timerText(t, rest)
    case 'call':
      return callText(t, rest)
  }
  return t('chat.unsupported')
}

/** The second line of a conversation row; a draft takes precedence over the last message. */
export function previewText(c: PreviewConv, ctx: PreviewContext): { text: string; draft: boolean } {
  if (c.draft && c.draft.trim()) return { text: ctx.t('chat.draftPrefix') + ' ' + c.draft, draft: true }
  const p = c.last_preview ?? ''
  if (!p) return { text: c.id === 'u:' + ctx.me ? ctx.t('saved.preview') : '', draft: false }
  if (p.startsWith(CODE)) return { text: codeText(p.slice(CODE.length), ctx), draft: false }
  return { text: p, draft: false }
}

/** The unread badge's text: empty for none, "99+" above 99. */
export function unreadText(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return ''
  return n > 99 ? '99+' : String(Math.floor(n))
}

export const ORBIT_MAX = 5

export interface OrbitSpot {
  angle: number
  /** Percent of the width. */
  x: number
  /** Percent of the height. */
  y: number
}

/** Places of the first five pinned chats on the orbit; two are turned so they do not share an axis. */
export function orbitSpots(count: number): OrbitSpot[] {
  const n = Math.min(Math.max(0, Math.floor(count)), ORBIT_MAX)
  return Array.from({ length: n }, (_, r) => {
    const angle = 0.22 * Math.PI + (2 * Math.PI * r) / n + (n === 2 ? 0.35 : 0)
    return { angle, x: 50 + 41 * Math.cos(angle), y: 50 + 42 * Math.sin(angle) }
  })
}

/** The spot's top edge in px inside an orbit of the given height. */
export function orbitTop(y: number, height: number): number {
  return 22 + (y / 100) * (height - 52)
}

/**
 * Groups of the list to load now: counted unless left and unknown, without a member list yet,
 * and not asked for before by this list (`asked` keeps them).
 */
export function groupsToLoad(
  convs: readonly { id: string; kind: 'direct' | 'group'; left?: boolean }[],
  known: readonly { id: string; members?: readonly unknown[] }[],
  asked: Set<string>,
): string[] {
  const byId = new Map(known.map((g) => [g.id, g]))
  const out: string[] = []
  for (const c of convs) {
    if (c.kind !== 'group') continue
    const id = c.id.slice(2)
    const g = byId.get(id)
    if ((c.left && !g) || (g?.members?.length ?? 0) > 0 || asked.has(id)) continue
    asked.add(id)
    out.push(id)
  }
  return out
}

export { LIST_WEEKDAY_MS } from '../ui/format'

/** The last message's time in a row: "HH:MM" today, the short weekday within 6 days, else month and day. */
export function listTime(ts: number | undefined, now: number, locale?: string, timeZone?: string): string {
  return kitListTime(ts, now, { locale, timeZone })
}

export interface TimeNodeView {
  top: string
  state: DayState | ''
  label: string
  group: boolean
}

/** The time node of a row: a peer's time and day state, a group's awake/known count, else nothing. */
export function timeNodeOf(info: ConvTimeInfo, t: Translate): TimeNodeView | null {
  if (info.peer) return { top: info.peer.hm, state: info.peer.state, label: dayStateLabel(t, info.peer.state), group: false }
  if (info.group && info.group.known > 0) {
    return { top: `${info.group.awake}/${info.group.known}`, state: '', label: t('quvodian.groupAwakeShort'), group: true }
  }
  return null
}

/** The orbit's time label: the peer's time, a group's awake/known count, else "—". */
export function orbitLabel(info: ConvTimeInfo): string {
  return timeNodeOf(info, (k) => k)?.top ?? '—'
}

/** The search shortcut as this platform writes it: ⌘K on a Mac, else Ctrl+K. */
export function shortcutHint(userAgent: string): string {
  return /Mac|iPhone|iPad/.test(userAgent) ? '⌘K' : 'Ctrl+K'
}
