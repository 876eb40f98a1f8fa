import { MAX_TARGET_ID } from './envelope'

export const SCHEDULED_KV = 'scheduled_local'
export const MAX_SCHEDULE_AHEAD_MS = 31_536_000_000

/** A message of mine the server holds until its send time. */
export interface ScheduledItem {
  id: string
  msg_id: string
  conv: string
  type: string
  body: Record<string, unknown>
  send_at: number
  status: 'pending' | 'failed'
  reason?: string
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)
const idText = (v: unknown): string | null =>
  (typeof v === 'string' && v.length > 0 && v.length <= MAX_TARGET_ID) || (typeof v === 'number' && Number.isFinite(v))
    ? String(v)
    : null

/** The stored list with its invalid entries left out. */
export function readScheduled(v: unknown): ScheduledItem[] {
  if (!Array.isArray(v)) return []
  const out: ScheduledItem[] = []
  for (const e of v as unknown[]) {
    if (!isRecord(e)) continue
    const id = idText(e.id)
    if (!id || typeof e.msg_id !== 'string' || typeof e.conv !== 'string' || typeof e.type !== 'string') continue
    if (!isRecord(e.body) || typeof e.send_at !== 'number' || !Number.isFinite(e.send_at)) continue
    const item: ScheduledItem = {
      id,
      msg_id: e.msg_id,
      conv: e.conv,
      type: e.type,
      body: e.body,
      send_at: e.send_at,
      status: e.status === 'failed' ? 'failed' : 'pending',
    }
    if (typeof e.reason === 'string' && e.reason) item.reason = e.reason
    out.push(item)
  }
  return out
}

/** A server's send time in ms or as an ISO text; null when it does not parse. */
export function parseSendAt(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null
  if (typeof v !== 'string' || !v.trim()) return null
  const ms = Date.parse(v)
  return Number.isFinite(ms) ? ms : null
}

export interface Reconciled {
  kept: ScheduledItem[]
  /** Items the server has sent meanwhile: each is written as my own message. */
  sent: ScheduledItem[]
}

/** Compares my list with the server's pending and failed items. */
export function reconcileScheduled(local: readonly ScheduledItem[], server: readonly unknown[], now: number): Reconciled {
  const byId = new Map<string, Record<string, unknown>>()
  for (const s of server) {
    const id = isRecord(s) ? idText(s.id) : null
    if (id && !byId.has(id)) byId.set(id, s as Record<string, unknown>)
  }
  const kept: ScheduledItem[] = []
  const sent: ScheduledItem[] = []
  for (const item of local) {
    const s = byId.get(item.id)
    if (!s || s.status === 'sent') {
      if (item.send_at <= now || s) sent.push(item)
      else if (item.status === 'pending') kept.push(item)
      continue
    }
    const next: ScheduledItem = {
      ...item,
      send_at: parseSendAt(s.send_at) ?? item.send_at,
      status: s.status === 'failed' ? 'failed' : 'pending',
    }
    delete next.reason
    if (typeof s.reason === 'string' && s.reason) next.reason = s.reason
    kept.push(next)
  }
  return { kept, sent }
}
