import { isCallKey, isKeyGen, newCallKey } from './callSignal'

export const CALL_KEY_TIMES = {
  rekeyDebounceMs: 1_000,
  keySwitchDelayMs: 1_000,
  memberRefreshMs: 30_000,
  noKeyAfterMs: 15_000,
  errorWindowMs: 6_000,
  failingAfterMs: 3_000,
} as const

/** Slots the media encryption keeps; a key goes to slot gen mod this. */
export const CALL_KEY_SLOTS = 16

export const keySlot = (gen: number): number => gen % CALL_KEY_SLOTS

export interface RosterEntry {
  /** User id, ":", device id. */
  identity: string
  /** When the participant joined the media room; unknown → Infinity. */
  joinedAt: number
}

/** Secret-carrying: never log an effect. */
export type CallKeyEffect =
  | { type: 'install'; key: string; gen: number }
  | { type: 'sendKey'; identities: string[]; key: string; gen: number }

export interface GroupCallKeysOptions {
  start?: { key: string; from: string }
  now?: () => number
  newKey?: () => string
}

/** The user part of a participant identity, or null when it has none. */
export function identityUser(identity: string): string | null {
  const cut = identity.indexOf(':')
  return cut > 0 && cut < identity.length - 1 ? identity.slice(0, cut) : null
}

/** Chooses the key in use for a group call: the earliest participant leads and rekeys on every change. */
export class GroupCallKeys {
  gen: number
  key: string | null
  from: string
  roster: RosterEntry[] = []
  eligible: string[] = []
  holders = new Set<string>()
  wasLeader = false
  rotateAt: number | null = null
  readonly pending = new Map<string, { gen: number; key: string }>()
  private readonly now: () => number
  private readonly newKey: () => string

  constructor(
    readonly me: string,
    o: GroupCallKeysOptions = {},
  ) {
    this.now = o.now ?? Date.now
    this.newKey = o.newKey ?? newCallKey
    this.gen = o.start ? 0 : -1
    this.key = o.start?.key ?? null
    this.from = o.start?.from ?? ''
  }

  get waiting(): boolean {
    return this.gen < 0
  }

  get isLeader(): boolean {
    return this.leader() === this.me
  }

  get rotationPending(): boolean {
    return this.rotateAt !== null
  }

  leader(): string | null {
    const eligible = new Set(this.eligible)
    let best: RosterEntry | null = null
    for (const e of this.roster) {
      if (!eligible.has(e.identity)) continue
      if (!best || e.joinedAt < best.joinedAt || (e.joinedAt === best.joinedAt && e.identity < best.identity)) best = e
    }
    return best?.identity ?? null
  }

  others(): string[] {
    return this.eligible.filter((id) => id !== this.me)
  }

  setRoster(entries: readonly RosterEntry[], isMember: (userId: string) => boolean): CallKeyEffect[] {
    const byId = new Map<string, number>()
    for (const e of entries) {
      if (typeof e?.identity !== 'string' || !e.identity) continue
      const at = typeof e.joinedAt === 'number' && Number.isFinite(e.joinedAt) ? e.joinedAt : Infinity
      byId.set(e.identity, Math.min(at, byId.get(e.identity) ?? Infinity))
    }
    if (!byId.has(this.me)) byId.set(this.me, Infinity)
    // Whoever left starts over if they come back: their generations count from 1 again.
    for (const e of this.roster) {
      if (byId.has(e.identity)) continue
      this.pending.delete(e.identity)
      if (this.from === e.identity) this.from = ''
    }
    this.roster = [...byId].map(([identity, joinedAt]) => ({ identity, joinedAt }))
    this.eligible = this.roster
      .map((e) => e.identity)
      .filter((id) => {
        if (id === this.me) return true
        const user = identityUser(id)
        return user !== null && isMember(user)
      })

    const out: CallKeyEffect[] = []
    const leader = this.leader()
    if (leader && leader !== this.me) {
      const kept = this.pending.get(leader)
      if (kept) {
        this.pending.delete(leader)
        out.push(...this.onKey(leader, kept.gen, kept.key))
      }
    }
    if (leader !== this.me) {
      this.wasLeader = false
      this.rotateAt = null
      return out
    }
    const others = this.others()
    if (this.wasLeader) {
      const same = others.length === this.holders.size && others.every((id) => this.holders.has(id))
      if (!same) this.schedule()
      return out
    }
    this.wasLeader = true
    this.holders = new Set()
    if (others.length) this.schedule()
    else if (this.gen < 0) out.push(...this.rotate())
    return out
  }

  /** A pending rotation is not pushed back by later changes. */
  schedule(): void {
    if (this.rotateAt === null) this.rotateAt = this.now() + CALL_KEY_TIMES.rekeyDebounceMs
  }

  tick(): CallKeyEffect[] {
    if (this.rotateAt === null || this.now() < this.rotateAt) return []
    this.rotateAt = null
    return this.isLeader ? this.rotate() : []
  }

  rotate(): CallKeyEffect[] {
    this.gen = Math.max(this.gen, 0) + 1
    this.key = this.newKey()
    this.from = this.me
    const others = this.others()
    this.holders = new Set(others)
    const out: CallKeyEffect[] = [{ type: 'install', key: this.key, gen: this.gen }]
    if (others.length) out.push({ type: 'sendKey', identities: others, key: this.key, gen: this.gen })
    return out
  }

  onKey(sender: string, gen: number, key: string): CallKeyEffect[] {
    if (sender === this.me || !isKeyGen(gen) || !isCallKey(key)) return []
    if (sender !== this.leader()) {
      const kept = this.pending.get(sender)
      if (!kept || gen > kept.gen) this.pending.set(sender, { gen, key })
      return []
    }
    if (sender === this.from && gen <= this.gen) return []
    this.gen = gen
    this.key = key
    this.from = sender
    return [{ type: 'install', key, gen }]
  }
}

export type E2eeStatus = 'ok' | 'waiting' | 'no_key' | 'decrypt_error'

export interface ErrorBurst {
  first: number
  last: number
}

/** Adds one decryption error of `identity` at `now`; stale bursts are dropped. Returns a new map. */
export function noteDecryptError(
  bursts: ReadonlyMap<string, ErrorBurst>,
  identity: string,
  now: number,
): Map<string, ErrorBurst> {
  const out = pruneBursts(bursts, now)
  const prev = out.get(identity)
  out.set(identity, prev ? { first: prev.first, last: now } : { first: now, last: now })
  return out
}

/** The bursts whose last error is younger than the error window. */
export function pruneBursts(bursts: ReadonlyMap<string, ErrorBurst>, now: number): Map<string, ErrorBurst> {
  const out = new Map<string, ErrorBurst>()
  for (const [id, b] of bursts) if (now - b.last < CALL_KEY_TIMES.errorWindowMs) out.set(id, b)
  return out
}

/** Participants whose media has failed to decrypt for long enough to be shown as undecryptable. */
export function failingParticipants(bursts: ReadonlyMap<string, ErrorBurst>, now: number): string[] {
  return [...pruneBursts(bursts, now)]
    .filter(([, b]) => b.last - b.first >= CALL_KEY_TIMES.failingAfterMs)
    .map(([id]) => id)
}

export interface E2eeInput {
  group: boolean
  /** No call key yet. */
  waiting: boolean
  /** When the media session came up, or null. */
  mediaUpAt: number | null
  /** Other participants present now. */
  remotes: number
  bursts: ReadonlyMap<string, ErrorBurst>
}

/** The end-to-end state the call screen shows. */
export function e2eeStatus(input: E2eeInput, now: number): { status: E2eeStatus; failing: string[] } {
  if (!input.group) return { status: 'ok', failing: failingParticipants(input.bursts, now) }
  if (input.waiting) {
    const late =
      input.mediaUpAt !== null && input.remotes > 0 && now - input.mediaUpAt >= CALL_KEY_TIMES.noKeyAfterMs
    return { status: late ? 'no_key' : 'waiting', failing: [] }
  }
  const failing = failingParticipants(input.bursts, now)
  return { status: failing.length ? 'decrypt_error' : 'ok', failing }
}
