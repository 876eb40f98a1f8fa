export interface ExpiryEntry {
  id: string
  conv: string
  at: number
}

export const TIMER_CHOICES = [0, 30, 300, 3_600, 86_400, 604_800] as const

/** Disappearing messages due for deletion on this device, by message id. */
export class ExpiryQueue {
  private entries = new Map<string, ExpiryEntry>()

  /** Made from a stored list; entries without a text id and a numeric time are skipped. */
  constructor(stored: unknown = []) {
    if (!Array.isArray(stored)) return
    for (const e of stored as unknown[]) {
      if (typeof e !== 'object' || e === null) continue
      const { id, conv, at } = e as Record<string, unknown>
      if (typeof id !== 'string' || typeof at !== 'number' || Number.isNaN(at)) continue
      this.entries.set(id, { id, conv: typeof conv === 'string' ? conv : '', at })
    }
  }

  get size(): number {
    return this.entries.size
  }

  add(entry: ExpiryEntry): void {
    this.entries.set(entry.id, entry)
  }

  remove(id: string): void {
    this.entries.delete(id)
  }

  /** Entries due by now, removed from the queue, oldest first. */
  due(now: number): ExpiryEntry[] {
    const due = [...this.entries.values()].filter((e) => e.at <= now).sort((a, b) => a.at - b.at)
    for (const e of due) this.entries.delete(e.id)
    return due
  }

  next(): number | undefined {
    let next: number | undefined
    for (const e of this.entries.values()) if (next === undefined || e.at < next) next = e.at
    return next
  }

  toJSON(): ExpiryEntry[] {
    return [...this.entries.values()]
  }
}

/** How long the expiry timer sleeps: never under 50 ms, never over a minute. */
export function expiryDelay(next: number, now: number): number {
  return Math.max(50, Math.min(next - now, 60_000))
}

const UNITS = [
  ['w', 604_800],
  ['d', 86_400],
  ['h', 3_600],
  ['m', 60],
  ['s', 1],
] as const

/** The largest unit that divides the timer exactly, for labels. */
export function timerUnit(seconds: number): { n: number; unit: 'w' | 'd' | 'h' | 'm' | 's' } {
  for (const [unit, size] of UNITS) {
    if (seconds > 0 && seconds % size === 0) return { n: seconds / size, unit }
  }
  return { n: seconds, unit: 's' }
}

interface Stamped {
  ttl?: number
  ttl_ts?: number
  restrict?: boolean
  restrict_ts?: number
}

/** A timer message sets the conversation's timer unless a later one already did. */
export function applyTimer<C extends Stamped>(conv: C, ttl: number, ts: number): boolean {
  if (conv.ttl_ts !== undefined && conv.ttl_ts > ts) return false
  conv.ttl = ttl
  conv.ttl_ts = ts
  return true
}

/** A restriction message switches the conversation unless a later one already did. */
export function applyRestrict<C extends Stamped>(conv: C, on: boolean, ts: number): boolean {
  if (conv.restrict_ts !== undefined && conv.restrict_ts > ts) return false
  conv.restrict = on
  conv.restrict_ts = ts
  return true
}
