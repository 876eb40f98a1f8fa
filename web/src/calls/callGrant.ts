import type { CallMedia } from './callSignal'

export const DEFAULT_MAX_PARTICIPANTS = 8
export const DEFAULT_HEARTBEAT_SECONDS = 30

/** The call running in a group as the server last told it. */
export interface GroupCallInfo {
  call_id: string
  media: CallMedia
  started_by: string
  participants?: string[]
}

/** The answer of POST /v1/calls/token. Secret-carrying: never log it. */
export interface CallTokenGrant {
  url: string
  token: string
  identity: string
  max_participants: number
  call: GroupCallInfo | null
  heartbeat_seconds: number
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

/** A server's call description, or null when it names no call. */
export function parseGroupCallInfo(raw: unknown): GroupCallInfo | null {
  if (!isRecord(raw) || typeof raw.call_id !== 'string' || !raw.call_id) return null
  const info: GroupCallInfo = {
    call_id: raw.call_id,
    media: raw.media === 'video' ? 'video' : 'audio',
    started_by: typeof raw.started_by === 'string' ? raw.started_by : '',
  }
  if (Array.isArray(raw.participants)) {
    info.participants = raw.participants.filter((p): p is string => typeof p === 'string')
  }
  return info
}

const positive = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback

export class BadGrantError extends Error {
  readonly code = 'bad_grant'
  constructor() {
    super('the server sent no media address or room token')
  }
}

/** A token answer made safe to use; throws `BadGrantError` without a media address or token. */
export function parseGrant(raw: unknown, fallbackIdentity: string): CallTokenGrant {
  if (!isRecord(raw) || typeof raw.url !== 'string' || !raw.url || typeof raw.token !== 'string' || !raw.token) {
    throw new BadGrantError()
  }
  return {
    url: raw.url,
    token: raw.token,
    identity: typeof raw.identity === 'string' && raw.identity ? raw.identity : fallbackIdentity,
    max_participants: Math.floor(positive(raw.max_participants, DEFAULT_MAX_PARTICIPANTS)),
    call: parseGroupCallInfo(raw.call),
    heartbeat_seconds: positive(raw.heartbeat_seconds, DEFAULT_HEARTBEAT_SECONDS),
  }
}
