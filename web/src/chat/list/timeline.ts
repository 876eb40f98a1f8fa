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

export interface TimelineOptions {
  group: boolean
  now: number
  locale: string
}

/**
 * The timeline of a chat kept between calls: messages appended (or changed from some place on)
 * since the last call get their rows, the rows before that place stay. Equal to `buildTimeline`
 * over the same messages. `raw` is the same list without a reactive wrapper, compared per place.
 */
export class TimelineBuilder {
  private items: TimelineItem[] = [{ key: 'start', kind: 'start' }]
  private out: TimelineItem[] = this.items.slice()
  // per message seen: the record, its time, sender and day, and the row count before it
  private seen: Message[] = []
  private times: number[] = []
  private senders: string[] = []
  private days: string[] = []
  private startAt: number[] = []
  private context = ''

  build(messages: readonly Message[], o: TimelineOptions, raw: readonly Message[] = messages): TimelineItem[] {
    const context = `${o.group}|${o.locale}|${new Date(o.now).getFullYear()}`
    let from = 0
    if (context === this.context) {
      const n = Math.min(this.seen.length, raw.length)
      while (from < n) {
        const m = raw[from]!
        if (m !== this.seen[from] || m.ts !== this.times[from] || m.sender_user !== this.senders[from]) break
        from++
      }
      if (from === this.seen.length && from === raw.length) return this.out
    }
    this.context = context
    this.cut(from)
    const items = this.items
    let day = from > 0 ? this.days[from - 1]! : ''
    let prev: Message | null = from > 0 ? raw[from - 1]! : null
    // messages of one local day share its key: a date is made only for a time outside the last day
    let k = ''
    let dayStart = Infinity
    let dayEnd = -Infinity
    for (let i = from; i < raw.length; i++) {
      const r = raw[i]!
      const m = messages[i]!
      this.startAt.push(items.length)
      if (!(r.ts >= dayStart && r.ts < dayEnd)) {
        const d = new Date(r.ts)
        k = dayKey(d)
        dayStart = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
        dayEnd = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime()
      }
      if (k !== day) {
        day = k
        prev = null
        items.push({ key: 'd' + k, kind: 'day', label: dayText(r.ts, o.now, o.locale) })
      }
      const showSender =
        o.group && (prev === null || prev.sender_user !== r.sender_user || r.ts - prev.ts > GROUP_GAP_MS)
      items.push({ key: r.id, kind: 'msg', msg: m, showSender })
      prev = r
      this.seen.push(r)
      this.times.push(r.ts)
      this.senders.push(r.sender_user)
      this.days.push(k)
    }
    this.out = items.slice()
    return this.out
  }

  private cut(from: number): void {
    this.items.length = from < this.startAt.length ? this.startAt[from]! : from === 0 ? 1 : this.items.length
    for (const list of [this.seen, this.times, this.senders, this.days, this.startAt]) list.length = from
  }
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
