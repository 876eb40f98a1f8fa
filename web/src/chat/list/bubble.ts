import { isAttachmentRef } from '../../messaging/attachmentRef'
import { type MentionPart, mentionParts } from '../../messaging/mentions'
import { isCustomSticker } from '../../messaging/forward'
import { CODE, UNSUPPORTED, attachmentKind, previewCode } from '../../messaging/preview'
import type { Message, MessageStatus } from '../../messaging/records'
import { normaliseSpoilers } from '../../messaging/spoilers'

export type BubbleKind =
  | 'recalled'
  | 'undecryptable'
  | 'timer'
  | 'call'
  | 'customSticker'
  | 'attachment'
  | 'poll'
  | 'once'
  | 'restrict'
  | 'screenshot'
  | 'album'
  | 'live'
  | 'history'
  | 'theme'
  | 'sticker'
  | 'whisperNotice'
  | 'unsupported'
  | 'content'

const BY_TYPE: Record<string, BubbleKind> = {
  timer: 'timer',
  call_log: 'call',
  poll: 'poll',
  view_once: 'once',
  restrict: 'restrict',
  screenshot: 'screenshot',
  album: 'album',
  live_location: 'live',
  history: 'history',
  chat_theme: 'theme',
  sticker: 'sticker',
  whisper_notice: 'whisperNotice',
}

/** How a message is drawn; bodies that fail their kind's checks are unsupported. */
export function bubbleKind(m: Message): BubbleKind {
  if (m.recalled) return 'recalled'
  if (m.status === 'undecryptable') return 'undecryptable'
  if (m.type === 'text' || m.type === 'reply') return typeof m.body?.text === 'string' ? 'content' : 'unsupported'
  const code = previewCode(m)
  if (code === UNSUPPORTED || !code.startsWith(CODE)) return 'unsupported'
  if (m.type === 'attachment') return isCustomSticker(m.body) ? 'customSticker' : 'attachment'
  return BY_TYPE[m.type] ?? 'unsupported'
}

export const SYSTEM_KINDS: ReadonlySet<BubbleKind> = new Set([
  'timer',
  'call',
  'restrict',
  'screenshot',
  'theme',
  'whisperNotice',
])

const ACTION_KINDS: ReadonlySet<BubbleKind> = new Set([
  'content',
  'attachment',
  'poll',
  'once',
  'album',
  'live',
  'history',
  'sticker',
  'customSticker',
])

export type BubbleAction =
  | 'react'
  | 'reply'
  | 'edit'
  | 'save'
  | 'copy'
  | 'download'
  | 'saveSticker'
  | 'pin'
  | 'forward'
  | 'select'
  | 'delete'

export interface ActionFlags {
  canReact: boolean
  canEdit: boolean
  canSave: boolean
  canPin: boolean
  canDelete: boolean
  forwardable: boolean
  restricted: boolean
  selecting: boolean
}

/** The action bar's entries, in order; none in selection mode or for system and broken kinds. */
export function bubbleActions(m: Message, kind: BubbleKind, f: ActionFlags): BubbleAction[] {
  if (f.selecting || !ACTION_KINDS.has(kind)) return []
  const out: BubbleAction[] = []
  const image = kind === 'attachment' && isAttachmentRef(m.body) && attachmentKind(m.body) === 'image'
  if (f.canReact) out.push('react')
  out.push('reply')
  if (f.canEdit) out.push('edit')
  if (f.canSave && !f.restricted) out.push('save')
  if (!f.restricted && kind === 'content') out.push('copy')
  else if (!f.restricted && kind === 'attachment') out.push('download')
  if (!f.restricted && (image || kind === 'customSticker')) out.push('saveSticker')
  if (f.canPin) out.push('pin')
  if (f.forwardable && !f.restricted) out.push('forward')
  out.push('select')
  if (f.canDelete) out.push('delete')
  return out
}

export type TrailStep = 'encrypting' | 'encrypted' | 'relayed' | 'delivered' | 'read'

/** The delivery steps shown for a status; empty when the status carries no trail. */
export function trailSteps(status: MessageStatus, hideRead: boolean): TrailStep[] {
  switch (status) {
    case 'sending':
      return ['encrypting']
    case 'sent':
      return ['encrypted', 'relayed']
    case 'delivered':
      return ['encrypted', 'relayed', 'delivered']
    case 'read':
      return hideRead ? ['encrypted', 'relayed', 'delivered'] : ['encrypted', 'relayed', 'delivered', 'read']
    default:
      return []
  }
}

export interface RichPart {
  text: string
  mention?: string
  mine: boolean
  spoiler: boolean
}

/** Mention parts cut further by the body's spoiler ranges. */
export function textParts(
  text: string,
  body: Record<string, unknown>,
  mentionNames: (user: string) => readonly string[],
  me: string,
): RichPart[] {
  const mentions = Array.isArray(body.mentions) ? body.mentions.filter((x): x is string => typeof x === 'string') : []
  const parts: MentionPart[] = mentionParts(text, mentions, mentionNames, me)
  const ranges = normaliseSpoilers(body.entities, text)
  const out: RichPart[] = []
  let at = 0
  for (const p of parts) {
    const start = at
    const end = at + p.text.length
    at = end
    const cuts = new Set([start, end])
    for (const r of ranges) {
      if (r.offset > start && r.offset < end) cuts.add(r.offset)
      if (r.offset + r.length > start && r.offset + r.length < end) cuts.add(r.offset + r.length)
    }
    const sorted = [...cuts].sort((a, b) => a - b)
    for (let i = 0; i + 1 < sorted.length; i++) {
      const a = sorted[i]!
      const b = sorted[i + 1]!
      const spoiler = ranges.some((r) => r.offset <= a && b <= r.offset + r.length)
      out.push({ text: text.slice(a, b), mention: p.mention, mine: p.mine, spoiler })
    }
    if (start === end) out.push({ text: '', mine: false, spoiler: false })
  }
  return out
}

/** Whether someone else's message highlights a mention of me. */
export function mentionsMeIn(parts: readonly RichPart[], own: boolean): boolean {
  return !own && parts.some((p) => p.mention !== undefined && p.mine)
}
