const TYPING_RESEND_MS = 4_000
const TYPING_EXPIRY_MS = 6_000

/** Sender side: announce typing at most every 4 s per conversation, and one "off" when cleared. */
export class TypingThrottle {
  private lastOn = new Map<string, number>()

  /** true: send "on"; false: send "off"; undefined: send nothing. */
  input(conv: string, text: string, now: number): boolean | undefined {
    if (text.trim() !== '') {
      const last = this.lastOn.get(conv)
      if (last !== undefined && now - last < TYPING_RESEND_MS) return undefined
      this.lastOn.set(conv, now)
      return true
    }
    if (!this.lastOn.has(conv)) return undefined
    this.lastOn.delete(conv)
    return false
  }

  /** After a send, the next keystroke announces typing again. */
  sent(conv: string): void {
    this.lastOn.delete(conv)
  }
}

/** Receiver side: who is typing where, each notice expiring after 6 s. */
export class TypingTracker {
  private byConv = new Map<string, Map<string, number>>()

  /** Returns true when on, or when the user was typing before. */
  set(conv: string, user: string, on: boolean, now: number): boolean {
    if (on) {
      let users = this.byConv.get(conv)
      if (!users) this.byConv.set(conv, (users = new Map()))
      users.set(user, now + TYPING_EXPIRY_MS)
      return true
    }
    return this.clear(conv, user)
  }

  clear(conv: string, user: string): boolean {
    const users = this.byConv.get(conv)
    const removed = users?.delete(user) ?? false
    if (users?.size === 0) this.byConv.delete(conv)
    return removed
  }

  /** Users typing now; expired ones are removed. */
  active(conv: string, now: number): string[] {
    const users = this.byConv.get(conv)
    if (!users) return []
    for (const [user, until] of users) if (until <= now) users.delete(user)
    if (users.size === 0) this.byConv.delete(conv)
    return [...users.keys()]
  }

  conversations(): string[] {
    return [...this.byConv.keys()]
  }

  /** The earliest expiry later than now. */
  nextExpiry(now: number): number | undefined {
    let next: number | undefined
    for (const users of this.byConv.values()) {
      for (const until of users.values()) {
        if (until > now && (next === undefined || until < next)) next = until
      }
    }
    return next
  }
}
