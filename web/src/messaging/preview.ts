import { type AttachmentRef, isAttachmentRef } from './attachmentRef'
import { albumItems, isLivePosition, isStickerBody, parsePoll, parseRestrict, parseTimer } from './bodies'
import { CHAT_BACKGROUNDS, CHAT_THEMES } from './chatTheme'
import { isCustomSticker } from './forward'
import { parseHistoryBundle } from './historyBundle'
import type { Message } from './records'
import { maskSpoilers } from './spoilers'

/** Kinds the chat list renders itself start with this character. */
export const CODE = '\0'
export const UNSUPPORTED = CODE + 'unsupported'

const TEXT_CHARS = 140
const FILE_CHARS = 100
const POLL_CHARS = 120
const IMAGE_MIMES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/avif', 'image/bmp'])

export interface CallLogEntry {
  call_id: string
  dir: 'in' | 'out'
  media?: string
  group?: boolean
  duration_s?: number
  result: string
}

export function isCallLogEntry(body: unknown): body is CallLogEntry {
  if (typeof body !== 'object' || body === null) return false
  const b = body as Record<string, unknown>
  return typeof b.call_id === 'string' && (b.dir === 'in' || b.dir === 'out') && typeof b.result === 'string'
}

const CALL_RESULTS: ReadonlySet<string> = new Set([
  'answered', 'declined', 'no_answer', 'cancelled', 'failed', 'elsewhere', 'missed',
])

/** An incoming call nobody answered here. */
export function isMissedCall(body: unknown): boolean {
  return isCallLogEntry(body) && body.dir === 'in' && (body.result === 'missed' || body.result === 'no_answer')
}

const NOTE_KINDS: ReadonlySet<string> = new Set(['timer', 'whisper_notice', 'chat_theme', 'restrict', 'screenshot'])

/** Messages never counted as unread and never notified. */
export function isSystemNote(m: Pick<Message, 'type' | 'body'>): boolean {
  if (NOTE_KINDS.has(m.type)) return true
  return m.type === 'call_log' && !isMissedCall(m.body)
}

const take = (text: string, n: number) => Array.from(text).slice(0, n).join('')

// C0 controls (U+0000-U+001F): a text must never begin with one and pass for a list code.
const LEADING_CONTROLS = /^[\u0000-\u001f]+/

export function attachmentKind(ref: AttachmentRef): 'image' | 'video' | 'voice' | 'file' {
  const mime = ref.mime.toLowerCase()
  if (ref.kind === 'image') return IMAGE_MIMES.has(mime) ? 'image' : 'file'
  if (ref.kind === 'video' || ref.kind === 'voice' || ref.kind === 'file') return ref.kind
  if (IMAGE_MIMES.has(mime)) return 'image'
  return mime.startsWith('video/') ? 'video' : 'file'
}

/** What the chat list shows for a conversation's last message. */
export function previewCode(m: Message, convId: string = m.conv_id): string {
  if (m.recalled) return CODE + 'recalled'
  if (m.status === 'undecryptable') return CODE + 'undecryptable'
  const b = m.body ?? {}
  switch (m.type) {
    case 'text':
    case 'reply': {
      if (typeof b.text !== 'string') return UNSUPPORTED
      return take(maskSpoilers(b.text, b.entities), TEXT_CHARS).replace(LEADING_CONTROLS, '')
    }
    case 'sticker':
      return isStickerBody(b) ? CODE + 'sticker' : UNSUPPORTED
    case 'attachment': {
      if (!isAttachmentRef(b)) return UNSUPPORTED
      if (isCustomSticker(b)) return CODE + 'sticker'
      const kind = attachmentKind(b)
      if (kind === 'image') return CODE + 'photo'
      if (kind === 'voice' || kind === 'video') return CODE + kind
      return CODE + 'file:' + take(b.name, FILE_CHARS)
    }
    case 'album':
      return albumItems(b).length ? CODE + 'album' : UNSUPPORTED
    case 'timer': {
      const ttl = parseTimer(b)
      return ttl === null ? UNSUPPORTED : CODE + 'timer:' + ttl
    }
    case 'poll': {
      const poll = parsePoll(b)
      return poll ? CODE + 'poll:' + take(poll.question, POLL_CHARS) : UNSUPPORTED
    }
    case 'view_once':
      return CODE + 'once'
    case 'screenshot':
      return CODE + 'screenshot'
    case 'restrict': {
      const on = parseRestrict(b)
      return on === null ? UNSUPPORTED : CODE + 'restrict:' + (on ? '1' : '0')
    }
    case 'live_location':
      return isLivePosition(b) && Number.isFinite((b as { until?: unknown }).until) ? CODE + 'live' : UNSUPPORTED
    case 'history':
      return parseHistoryBundle(b) ? CODE + 'history' : UNSUPPORTED
    case 'chat_theme': {
      const valid =
        convId.startsWith('u:') &&
        (CHAT_THEMES as readonly unknown[]).includes(b.theme) &&
        (CHAT_BACKGROUNDS as readonly unknown[]).includes(b.bg)
      return valid ? CODE + 'theme' : UNSUPPORTED
    }
    case 'call_log':
      if (!m.local || !isCallLogEntry(b) || !CALL_RESULTS.has(b.result)) return UNSUPPORTED
      if (b.media !== 'audio' && b.media !== 'video') return UNSUPPORTED
      return CODE + 'call:' + b.dir + ':' + b.result + ':' + b.media
    case 'whisper_notice':
      return CODE + 'whisper:' + m.sender_user
  }
  return UNSUPPORTED
}
