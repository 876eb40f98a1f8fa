import { ApiError } from '../../net/apiError'
import { AttachmentError } from '../../messaging/attachmentCipher'
import { parseConvId } from '../../messaging/convId'
import { AttachmentsDisabledError } from '../../messaging/media/transfer'
import { isImageMime } from '../../messaging/media/mediaTypes'
import type { Message } from '../../messaging/records'
import type { MuteMode } from '../../contacts/listRules'
import { maskSpoilers } from '../../messaging/spoilers'
import { timerLabel } from '../../ui/format'
import { type Translate, isolate } from './systemText'

/** The conversation id of a route parameter, or null when it names none. */
export function routeConv(param: unknown): string | null {
  const raw = Array.isArray(param) ? param[0] : param
  if (typeof raw !== 'string' || raw === '') return null
  // the router has decoded it once; a "%" left over is no id of ours
  const id = raw
  if (id.includes('%')) return null
  try {
    parseConvId(id)
  } catch {
    return null
  }
  return id
}

/** Only the server's "not yours" answers mean the group was left; anything else may pass. */
export function groupLoadLeaves(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 403 || error.status === 404)
}

/** The typing line for the users typing in a chat other than me. */
export function typingLine(
  users: readonly string[],
  me: string,
  on: boolean,
  nameOf: (u: string) => string,
  t: Translate,
): string {
  if (!on) return ''
  const others = users.filter((u) => u !== me)
  const name = (u: string) => isolate(nameOf(u))
  if (others.length === 0) return ''
  if (others.length === 1) return t('v13msg.typing.one', { name: name(others[0]!) })
  if (others.length === 2) return t('v13msg.typing.two', { a: name(others[0]!), b: name(others[1]!) })
  return t('v13msg.typing.many', { n: others.length })
}

/** The pinned bar's one-line preview of a message. */
export function pinPreview(m: { type: string; body: Record<string, unknown> }, t: Translate): string {
  const b = m.body
  if (m.type === 'poll' && typeof b.question === 'string') return t('v13msg.preview.poll', { q: b.question })
  if (typeof b.text === 'string') return maskSpoilers(b.text, b.entities)
  if (typeof b.name === 'string' && b.name) return b.name
  return t('v13msg.pin.attachment')
}

// ---- files ----

/** 100 MiB less the 16 bytes of the cipher's tag. */
export const FILE_LIMIT = 104_857_584

export function splitBySize<F extends { size: number }>(files: readonly F[]): { ok: F[]; dropped: F[] } {
  const ok: F[] = []
  const dropped: F[] = []
  for (const f of files) (f.size > FILE_LIMIT ? dropped : ok).push(f)
  return { ok, dropped }
}

/** Images and videos go through the media dialog, together with anything sent beside them. */
export function needsMediaDialog(files: readonly { type: string }[]): boolean {
  return files.some((f) => isImageMime(f.type) || f.type.toLowerCase().startsWith('video/'))
}

/** The text of a failed download or send of an attachment; null leaves it to the generic failure. */
export function attachErrorKey(error: unknown, when: 'download' | 'send'): string | null {
  if (error instanceof AttachmentsDisabledError) return 'chat.attachDisabled'
  if (when === 'download') {
    if (error instanceof AttachmentError && (error.code === 'integrity' || error.code === 'decrypt_failed')) return 'chat.integrity'
    return 'chat.downloadFailed'
  }
  if (error instanceof AttachmentError) return 'chat.attachFailed'
  const text = error instanceof Error ? error.message : String(error)
  if (text === 'media_unreadable') return 'media.unreadable'
  if (text === 'once_media_only') return 'v13msg.once.onlyMedia'
  return null
}

// ---- delete and forward ----

/** Whether deletion for everyone is offered for these messages. */
export function deleteForAllOffered(
  list: readonly Message[],
  o: { self: boolean; left: boolean; canDeleteForAll: (m: Message) => boolean },
): boolean {
  if (o.self || o.left) return false
  const sent = list.filter((m) => !m.local && m.status !== 'sending' && m.status !== 'failed')
  return sent.length > 0 && sent.every((m) => o.canDeleteForAll(m))
}

// ---- header ----

export type MenuEntry =
  | { id: 'pin'; label: string }
  | { id: 'mute'; mode: MuteMode; label: string }
  | { id: 'timer' | 'restrict' | 'select' | 'clear' | 'hide' | 'deleteChat'; label: string }

/** The chat menu's entries, in order, for this chat. */
export function chatMenu(
  o: { pinned: boolean; mute: MuteMode; left: boolean; self: boolean; restricted: boolean; hidden: boolean; ttl: number },
  t: Translate,
): MenuEntry[] {
  const mark = (on: boolean) => (on ? ' ✓' : '')
  const out: MenuEntry[] = [{ id: 'pin', label: t(o.pinned ? 'chat.unpin' : 'chat.pin') }]
  for (const mode of ['off', 'all', 'mentions'] as const) {
    out.push({ id: 'mute', mode, label: t('lists.mute.' + mode) + mark(o.mute === mode) })
  }
  if (!o.left) out.push({ id: 'timer', label: t('timer.title') + ' · ' + timerLabel(t, o.ttl, 'short') })
  if (!o.left && !o.self) out.push({ id: 'restrict', label: t('v13msg.restrict.title') + mark(o.restricted) })
  out.push({ id: 'select', label: t('fwd.select') })
  out.push({ id: 'clear', label: t('tgdelete.clear.menu') })
  if (!o.self) out.push({ id: 'hide', label: t(o.hidden ? 'media.hidden.unhide' : 'media.hidden.hide') })
  out.push({ id: 'deleteChat', label: t('chat.deleteChat') })
  return out
}

export interface SubtitleInput {
  self: boolean
  group: boolean
  members?: number
  groupAwake?: { awake: number; known: number } | null
  peer?: { city: string; time: string; state: string } | null
  presence?: string
  username?: string
}

/** The line under the chat title, by the first case that applies. */
export function chatSubtitle(o: SubtitleInput, t: Translate): string {
  if (o.self) return t('saved.subtitle')
  if (o.group) {
    const base = o.members !== undefined ? t('groups.memberCount', { n: o.members }, o.members) : t('chat.e2ee')
    return o.groupAwake && o.groupAwake.known > 0 ? base + ' · ' + t('quvodian.groupAwake', o.groupAwake) : base
  }
  const presence = o.presence ? t('lists.presence.' + o.presence) : ''
  if (o.peer) return t('quvodian.peerLine', o.peer) + (presence ? ' · ' + presence : '')
  if (presence) return presence
  if (o.username) return '@' + o.username + ' · ' + t('chat.e2ee')
  return t('chat.e2ee')
}

// ---- side panel ----

export const SIDE_PANEL_KEY = 'quvo.sidePanel'

export function readSidePanelCollapsed(storage: Pick<Storage, 'getItem'> | null): boolean {
  try {
    return storage?.getItem(SIDE_PANEL_KEY) === '0'
  } catch {
    return false
  }
}

export function writeSidePanelCollapsed(storage: Pick<Storage, 'setItem'> | null, collapsed: boolean): void {
  try {
    storage?.setItem(SIDE_PANEL_KEY, collapsed ? '0' : '1')
  } catch {
    // private mode: kept for this visit only
  }
}

// ---- calls ----

const BUSY = new Set(['outgoing', 'incoming', 'connecting', 'active'])
export const callBusy = (phase: string) => BUSY.has(phase)

/** I am in this conversation's call unless it is idle, over or still ringing. */
export const inThisCall = (call: { conv: string } | null | undefined, phase: string, conv: string) =>
  !!call && call.conv === conv && phase !== 'idle' && phase !== 'ended' && phase !== 'incoming'

// ---- bottom area ----

export type BottomArea = 'select' | 'left' | 'muted' | 'compose'

export function bottomArea(o: { selecting: boolean; left: boolean; muted: boolean }): BottomArea {
  if (o.selecting) return 'select'
  if (o.left) return 'left'
  if (o.muted) return 'muted'
  return 'compose'
}

export const GROUP_CALL_POLL_MS = 20_000
