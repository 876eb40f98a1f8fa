import type { Message } from '../../messaging/records'

export const GROUP_GAP_MS = 300_000

export type TimelineItem =
  | { key: 'start'; kind: 'start' }
  | { key: string; kind: 'day'; label: string }
  | { key: string; kind: 'msg'; msg: Message; showSender: boolean }

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`

const formats = new Map<string, Intl.DateTimeFormat>()

function format(locale: string, year: boolean): Intl.DateTimeFormat {
  const key = locale + (year ? '|y' : '')
  let f = formats.get(key)
  if (!f) {
    const opts: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric' }
    if (year) opts.year = 'numeric'
    f = new Intl.DateTimeFormat(locale, opts)
    formats.set(key, f)
  }
  return f
}

/** Short weekday, month and day; the year only when it is not the current one. */
export function dayText(ts: number, now: number, locale: string): string {
  const d = new Date(ts)
  return format(locale, d.getFullYear() !== new Date(now).getFullYear()).format(d)
}

/** The start chip, day rows and messages in time order, with sender labels for groups. */
export function buildTimeline(
  messages: readonly Message[],
  o: { group: boolean; now: number; locale: string },
): TimelineItem[] {
  const items: TimelineItem[] = [{ key: 'start', kind: 'start' }]
  let day = ''
  let prev: Message | null = null
  for (const m of messages) {
    const k = dayKey(new Date(m.ts))
    if (k !== day) {
      day = k
      prev = null
      items.push({ key: 'd' + k, kind: 'day', label: dayText(m.ts, o.now, o.locale) })
    }
    const showSender =
      o.group && (prev === null || prev.sender_user !== m.sender_user || m.ts - prev.ts > GROUP_GAP_MS)
    items.push({ key: m.id, kind: 'msg', msg: m, showSender })
    prev = m
  }
  return items
}

const NO_TRAIL = new Set(['timer', 'restrict', 'screenshot'])

/** The newest message of mine that carries the delivery trail. */
export function trailId(messages: readonly Message[], me: string): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!
    if (m.sender_user !== me || m.local || m.recalled || NO_TRAIL.has(m.type)) continue
    return m.id
  }
  return null
}
