export const MAX_SCHEDULE_AHEAD_MS = 31_536_000_000
export const IN_ONE_HOUR_MS = 3_600_000

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

/** A local date-and-time field's value, to the minute. */
export function toLocalInput(ms: number): string {
  const d = new Date(ms)
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`
}

const LOCAL_INPUT = /^(\d{4,6})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,3})?)?$/

/** The time of a local date-and-time field's value; NaN when it does not parse. */
export function fromLocalInput(value: string): number {
  const m = LOCAL_INPUT.exec(value.trim())
  if (!m) return NaN
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => (x === undefined ? 0 : Number(x))) as number[]
  if (mo! < 1 || mo! > 12 || d! < 1 || d! > 31 || h! > 23 || mi! > 59 || s! > 59) return NaN
  const date = new Date(y!, mo! - 1, d!, h!, mi!, s!)
  // 31 February rolls over into March: refuse it
  if (date.getDate() !== d || date.getMonth() !== mo! - 1) return NaN
  return date.getTime()
}

export interface ScheduleBounds {
  min: string
  max: string
  preset: string
}

/** The field's limits and preset, fixed when the dialog opens. */
export function scheduleBounds(now: number): ScheduleBounds {
  return {
    min: toLocalInput(now),
    max: toLocalInput(now + MAX_SCHEDULE_AHEAD_MS),
    preset: toLocalInput(now + IN_ONE_HOUR_MS),
  }
}

/** The two quick choices: in one hour, and tomorrow at 09:00 local time. */
export function quickTimes(now: number): { in1h: number; tomorrow: number } {
  const d = new Date(now)
  // by calendar day, so a day of 23 or 25 hours still lands at 09:00
  const tomorrow = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 9, 0, 0, 0)
  return { in1h: now + IN_ONE_HOUR_MS, tomorrow: tomorrow.getTime() }
}

export type ScheduleCheck = { ok: true; at: number } | { ok: false; key: string }

/** Checks the dialog's text and time at the moment of sending. */
export function checkSchedule(text: string, value: string, now: number): ScheduleCheck {
  if (!text.trim()) return { ok: false, key: 'chatExtras.schedule.empty' }
  const at = fromLocalInput(value)
  if (!Number.isFinite(at) || at <= now || at > now + MAX_SCHEDULE_AHEAD_MS) {
    return { ok: false, key: 'chatExtras.schedule.invalidTime' }
  }
  return { ok: true, at }
}

const REASONS = new Set(['forbidden', 'muted', 'no_targets'])

/** The key of a server's failure reason; reasons are never shown as they came. */
export function reasonKey(reason: unknown): string {
  return `chatExtras.schedule.reasons.${typeof reason === 'string' && REASONS.has(reason) ? reason : 'other'}`
}

/** A scheduled item's text: its text, else its file name, else its kind. */
export function itemText(item: { type: string; body: Record<string, unknown> }): string {
  const { text, name } = item.body
  if (typeof text === 'string' && text) return text
  if (typeof name === 'string' && name) return name
  return item.type
}

/** Short month, day and 24-hour time. */
export function sendTimeText(ms: number, locale: string, timeZone?: string): string {
  return new Intl.DateTimeFormat(locale, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
    timeZone,
  }).format(ms)
}
