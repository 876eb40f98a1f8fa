import { isValidTtl } from './bodies'

/** The plaintext inside every ciphertext. */
export interface Envelope {
  v: 1
  id: string
  conv: string
  type: string
  sender: string
  sender_device: string
  body: Record<string, unknown>
  ts: number
  ctl?: true
  fwd?: true
  ttl?: number
  whisper?: string[]
  fk?: string
}

/** Kinds that become stored messages. */
export const STORED_KINDS = [
  'text', 'reply', 'attachment', 'album', 'sticker', 'poll', 'view_once', 'live_location',
  'history', 'timer', 'restrict', 'screenshot', 'chat_theme', 'whisper_notice', 'call_log',
] as const

/** Kinds that act on state and are never stored as messages. */
export const CONTROL_KINDS = [
  'recall', 'edit', 'reaction', 'vote', 'poll_close', 'pin', 'viewed', 'receipt', 'delete',
  'clear', 'typing', 'live_location_update', 'live_location_stop', 'prefs', 'lists',
  'xfer_offer', 'profile', 'profile_key', 'room_key', 'call_signal', 'sched_key', 'story',
  'story_view', 'story_delete', 'story_prefs', 'group_history',
] as const

export type StoredKind = (typeof STORED_KINDS)[number]
export type ControlKind = (typeof CONTROL_KINDS)[number]

/** Kinds that may only travel with Olm; receivers drop them when they arrive otherwise. */
export const OLM_ONLY_KINDS: ReadonlySet<string> = new Set([
  'room_key', 'call_signal', 'profile', 'profile_key', 'prefs', 'xfer_offer', 'lists',
  'story', 'story_view', 'story_delete', 'story_prefs', 'group_history',
])

const storedKinds: ReadonlySet<string> = new Set(STORED_KINDS)
const controlKinds: ReadonlySet<string> = new Set(CONTROL_KINDS)

export const isStoredKind = (type: string): type is StoredKind => storedKinds.has(type)
export const isControlKind = (type: string): type is ControlKind => controlKinds.has(type)

/** Longest target id a receiver accepts. */
export const MAX_TARGET_ID = 64

/** Deepest nesting of objects and arrays an envelope may hold; far beyond any kind's body. */
export const MAX_ENVELOPE_DEPTH = 64

/** Whether objects and arrays nest at most `max` deep; walks without recursion. */
export function nestsWithin(value: unknown, max: number): boolean {
  if (typeof value !== 'object' || value === null) return true
  const stack: [object, number][] = [[value, 1]]
  while (stack.length) {
    const [v, depth] = stack.pop()!
    if (depth > max) return false
    for (const child of Array.isArray(v) ? v : Object.values(v)) {
      if (typeof child === 'object' && child !== null) stack.push([child, depth + 1])
    }
  }
  return true
}

/**
 * The envelope when it is readable: version 1 with every required member of its type, nested no
 * deeper than `MAX_ENVELOPE_DEPTH`. Anything else is null and becomes an undecryptable
 * placeholder at the receiver.
 */
export function readEnvelope(value: unknown): Envelope | null {
  if (typeof value !== 'object' || value === null) return null
  const e = value as Record<string, unknown>
  const text = (k: string) => typeof e[k] === 'string' && (e[k] as string).length > 0
  if (
    e.v !== 1 ||
    !text('id') ||
    !text('conv') ||
    !text('type') ||
    !text('sender') ||
    !text('sender_device') ||
    typeof e.body !== 'object' ||
    e.body === null ||
    Array.isArray(e.body) ||
    typeof e.ts !== 'number' ||
    !Number.isFinite(e.ts) ||
    !nestsWithin(value, MAX_ENVELOPE_DEPTH)
  ) {
    return null
  }
  return value as Envelope
}

/** What a receiver does with a kind it meets: control kinds it does not know are dropped. */
export function receiveDisposition(env: Envelope): 'store' | 'control' | 'drop' {
  if (isControlKind(env.type)) return 'control'
  return isStoredKind(env.type) || env.ctl !== true ? 'store' : 'drop'
}

/** The envelope's timer when it is valid; invalid values are ignored. */
export function envelopeTtl(env: Pick<Envelope, 'ttl'>): number | undefined {
  return isValidTtl(env.ttl) ? env.ttl : undefined
}
