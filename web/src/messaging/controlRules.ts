import { isLivePosition, parsePoll, parseWhisper } from './bodies'
import { MAX_TARGET_ID } from './envelope'
import type { MemberRole } from './mentions'
import type { Message, MessageStatus } from './records'
import { normaliseSpoilers } from './spoilers'

/** A control that acts on a message, kept until its target arrives. */
export interface ControlAction {
  type: string
  target: string
  conv: string
  from: string
  ts: number
  body: Record<string, unknown>
}

/** A deletion that arrived before its message. */
export interface Tombstone {
  id: string
  conv: string
  from: string
  mod: boolean
  ts: number
}

export const RECALL_WINDOW_MS = 120_000
export const RECALL_ACCEPT_MS = 150_000
export const EDIT_WINDOW_MS = 900_000
export const EDIT_ACCEPT_MS = 960_000
export const MAX_EDIT_CHARS = 16_000
export const WEEK_MS = 604_800_000
export const MAX_DELETE_IDS = 100

export const QUICK_REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '🙏'] as const

const REACTABLE_TYPES: ReadonlySet<string> = new Set(['text', 'reply', 'attachment', 'album', 'sticker'])
const PINNABLE_TYPES: ReadonlySet<string> = new Set(['text', 'reply', 'attachment', 'poll'])

type Msg = Pick<Message, 'type' | 'status' | 'recalled' | 'local'>

export function isReactable(m: Msg): boolean {
  return !m.recalled && !m.local && m.status !== 'undecryptable' && REACTABLE_TYPES.has(m.type)
}

export function isPinnable(m: Msg): boolean {
  return (
    !m.recalled &&
    !m.local &&
    m.status !== 'undecryptable' &&
    m.status !== 'sending' &&
    m.status !== 'failed' &&
    PINNABLE_TYPES.has(m.type)
  )
}

export function wasSent(m: Pick<Message, 'status' | 'local'>): boolean {
  return !m.local && m.status !== 'sending' && m.status !== 'failed'
}

const PICTOGRAPH = /\p{Extended_Pictographic}|\p{Regional_Indicator}|\u20E3/u
const SPACE_OR_CONTROL = /[\s\p{Cc}]/u

/** 1-32 code units, no white space or control characters, with at least one pictograph. */
export function isValidReaction(emoji: unknown): emoji is string {
  return (
    typeof emoji === 'string' &&
    emoji.length >= 1 &&
    emoji.length <= 32 &&
    !SPACE_OR_CONTROL.test(emoji) &&
    PICTOGRAPH.test(emoji)
  )
}

/** Vote choices, sorted and without repeats, or null when they do not fit the poll. */
export function parseChoices(choices: unknown, poll: { options: unknown[]; multi?: boolean }): number[] | null {
  if (!Array.isArray(choices)) return null
  const picked = new Set<number>()
  for (const c of choices as unknown[]) {
    if (!Number.isInteger(c) || (c as number) < 0 || (c as number) >= poll.options.length) return null
    picked.add(c as number)
  }
  if (poll.multi !== true && picked.size > 1) return null
  return [...picked].sort((a, b) => a - b)
}

export function isModerator(role: MemberRole | null | undefined): boolean {
  return role === 'owner' || role === 'admin'
}

export function canRecall(m: Message, me: string, now: number): boolean {
  return m.sender_user === me && !m.recalled && m.status !== 'failed' && now - m.ts <= RECALL_WINDOW_MS
}

export function canEdit(m: Message, me: string, now: number): boolean {
  return (
    m.sender_user === me &&
    !m.recalled &&
    !m.local &&
    !m.fwd &&
    (m.type === 'text' || m.type === 'reply') &&
    m.status !== 'sending' &&
    m.status !== 'failed' &&
    m.status !== 'undecryptable' &&
    now - m.ts <= EDIT_WINDOW_MS
  )
}

const usableEditText = (text: unknown): text is string =>
  typeof text === 'string' && text.trim() !== '' && text.length <= MAX_EDIT_CHARS

/** Whether a recall from `from` in `conv` at server time `ts` still applies to the message. */
export function recallApplies(m: Message, from: string, conv: string, ts: number): boolean {
  return !m.recalled && m.sender_user === from && m.conv_id === conv && ts - m.ts <= RECALL_ACCEPT_MS
}

/**
 * Applies a control to its target, last writer by time winning; only a poll's close keeps the
 * earliest time. Answers whether the message changed.
 */
export function applyCtlTo(m: Message, a: ControlAction, me: string): boolean {
  if (a.conv !== m.conv_id) return false
  switch (a.type) {
    case 'reaction': {
      const emoji = a.body.emoji
      if (typeof emoji !== 'string' || !isReactable(m)) return false
      const entry = m.reactions?.[a.from]
      if (entry && (entry.ts > a.ts || (entry.e === emoji && entry.ts === a.ts))) return false
      if (!entry && emoji === '') return false
      m.reactions = { ...m.reactions, [a.from]: { e: emoji, ts: a.ts } }
      return true
    }
    case 'edit': {
      const text = a.body.text
      if (a.from !== m.sender_user || m.recalled || m.local || m.status === 'undecryptable') return false
      if ((m.type !== 'text' && m.type !== 'reply') || !usableEditText(text)) return false
      if (a.ts - m.ts > EDIT_ACCEPT_MS) return false
      if (m.edited_ts !== undefined && m.edited_ts >= a.ts) return false
      const body: Record<string, unknown> = { ...m.body, text }
      const entities = normaliseSpoilers(a.body.entities, text)
      if (entities.length) body.entities = entities
      else delete body.entities
      m.body = body
      m.edited = true
      m.edited_ts = a.ts
      return true
    }
    case 'vote': {
      const poll = m.type === 'poll' && !m.recalled ? parsePoll(m.body) : null
      const choices = poll ? parseChoices(a.body.choices, poll) : null
      if (!choices) return false
      const earlier = m.votes?.[a.from]
      if (earlier && earlier.ts >= a.ts) return false
      m.votes = { ...m.votes, [a.from]: { c: choices, ts: a.ts } }
      return true
    }
    case 'poll_close': {
      if (m.type !== 'poll' || a.from !== m.sender_user || m.recalled) return false
      if (m.closed_ts !== undefined && m.closed_ts <= a.ts) return false
      m.closed_ts = a.ts
      return true
    }
    case 'pin': {
      const on = a.body.on
      if (typeof on !== 'boolean' || !PINNABLE_TYPES.has(m.type) || m.recalled) return false
      if (m.pin && m.pin.ts >= a.ts) return false
      m.pin = { on, ts: a.ts, by: a.from }
      return true
    }
    case 'viewed': {
      if (m.type !== 'view_once') return false
      if (a.from === me && m.sender_user !== me) {
        if (m.viewed) return false
        m.viewed = true
        m.body = { kind: m.body.kind }
        return true
      }
      if (m.sender_user === me && a.from !== me) {
        if (m.opened) return false
        m.opened = true
        return true
      }
      return false
    }
    case 'live_stop': {
      if (m.type !== 'live_location' || m.sender_user !== a.from) return false
      if (m.live_stopped !== undefined && m.live_stopped <= a.ts) return false
      m.live_stopped = a.ts
      if (isLivePosition(a.body) && (!m.live_last || m.live_last.ts <= a.ts)) {
        const { lat, lng, acc } = a.body
        m.live_last = acc === undefined ? { lat, lng, ts: a.ts } : { lat, lng, acc, ts: a.ts }
      }
      return true
    }
    default:
      return false
  }
}

/** The ids of a `delete` body: 1-100 texts of 1-64 characters, each once; null when invalid. */
export function parseDeleteIds(body: Record<string, unknown>): string[] | null {
  const ids = body.ids
  if (!Array.isArray(ids) || ids.length < 1 || ids.length > MAX_DELETE_IDS) return null
  const out: string[] = []
  for (const id of ids as unknown[]) {
    if (typeof id !== 'string' || id.length < 1 || id.length > MAX_TARGET_ID) return null
    if (!out.includes(id)) out.push(id)
  }
  return out
}

export interface Deleter {
  conv: string
  from: string
  fromMe: boolean
  direct: boolean
  moderator: boolean
}

/** Whether a deletion by `d` removes the message. */
export function mayRemove(m: Pick<Message, 'conv_id' | 'sender_user'>, d: Deleter): boolean {
  return m.conv_id === d.conv && (d.fromMe || d.direct || m.sender_user === d.from || d.moderator)
}

/** Adds tombstones: week-old entries and older ones of the same id and sender go; 2,000 kept. */
export function mergeTombstones(list: Tombstone[], add: Tombstone[], now: number): Tombstone[] {
  const replaced = new Set(add.map((t) => t.id + '\n' + t.from))
  const kept = list.filter((t) => t.ts >= now - WEEK_MS && !replaced.has(t.id + '\n' + t.from))
  return [...kept, ...add].slice(-2_000)
}

/** The tombstone that removes a message arriving late, under the same rule as a deletion. */
export function matchingTombstone(m: Message, list: Tombstone[], me: string): number {
  const direct = m.conv_id.startsWith('u:')
  return list.findIndex(
    (t) =>
      t.id === m.id &&
      mayRemove(m, { conv: t.conv, from: t.from, fromMe: t.from === me, direct, moderator: t.mod }),
  )
}

/** A whisper notice body {target, to}, or null. */
export function parseWhisperNotice(
  body: Record<string, unknown>,
  sender: string,
): { target: string; to: string[] } | null {
  const target = body.target
  if (typeof target !== 'string' || target.length < 1 || target.length > MAX_TARGET_ID) return null
  const to = parseWhisper(body.to, sender)
  return to ? { target, to } : null
}

const OWN_RANK: Partial<Record<MessageStatus, number>> = { sending: 0, sent: 1, delivered: 2, read: 3 }

/**
 * Whether a status may replace another: own messages only move forward (sending, sent,
 * delivered, read), "failed" only from "sending"; a received message may become "read".
 */
export function statusMayMove(from: MessageStatus, to: MessageStatus): boolean {
  if (to === 'failed') return from === 'sending'
  if (from === 'received') return to === 'read'
  const a = OWN_RANK[from]
  const b = OWN_RANK[to]
  return a !== undefined && b !== undefined && b > a
}
