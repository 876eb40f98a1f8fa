// Texts of sizes, durations, times and timers, shared by the screens.

/** A byte count: "512 B", "1.5 KB", "12 MB" (base 1,024; one decimal below 10). */
export function formatSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? Math.floor(bytes) : 0
  if (n < 1024) return `${n} B`
  const units = ['KB', 'MB', 'GB']
  let value = n / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  // Decided on the rounded figure, so 9.97 KB is "10 KB" and 1,023.9 KB is "1.0 MB".
  if (Math.round(value * 10) / 10 < 10) return `${value.toFixed(1)} ${units[unit]}`
  if (Math.round(value) >= 1024 && unit < units.length - 1) return `1.0 ${units[unit + 1]}`
  return `${Math.round(value)} ${units[unit]}`
}

/** A duration in ms as minutes and two-digit seconds: "0:07", "12:30". */
export function formatDuration(ms: number): string {
  const s = Number.isFinite(ms) && ms > 0 ? Math.round(ms / 1000) : 0
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export interface Clock {
  locale?: string
  /** IANA zone; the device's own when left out. */
  timeZone?: string
}

// Building a formatter costs far more than using one, and lists format thousands of rows.
const formatters = new Map<string, Intl.DateTimeFormat>()

function formatter(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = (locale ?? '') + '|' + JSON.stringify(options)
  let f = formatters.get(key)
  if (!f) {
    f = new Intl.DateTimeFormat(locale, options)
    formatters.set(key, f)
  }
  return f
}

function parts(ts: number, clock: Clock): { y: number; m: number; d: number; hh: string; mm: string } {
  const f = formatter('en-US', {
    timeZone: clock.timeZone,
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  })
  // one formatting per call: rows ask for this twice each
  const got: Record<string, string> = {}
  for (const p of f.formatToParts(ts)) got[p.type] = p.value
  const get = (type: string) => got[type] ?? '0'
  const hh = get('hour') === '24' ? '00' : get('hour')
  return { y: +get('year'), m: +get('month'), d: +get('day'), hh: hh.padStart(2, '0'), mm: get('minute').padStart(2, '0') }
}

function sameDay(a: number, b: number, clock: Clock): boolean {
  const x = parts(a, clock)
  const y = parts(b, clock)
  return x.y === y.y && x.m === y.m && x.d === y.d
}

/** 24-hour "HH:MM" of an instant. */
export function clockTime(ts: number, clock: Clock = {}): string {
  const p = parts(ts, clock)
  return `${p.hh}:${p.mm}`
}

export const LIST_WEEKDAY_MS = 518_400_000

/** The time of a conversation's last message in the list: today's clock time, a weekday within 6 days, else month and day. */
export function listTime(ts: number | undefined, now: number, clock: Clock = {}): string {
  if (ts === undefined || !Number.isFinite(ts) || ts <= 0) return ''
  if (sameDay(ts, now, clock)) return clockTime(ts, clock)
  if (now - ts < LIST_WEEKDAY_MS) {
    return formatter(clock.locale, { timeZone: clock.timeZone, weekday: 'short' }).format(ts)
  }
  return formatter(clock.locale, { timeZone: clock.timeZone, month: 'short', day: 'numeric' }).format(ts)
}

/** A day separator: short weekday, short month and day, with the year only when it is not this year's. */
export function dayLabel(ts: number, now: number, clock: Clock = {}): string {
  const withYear = parts(ts, clock).y !== parts(now, clock).y
  return formatter(clock.locale, {
    timeZone: clock.timeZone,
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    year: withYear ? 'numeric' : undefined,
  }).format(ts)
}

/** Date and 24-hour time of an instant, for details and tooltips. */
export function dateTime(ts: number, clock: Clock = {}): string {
  const date = formatter(clock.locale, {
    timeZone: clock.timeZone,
    year: 'numeric',
    month: 'short',
    day: 'numeric',
  }).format(ts)
  return `${date} ${clockTime(ts, clock)}`
}

export type TimerUnit = 'w' | 'd' | 'h' | 'm' | 's'

const UNITS: [TimerUnit, number][] = [
  ['w', 604_800],
  ['d', 86_400],
  ['h', 3_600],
  ['m', 60],
]

/** A timer in the largest unit that divides it exactly; null for no timer. */
export function timerUnit(seconds: number): { unit: TimerUnit; n: number } | null {
  if (!Number.isFinite(seconds) || seconds <= 0) return null
  const s = Math.round(seconds)
  for (const [unit, size] of UNITS) if (s % size === 0) return { unit, n: s / size }
  return { unit: 's', n: s }
}

type Translate = (key: string, values?: Record<string, unknown>) => string

/** The timer's text: `timer.short.*` or `timer.long.*` with {n}, or `timer.off`. */
export function timerLabel(t: Translate, seconds: number, form: 'short' | 'long' = 'short'): string {
  const u = timerUnit(seconds)
  return u ? t(`timer.${form}.${u.unit}`, { n: u.n }) : t('timer.off')
}
