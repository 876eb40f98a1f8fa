export interface QuietHours {
  enabled: boolean
  from: string
  to: string
}

export const DEFAULT_QUIET: Readonly<QuietHours> = { enabled: false, from: '22:00', to: '08:00' }

const CLOCK = /^(\d{1,2}):(\d{2})$/

/** Minutes after midnight of an "H:MM" or "HH:MM" time, or null when it is not one. */
export function clockMinutes(text: unknown): number | null {
  if (typeof text !== 'string') return null
  const m = CLOCK.exec(text)
  if (!m) return null
  const h = Number(m[1])
  const min = Number(m[2])
  return h < 24 && min < 60 ? h * 60 + min : null
}

/** Stored quiet hours: unreadable JSON gives the default, a bad time the default's time. */
export function readQuietHours(stored: string | null): QuietHours {
  let v: unknown
  try {
    v = stored === null ? null : JSON.parse(stored)
  } catch {
    v = null
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return { ...DEFAULT_QUIET }
  const r = v as Record<string, unknown>
  return {
    enabled: r.enabled === true,
    from: clockMinutes(r.from) === null ? DEFAULT_QUIET.from : (r.from as string),
    to: clockMinutes(r.to) === null ? DEFAULT_QUIET.to : (r.to as string),
  }
}

/** Whether the local time falls inside quiet hours; equal or invalid times turn them off. */
export function inQuietHours(q: QuietHours, now: Date): boolean {
  if (!q.enabled) return false
  const from = clockMinutes(q.from)
  const to = clockMinutes(q.to)
  if (from === null || to === null || from === to) return false
  const t = now.getHours() * 60 + now.getMinutes()
  return from < to ? from <= t && t < to : t >= from || t < to
}
