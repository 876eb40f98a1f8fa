import { newId } from '../app/ids'

import { isValidTtl, parseWhisper } from './bodies'
import { parseConvId } from './convId'
import { type Envelope, MAX_TARGET_ID } from './envelope'

export type MessageStatus =
  | 'sending'
  | 'sent'
  | 'delivered'
  | 'read'
  | 'received'
  | 'failed'
  | 'undecryptable'

export interface ReactionEntry {
  e: string
  ts: number
}

export interface PinState {
  on: boolean
  ts: number
  by: string
}

export interface VoteEntry {
  c: number[]
  ts: number
}

export interface FrankRecord {
  p: string
  c: string
  s: string
  ts: number
}

export interface LivePosition {
  lat: number
  lng: number
  acc?: number
  ts: number
}

/** The local message record; the database seals `body`, `reactions` and `frank`. */
export interface Message {
  id: string
  conv_id: string
  sender_user: string
  sender_device: string
  type: string
  body: Record<string, unknown>
  ts: number
  status: MessageStatus
  reply_to?: string
  fwd?: true
  ttl?: number
  expires_at?: number
  whisper?: string[]
  recalled?: true
  edited?: true
  edited_ts?: number
  reactions?: Record<string, ReactionEntry>
  pin?: PinState
  votes?: Record<string, VoteEntry>
  closed_ts?: number
  viewed?: true
  opened?: true
  live_last?: LivePosition
  live_stopped?: number
  frank?: FrankRecord
  local?: true
  hist?: string
}

/** The local chat-list record; the database seals `last_preview` and `draft`. */
export interface Conversation {
  id: string
  kind: 'direct' | 'group'
  title: string
  last_ts: number
  unread: number
  pinned: boolean
  muted: boolean
  draft: string
  mentions?: number
  last_msg_id?: string
  last_preview?: string
  ttl?: number
  ttl_ts?: number
  restrict?: boolean
  restrict_ts?: number
  left?: boolean
}

function replyTarget(body: Record<string, unknown>): string | undefined {
  const ref = body.reply_to
  if (typeof ref !== 'object' || ref === null) return undefined
  const id = (ref as Record<string, unknown>).id
  return typeof id === 'string' && id.length > 0 && id.length <= MAX_TARGET_ID ? id : undefined
}

export interface OwnMessageInput {
  conv: string
  me: string
  device: string
  type: string
  body: Record<string, unknown>
  fwd?: boolean
  ttl?: number
  whisper?: unknown
  now?: number
}

/** An own message as it is stored at send, before it goes out. */
export function ownMessageRecord(input: OwnMessageInput): Message {
  const now = input.now ?? Date.now()
  const msg: Message = {
    id: newId(now),
    conv_id: input.conv,
    sender_user: input.me,
    sender_device: input.device,
    type: input.type,
    body: input.body,
    ts: now,
    status: 'sending',
  }
  const reply = replyTarget(input.body)
  if (reply !== undefined) msg.reply_to = reply
  if (input.fwd) msg.fwd = true
  if (isValidTtl(input.ttl)) msg.ttl = input.ttl
  if (input.whisper !== undefined && parseConvId(input.conv).kind === 'g') {
    const whisper = parseWhisper(input.whisper, input.me)
    if (!whisper) throw new Error('bad_whisper')
    msg.whisper = whisper
  }
  return msg
}

export interface DeliveredFrame {
  conv: string
  from_user: string
  from_device: string
  msg_id: string
  ts?: number
}

/** A received message as it is stored; `fromMyDevice` marks copies of my own sends. */
export function receivedMessageRecord(
  frame: DeliveredFrame,
  env: Envelope,
  fromMyDevice: boolean,
  extra: { whisper?: string[]; frank?: FrankRecord } = {},
): Message {
  const msg: Message = {
    id: env.id,
    conv_id: frame.conv,
    sender_user: frame.from_user,
    sender_device: frame.from_device,
    type: env.type,
    body: env.body,
    ts: typeof frame.ts === 'number' ? frame.ts : env.ts,
    status: fromMyDevice ? 'sent' : 'received',
  }
  const reply = replyTarget(env.body)
  if (reply !== undefined) msg.reply_to = reply
  if (env.fwd === true) msg.fwd = true
  if (isValidTtl(env.ttl)) msg.ttl = env.ttl
  if (extra.whisper) msg.whisper = extra.whisper
  if (extra.frank) msg.frank = extra.frank
  return msg
}

/** What stands in for a message that could not be read. */
export function undecryptablePlaceholder(frame: DeliveredFrame & { ts: number }): Message {
  return {
    id: frame.msg_id,
    conv_id: frame.conv,
    sender_user: frame.from_user,
    sender_device: frame.from_device,
    type: 'text',
    body: {},
    ts: frame.ts,
    status: 'undecryptable',
  }
}

export function newConversation(id: string, now = Date.now()): Conversation {
  return {
    id,
    kind: parseConvId(id).kind === 'u' ? 'direct' : 'group',
    title: '',
    last_ts: now,
    unread: 0,
    pinned: false,
    muted: false,
    draft: '',
  }
}
