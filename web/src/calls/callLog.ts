import type { CallLogEntry } from '../messaging/preview'
import type { CallRecord, EndReason } from './callMachine'

export type { CallLogEntry } from '../messaging/preview'
export { isCallLogEntry } from '../messaging/preview'

export type CallResult = 'answered' | 'declined' | 'no_answer' | 'cancelled' | 'failed' | 'elsewhere' | 'missed'

type LoggedCall = Pick<CallRecord, 'callId' | 'direction' | 'media' | 'group' | 'connectedAt'>

function base(call: LoggedCall, dir: 'in' | 'out', result: CallResult): CallLogEntry {
  return { call_id: call.callId, dir, media: call.media, group: call.group, duration_s: 0, result }
}

/** The entry a finished call leaves in its chat; null when it was written as missed. */
export function endedEntry(call: LoggedCall, reason: EndReason, now: number): CallLogEntry | null {
  if (reason === 'missed' || reason === 'cancelled') return null
  if (call.connectedAt !== undefined) {
    const entry = base(call, call.direction, 'answered')
    entry.duration_s = Math.max(0, Math.round((now - call.connectedAt) / 1000))
    return entry
  }
  if (call.direction === 'out') {
    const result: CallResult =
      reason === 'declined' ? 'declined' : reason === 'no_answer' ? 'no_answer' : reason === 'hangup' ? 'cancelled' : 'failed'
    return base(call, 'out', result)
  }
  const result: CallResult =
    reason === 'declined' || reason === 'declined_elsewhere'
      ? 'declined'
      : reason === 'answered_elsewhere'
        ? 'elsewhere'
        : 'failed'
  return base(call, 'in', result)
}

export const missedEntry = (call: LoggedCall): CallLogEntry => base(call, 'in', 'missed')

const two = (n: number) => String(n).padStart(2, '0')

/** 1:02:05 from an hour on, else 2:05. */
export function formatCallDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const rest = s % 60
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${m}:${two(rest)}`
}
