import { newId } from '../../app/ids'
import { SerialQueue } from '../../app/serialQueue'
import { isApiError } from '../../net/apiError'
import { SocketError } from '../../net/socketError'
import type { LocalDb, MessageRecord } from '../../security/localDb'
import { AckQueue } from '../ackQueue'
import { isModerator, statusMayMove } from '../controlRules'
import { parseConvId } from '../convId'
import type { Envelope } from '../envelope'
import type { MemberRole } from '../mentions'
import type { MessageCrypto } from '../messageCrypto'
import type { Message, MessageStatus } from '../records'
import type { EngineCallbacks, EngineGroups, EngineTransport, MessageEngineOptions, PrefsRecord } from './types'

export const TRANSIENT_CODES: ReadonlySet<string> = new Set([
  'offline', 'disconnected', 'timeout', 'network', 'rate_limited', 'internal',
])
export const OUTBOX_INTERVAL_MS = 15_000
export const RECEIPT_MAX_IDS = 500

export const KV = {
  pendingMegolm: 'pending_megolm',
  pendingCtl: 'pending_ctl',
  tombstones: 'del_tombstones',
  cleared: 'del_cleared',
  delOutbox: 'del_outbox',
  schedKeys: 'sched_keys',
  inboundRetry: 'inbound_retry',
  prefs: 'prefs',
} as const

export interface SchedKeyEntry {
  key: string
  from_user: string
  from_device: string
  conv: string
  at: number
}

/** How long a group role lookup may take, and how long its answer is reused. */
export const ROLE_LOOKUP_MS = 5_000
export const ROLE_CACHE_MS = 60_000

/** A group role lookup did not answer in time and no earlier answer was at hand. */
export class RoleLookupError extends Error {
  readonly code = 'role_timeout'
  constructor() {
    super('group role lookup timed out')
    this.name = 'RoleLookupError'
  }
}

/** The de-duplication key of a delivery: its sender's user and device with the id. */
export const seenKey = (user: string, device: string, id: string): string => JSON.stringify([user, device, id])

export const SCHED_KEY_MAX_AGE_MS = 34_560_000_000
export const SCHED_KEYS_MAX = 2_000

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

export const errorCode = (err: unknown): unknown =>
  typeof err === 'object' && err !== null ? (err as { code?: unknown }).code : undefined

/** The outbox code of a failed transmission; transient codes keep a message "sending". */
export function failureCode(err: unknown): string {
  if (err instanceof SocketError) return err.code
  if (isApiError(err)) {
    if (err.status === 0 || err.status >= 500) return 'network'
    if (err.status === 429 || err.code === 'rate_limited') return 'rate_limited'
  }
  return 'error'
}

/** What was stored of a delivery as it arrived: its seen mark and a message with its id. */
export interface EarlyLookup {
  key: string
  msgId: string
  seen: Promise<boolean>
  stored: () => Promise<boolean>
  done: () => void
}

/** The engine's state, its stored lists and the one serial queue every change runs on. */
export abstract class EngineCore {
  readonly me: string
  readonly deviceId: string
  protected readonly crypto: MessageCrypto
  protected readonly transport: EngineTransport
  protected readonly db: LocalDb
  protected readonly groups: EngineGroups
  protected readonly cb: EngineCallbacks
  protected readonly readReceipts: () => boolean
  protected readonly typingOn: () => boolean
  protected readonly now: () => number
  protected readonly inbound = new SerialQueue()
  /** Seen keys stored while a lookup made on a delivery's arrival may still be answered. */
  private readonly seenMeanwhile = new Set<string>()
  private earlyLookups = 0
  /**
   * While a delivery is handled: the message writes its handling starts without waiting, which
   * its seen mark and acknowledgement wait for instead.
   */
  protected deferWrites: { d: object; writes: Promise<void>[]; early?: EarlyLookup } | null = null
  /** Writes the inbound queue started without waiting; each acknowledges its delivery when done. */
  protected readonly settling = new Set<Promise<void>>()
  /** The last announcement waiting for its message to be stored. */
  private announcing: Promise<void> | null = null
  protected readonly acks: AckQueue
  protected readonly inflight = new Set<string>()
  protected refilling = false
  protected ctlPending: boolean | undefined
  /** Server time minus local time, as far as deliveries showed it. */
  protected serverSkew: number | undefined
  protected outboxTimer: ReturnType<typeof setInterval> | null = null
  protected prefsUnsent: PrefsRecord | null = null
  protected readonly roleTimeoutMs: number
  private readonly roles = new Map<string, { role: MemberRole | undefined; at: number }>()
  private schedKeysCache: Record<string, SchedKeyEntry> | undefined
  /** Values only this engine writes, read on every delivery, kept after the first read. */
  private readonly kvCache = new Map<string, unknown>()

  constructor(o: MessageEngineOptions) {
    this.me = o.userId
    this.deviceId = o.deviceId
    this.crypto = o.engine
    this.transport = o.transport
    this.db = o.db
    this.groups = o.groups
    this.cb = o.callbacks ?? {}
    this.readReceipts = o.readReceipts ?? (() => true)
    this.typingOn = o.typing ?? (() => true)
    this.now = o.now ?? Date.now
    this.roleTimeoutMs = o.roleTimeoutMs ?? ROLE_LOOKUP_MS
    this.acks = new AckQueue((ids) => {
      if (this.transport.connected) this.transport.send('ack', { ids })
    }, o.ackDelay ?? 50)
  }

  /** Flushes the outbox every 15 s while connected. */
  start(): void {
    this.outboxTimer ??= setInterval(() => {
      if (this.transport.connected) this.flushOutbox().catch((err) => this.report(err))
    }, OUTBOX_INTERVAL_MS)
  }

  stop(): void {
    if (this.outboxTimer !== null) clearInterval(this.outboxTimer)
    this.outboxTimer = null
    this.acks.stop()
  }

  /** Settles once every delivery and change queued so far has been handled. */
  async idle(): Promise<void> {
    await this.inbound.run(() => undefined)
    while (this.settling.size) await Promise.all(this.settling)
    while (this.announcing) await this.announcing
  }

  protected mutate<T>(job: () => Promise<T>): Promise<T> {
    return this.inbound.run(job)
  }

  /** Runs a change made outside the engine in turn with the engine's own changes. */
  serially<T>(job: () => Promise<T>): Promise<T> {
    return this.mutate(job)
  }

  /**
   * Stores a seen key; a lookup made before cannot miss it. The mark is taken at once, so marks
   * queue in the order of the calls; with `cryptoMark` the session states up to it go along, and
   * with `after` it is stored only with or after those message writes.
   */
  protected async markSeen(key: string, cryptoMark = 0, after?: readonly Promise<void>[]): Promise<void> {
    await this.db.markSeen(key, this.now(), cryptoMark, after)
    if (this.earlyLookups > 0) this.seenMeanwhile.add(key)
  }

  /**
   * Starts the seen lookup of a delivery as it arrives, so that the lookups of a burst run side
   * by side instead of each behind the writes of the deliveries before it. The answer holds
   * together with `seenSince`; call `done` once it is no longer needed.
   */
  protected lookUpSeenEarly(key: string, msgId: string): EarlyLookup {
    this.earlyLookups++
    const early = this.db.lookUpEarly(key, msgId)
    early.seen.catch(() => {})
    let open = true
    return {
      key,
      msgId,
      seen: early.seen,
      stored: early.stored,
      done: () => {
        if (!open) return
        open = false
        early.done()
        if (--this.earlyLookups === 0) this.seenMeanwhile.clear()
      },
    }
  }

  /** Whether the key was stored seen since an early lookup began. */
  protected seenSince(key: string): boolean {
    return this.seenMeanwhile.has(key)
  }

  protected async getMsg(id: string): Promise<Message | undefined> {
    return (await this.db.getMessage(id)) as unknown as Message | undefined
  }

  protected putMsg(m: Message): Promise<void> {
    return this.db.putMessage(m as unknown as MessageRecord)
  }

  /** Stores a message not stored before; its conversation row is written with it. */
  protected putNew(m: Message): Promise<void> {
    return this.db.putMessage(m as unknown as MessageRecord, { fresh: true })
  }

  protected async list<T>(key: string): Promise<T[]> {
    const v = await this.db.getKV<unknown>(key)
    return Array.isArray(v) ? (v as T[]) : []
  }

  protected emit<K extends keyof EngineCallbacks>(name: K, ...args: Parameters<NonNullable<EngineCallbacks[K]>>): void {
    const fn = this.cb[name] as ((...a: unknown[]) => void) | undefined
    try {
      fn?.apply(this.cb, args)
    } catch (err) {
      if (name !== 'onError') this.report(err)
    }
  }

  protected report(err: unknown): void {
    this.emit('onError', err)
  }

  protected announce(m: Message, isNew: boolean): void {
    this.announceAfter(undefined, m, isNew)
  }

  /**
   * Announces a message once `stored` has settled well, and not at all when it fails (the
   * delivery is then tried again and announced then). Announcements keep the order of the calls.
   */
  protected announceAfter(stored: Promise<unknown> | undefined, m: Message, isNew: boolean, first?: () => void): void {
    const emit = () => {
      first?.()
      this.emit('onMessage', m, isNew)
    }
    if (!stored && !this.announcing) return emit()
    const next: Promise<void> = (this.announcing ?? Promise.resolve())
      .then(() => stored)
      .then(emit, () => {})
      .finally(() => {
        if (this.announcing === next) this.announcing = null
      })
    this.announcing = next
  }

  /** Stores a status change when the order of statuses allows it. */
  protected async moveStatus(m: Message, status: MessageStatus): Promise<boolean> {
    if (m.status === status || !statusMayMove(m.status, status)) return false
    m.status = status
    await this.putMsg(m)
    this.announce(m, false)
    return true
  }

  envelope(conv: string, type: string, body: Record<string, unknown>, ctl = false): Envelope {
    const ts = this.now()
    const env: Envelope = {
      v: 1,
      id: newId(ts),
      conv,
      type,
      sender: this.me,
      sender_device: this.deviceId,
      body,
      ts,
    }
    if (ctl) env.ctl = true
    return env
  }

  protected envelopeOf(m: Message): Envelope {
    const env: Envelope = {
      v: 1,
      id: m.id,
      conv: m.conv_id,
      type: m.type,
      sender: this.me,
      sender_device: this.deviceId,
      body: m.body,
      ts: m.ts,
    }
    if (m.fwd) env.fwd = true
    if (m.ttl !== undefined) env.ttl = m.ttl
    return env
  }

  protected async roleIsModerator(groupId: string, user: string): Promise<boolean> {
    return isModerator(await this.roleOf(groupId, user))
  }

  /**
   * A member's role, answered from a recent lookup when there is one. A lookup that takes longer
   * than the time limit answers with the last known role, or fails with `RoleLookupError`.
   */
  protected async roleOf(groupId: string, user: string): Promise<MemberRole | undefined> {
    const key = JSON.stringify([groupId, user])
    const known = this.roles.get(key)
    if (known && this.now() - known.at < ROLE_CACHE_MS) return known.role
    const lookup = Promise.resolve(this.groups.roleOf(groupId, user)).then((role) => {
      this.roles.set(key, { role, at: this.now() })
      return role
    })
    let timer: ReturnType<typeof setTimeout> | undefined
    const late = new Promise<'late'>((resolve) => (timer = setTimeout(() => resolve('late'), this.roleTimeoutMs)))
    try {
      const answer = await Promise.race([lookup, late])
      if (answer !== 'late') return answer
    } finally {
      clearTimeout(timer)
    }
    lookup.catch(() => undefined)
    if (known) return known.role
    throw new RoleLookupError()
  }

  /** Forgets every remembered role, after a group changed. */
  protected forgetRoles(): void {
    this.roles.clear()
  }

  /** The keys of messages scheduled for later, by message id. */
  protected async schedKeys(): Promise<Record<string, SchedKeyEntry>> {
    this.schedKeysCache ??= (await this.db.getKV<Record<string, SchedKeyEntry>>(KV.schedKeys)) ?? {}
    return this.schedKeysCache
  }

  protected async saveSchedKeys(keys: Record<string, SchedKeyEntry>): Promise<void> {
    this.schedKeysCache = undefined
    await this.db.setKV(KV.schedKeys, keys)
    this.schedKeysCache = keys
  }

  /**
   * A `kv` value only this engine writes, read once and then answered from memory. Callers copy
   * it before changing it and store it with `saveCachedKV`.
   */
  protected async cachedKV<T>(key: string, empty: () => T): Promise<T> {
    if (!this.kvCache.has(key)) this.kvCache.set(key, (await this.db.getKV<T>(key)) ?? empty())
    return this.kvCache.get(key) as T
  }

  protected async saveCachedKV(key: string, value: unknown): Promise<void> {
    // a failed write leaves the stored value in doubt: read it again next time
    this.kvCache.delete(key)
    await this.db.setKV(key, value)
    this.kvCache.set(key, value)
  }

  protected async myRole(conv: string): Promise<MemberRole | undefined> {
    const c = parseConvId(conv)
    return c.kind === 'g' ? this.roleOf(c.id, this.me) : undefined
  }

  abstract flushOutbox(): Promise<void>
}
