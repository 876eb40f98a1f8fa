import { applyCtlTo, type ControlAction, MAX_EDIT_CHARS, WEEK_MS } from '../controlRules'
import { type Delivery, MAX_CIPHERTEXT_CHARS, readDelivery } from '../delivery'
import { MAX_TARGET_ID } from '../envelope'
import { megolmSessionId } from '../messageCrypto'
import type { Message } from '../records'
import { normaliseSpoilers } from '../spoilers'
import { isRecord, KV } from './core'
import { EngineDeletion } from './deletion'
import { type ListCaps, RecordList } from './recordList'

/** Deliveries waiting for their room key, per conversation. */
export const PENDING_MEGOLM_CAPS: ListCaps = {
  itemBytes: MAX_CIPHERTEXT_CHARS + 4_096,
  count: 1_000,
  bytes: 16 * 1_048_576,
}

/** Controls waiting for their target, per conversation; the body keeps only what the control uses. */
export const PENDING_CTL_CAPS: ListCaps = {
  itemBytes: 65_536,
  count: 500,
  bytes: 1_048_576,
  maxAgeMs: WEEK_MS,
}

const MAX_VOTE_CHOICES = 12

/** A waiting list dropped older entries, or refused one too large to keep. */
export class WaitingListError extends Error {
  constructor(
    readonly code: 'pending_dropped' | 'pending_too_large',
    message: string,
  ) {
    super(message)
    this.name = 'WaitingListError'
  }
}

/** Deliveries waiting for their room key and controls waiting for their target. */
export abstract class EnginePending extends EngineDeletion {
  protected readonly pendingMegolm = new RecordList<Delivery>(this.db, KV.pendingMegolm, PENDING_MEGOLM_CAPS, this.now)
  protected readonly pendingCtl = new RecordList<ControlAction>(this.db, KV.pendingCtl, PENDING_CTL_CAPS, this.now)
  private pendingMigrated: Promise<void> | null = null
  /** Whether any delivery waits for a room key; unknown until first counted. */
  private megolmWaiting: boolean | undefined

  /** Moves lists stored as one value by earlier versions into one record per item. */
  private pendingReady(): Promise<void> {
    this.pendingMigrated ??= this.migratePending().catch((err) => {
      this.pendingMigrated = null
      throw err
    })
    return this.pendingMigrated
  }

  private async migratePending(): Promise<void> {
    const megolm = await this.db.getKV<unknown>(KV.pendingMegolm)
    if (megolm !== undefined) {
      for (const raw of Array.isArray(megolm) ? megolm : []) {
        const d = isRecord(raw) ? readDelivery(raw) : null
        if (d) await this.pendingMegolm.add(d.conv, d)
      }
      await this.db.delKV(KV.pendingMegolm)
    }
    const ctl = await this.db.getKV<unknown>(KV.pendingCtl)
    if (ctl !== undefined) {
      for (const raw of Array.isArray(ctl) ? ctl : []) {
        const a = readAction(raw)
        if (a) await this.pendingCtl.add(a.conv, a, a.target)
      }
      await this.db.delKV(KV.pendingCtl)
    }
  }

  private reportDropped(what: string, dropped: number): void {
    if (dropped) this.report(new WaitingListError('pending_dropped', `${dropped} older waiting ${what} dropped`))
  }

  protected async addPending(d: Delivery): Promise<void> {
    await this.pendingReady()
    this.megolmWaiting = true
    const { stored, dropped } = await this.pendingMegolm.add(d.conv, d)
    this.reportDropped('deliveries', dropped)
    if (stored) return
    this.report(new WaitingListError('pending_too_large', 'a delivery too large to wait for its room key'))
    await this.storeUndecryptable(d)
  }

  /** Decrypts again, in arrival order, the waiting deliveries of `conv` that use this session. */
  protected async retryPending(conv: string, sessionId: string): Promise<void> {
    // most room keys find nothing waiting: one count, then none at all
    if (this.megolmWaiting === false) return
    await this.pendingReady()
    this.megolmWaiting ??= (await this.pendingMegolm.count()) > 0
    if (!this.megolmWaiting) return
    const done: string[] = []
    for (const { key, value: d } of await this.pendingMegolm.entries(conv)) {
      if (megolmSessionId(d.ciphertext) !== sessionId) continue
      done.push(key)
      let plaintext: string
      try {
        plaintext = await this.decrypt(d)
      } catch {
        await this.storeUndecryptable(d)
        continue
      }
      try {
        await this.processPlaintext(d, plaintext)
      } catch (err) {
        await this.keepFailed(d, plaintext, err, { acked: true })
      }
    }
    if (!done.length) return
    await this.pendingMegolm.remove(done)
    if (this.megolmWaiting) this.megolmWaiting = (await this.pendingMegolm.count()) > 0
  }

  protected async addPendingCtl(a: ControlAction): Promise<void> {
    const kept = waitingAction(a)
    if (!kept) return
    await this.pendingReady()
    const { stored, dropped } = await this.pendingCtl.add(kept.conv, kept, kept.target)
    this.reportDropped('controls', dropped)
    if (!stored) this.report(new WaitingListError('pending_too_large', 'a control too large to wait for its message'))
    else this.ctlPending = true
  }

  protected async applyPendingCtl(m: Message): Promise<void> {
    if (this.ctlPending === false) return
    await this.pendingReady()
    this.ctlPending ??= (await this.pendingCtl.count()) > 0
    if (!this.ctlPending) return
    const mine = await this.pendingCtl.entries(m.conv_id, m.id)
    if (!mine.length) return
    const fresh = mine.map((e) => e.value).filter((a) => a.ts >= this.now() - WEEK_MS)
    for (const a of fresh.sort((x, y) => x.ts - y.ts)) applyCtlTo(m, a, this.me)
    await this.pendingCtl.remove(mine.map((e) => e.key))
    this.ctlPending = (await this.pendingCtl.count()) > 0
  }

  protected override async dropPendingCtl(conv: string, ids: string[]): Promise<void> {
    if (this.ctlPending === false || !ids.length) return
    await this.pendingReady()
    for (const id of new Set(ids)) await this.pendingCtl.removeScope(conv, id)
  }

  protected abstract decrypt(d: Delivery): Promise<string>

  protected abstract processPlaintext(d: Delivery, plaintext: string): Promise<void>

  protected abstract storeUndecryptable(d: Delivery): Promise<void>

  /** Keeps a delivery whose processing failed for a later try. */
  protected abstract keepFailed(
    d: Delivery,
    plaintext: string | undefined,
    err: unknown,
    o?: { attempts?: number; acked?: boolean },
  ): Promise<void>
}

/** A stored action as earlier versions kept it, when it is one. */
function readAction(raw: unknown): ControlAction | null {
  if (!isRecord(raw) || !isRecord(raw.body)) return null
  const { type, target, conv, from, ts } = raw
  if (typeof type !== 'string' || typeof target !== 'string' || typeof conv !== 'string') return null
  if (typeof from !== 'string' || typeof ts !== 'number' || !Number.isFinite(ts)) return null
  return waitingAction({ type, target, conv, from, ts, body: raw.body })
}

/**
 * What a waiting action keeps: the members its control reads, nothing else; null when it could
 * never apply.
 */
export function waitingAction(a: ControlAction): ControlAction | null {
  if (!a.target || a.target.length > MAX_TARGET_ID) return null
  const b = a.body
  const body: Record<string, unknown> = { target: a.target }
  switch (a.type) {
    case 'reaction':
      if (typeof b.emoji !== 'string') return null
      body.emoji = b.emoji
      break
    case 'edit': {
      if (typeof b.text !== 'string' || b.text.length > MAX_EDIT_CHARS) return null
      body.text = b.text
      const entities = normaliseSpoilers(b.entities, b.text)
      if (entities.length) body.entities = entities
      break
    }
    case 'vote':
      if (!Array.isArray(b.choices) || b.choices.length > MAX_VOTE_CHOICES) return null
      if (!b.choices.every((c) => Number.isInteger(c))) return null
      body.choices = b.choices
      break
    case 'pin':
      if (typeof b.on !== 'boolean') return null
      body.on = b.on
      break
    case 'live_stop':
      for (const k of ['lat', 'lng', 'acc'] as const) if (typeof b[k] === 'number') body[k] = b[k]
      break
    case 'poll_close':
    case 'viewed':
      break
    default:
      return null
  }
  return { type: a.type, target: a.target, conv: a.conv, from: a.from, ts: a.ts, body }
}
