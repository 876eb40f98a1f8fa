import { DecryptError } from '../../security/errors'
import { isLivePosition, parseWhisper } from '../bodies'
import { isSelfChat, parseConvId } from '../convId'
import { type Delivery, MAX_CIPHERTEXT_CHARS, readDelivery } from '../delivery'
import { type Envelope, MAX_TARGET_ID, readEnvelope, receiveDisposition } from '../envelope'
import { undecryptablePlaceholder } from '../records'
import { openScheduled } from '../scheduled'
import { type EarlyLookup, errorCode, isRecord, KV, seenKey } from './core'
import { GroupMembers } from './membership'
import { EnginePending } from './pending'
import { type ListCaps, RecordList } from './recordList'
import type { FrameData } from './types'

const REFILL_DELAY_MS = 500
const LIVE_GRACE_MS = 60_000
/** How many more times a delivery whose handling failed is tried, one try per connection. */
export const RECEIVE_RETRIES = 3
const UNKEPT_MAX = 100
/** How many deliveries of a burst are handled before the page's other tasks get a turn. */
const BURST_TURN = 128

let turns: { port: MessagePort; waiting: (() => void)[] } | null = null

/** Settles once the tasks already queued (finished seals, transactions) have run, without a timer's delay. */
function otherTasks(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((done) => setTimeout(done, 0))
  if (!turns) {
    const channel = new MessageChannel()
    const waiting: (() => void)[] = []
    channel.port1.onmessage = () => waiting.shift()?.()
    // in Node the port would keep the process alive
    ;(channel.port1 as { unref?: () => void }).unref?.()
    turns = { port: channel.port2, waiting }
  }
  const { port, waiting } = turns
  return new Promise((done) => {
    waiting.push(done)
    port.postMessage(0)
  })
}

const KEPT_CAPS: ListCaps = {
  itemBytes: 2 * MAX_CIPHERTEXT_CHARS + 8_192,
  count: 200,
  bytes: 16 * 1_048_576,
}

/** A delivery kept for another try, with its plaintext when it was decrypted. */
interface KeptDelivery {
  d: Delivery
  plaintext?: string
  attempts: number
}

/** A delivery failed every try and was dropped. */
export class ReceiveGaveUpError extends Error {
  readonly code = 'receive_gave_up'
  constructor(readonly attempts: number) {
    super(`a delivery failed ${attempts} times and was dropped`)
    this.name = 'ReceiveGaveUpError'
  }
}

/** Receiving: frames, decryption, the envelope checks and acknowledgement. */
export abstract class EngineInbound extends EnginePending {
  protected readonly members = new GroupMembers(this.groups, this.now)
  private readonly kept = new RecordList<KeptDelivery>(this.db, KV.inboundRetry, KEPT_CAPS, this.now)
  /** Failed deliveries the database could not keep, by seen key, until the relay sends them again. */
  private readonly unkept = new Map<string, { attempts: number; plaintext?: string }>()
  /** Seen keys whose write is under way. */
  private readonly seenPending = new Set<string>()
  /** Settles once the deliveries so far have queued their seen marks. */
  private seenTurn: Promise<void> = Promise.resolve()
  /** Deliveries waiting in the queue, and those handled in a row since the page last had a turn. */
  private queued = 0
  private inARow = 0

  handleFrame(frame: { t: string; d: FrameData }): void {
    const d = isRecord(frame.d) ? frame.d : {}
    switch (frame.t) {
      case 'deliver': {
        const { from_user: user, from_device: device, msg_id: id } = d
        const early =
          d.ephemeral !== true && typeof user === 'string' && typeof device === 'string' && typeof id === 'string'
            ? this.lookUpSeenEarly(seenKey(user, device, id), id)
            : undefined
        this.queued++
        this.inbound
          .run(async () => {
            if (--this.queued > 0 && ++this.inARow >= BURST_TURN) {
              // a long burst lets the page in between: the seals and commits of the part
              // handled so far go on while the rest is decrypted
              this.inARow = 0
              await otherTasks()
            } else if (this.queued === 0) this.inARow = 0
            return this.receive(d, early)
          })
          .catch((err) => this.report(err))
          .finally(() => early?.done())
        return
      }
      case 'delivered':
        this.onDelivered(d).catch((err) => this.report(err))
        return
      case 'event':
        this.onEvent(d)
        return
    }
  }

  protected ack(qid: string): void {
    this.acks.add(qid)
  }

  protected async receive(d: FrameData, early?: EarlyLookup): Promise<void> {
    if (d.ephemeral === true) return this.receiveEphemeral(d)
    if (typeof d.qid !== 'string' || !d.qid || typeof d.msg_id !== 'string' || !d.msg_id) return
    const delivery = readDelivery(d)
    if (!delivery) {
      this.ack(d.qid)
      return
    }
    const seen = seenKey(delivery.from_user, delivery.from_device, delivery.msg_id)
    const seenBefore = early?.key === seen ? early.seen : this.db.hasSeen(seen)
    if (this.seenPending.has(seen) || this.seenSince(seen) || (await seenBefore)) {
      this.ack(delivery.qid)
      return
    }
    // A failed lookup leaves the delivery unacknowledged: it comes again after a reconnection.
    if (!(await this.fromMember(delivery))) {
      this.report(new Error('sender is not a member of the group; delivery dropped'))
      return this.settle(delivery, seen)
    }
    // A delivery is never early, so the largest lead seen is the closest bound on the skew.
    if (delivery.ts !== undefined) this.serverSkew = Math.max(this.serverSkew ?? -Infinity, delivery.ts - this.now())
    const earlier = this.unkept.get(seen)
    let plaintext = earlier?.plaintext
    let decrypted = false
    try {
      if (await this.idScheduledByOther(delivery)) {
        this.report(new Error("a delivery under the id of another sender's scheduled message; dropped"))
        return await this.settle(delivery, seen)
      }
      if (plaintext === undefined) {
        try {
          plaintext = await this.decrypt(delivery)
        } catch (err) {
          if (errorCode(err) === 'missing_room_key') await this.addPending(delivery)
          else await this.storeUndecryptable(delivery)
          return await this.settle(delivery, seen)
        }
        decrypted = true
        if (this.crypto.needsRefill) this.scheduleRefill()
      }
      const writes: Promise<void>[] = []
      this.deferWrites = { d: delivery, writes }
      if (early?.key === seen && early.msgId === delivery.msg_id) this.deferWrites.early = early
      try {
        await this.processPlaintext(delivery, plaintext)
      } finally {
        this.deferWrites = null
      }
      // the session states and room keys it left go with its seen mark
      this.settleLater(delivery, seen, plaintext, earlier?.attempts ?? 0, writes, this.db.cryptoMark())
    } catch (err) {
      await this.keepFailed(delivery, plaintext, err, { attempts: earlier?.attempts ?? 0 })
      // its plaintext is kept: the session state it left may be written
      if (decrypted) this.writeHeldInTurn(this.db.cryptoMark())
    }
  }

  /**
   * The next turn among the seen marks, which queue in delivery order: the session states a mark
   * carries are then written only together with, or after, every delivery before it. `pass` once
   * this delivery's mark is queued, or once it is settled otherwise.
   */
  private nextTurn(): { turn: Promise<void>; pass: () => void } {
    const turn = this.seenTurn
    let pass!: () => void
    this.seenTurn = new Promise<void>((done) => (pass = done))
    return { turn, pass }
  }

  /** Writes the session states up to `cryptoMark` once the deliveries before are marked. */
  private writeHeldInTurn(cryptoMark: number): void {
    const { turn, pass } = this.nextTurn()
    void turn.then(() => {
      this.db.writeHeld(cryptoMark).catch(() => {})
      pass()
    })
  }

  /**
   * Marks a handled delivery seen together with the writes it left under way (in their
   * transaction, or a later one once they are stored) and the session state its decryption left,
   * and acknowledges it once that is stored, without holding up the next delivery: a copy that
   * arrives meanwhile is known by `seenPending`. Should a write fail, the delivery is kept with
   * its plaintext as any failed handling is.
   */
  private settleLater(
    d: Delivery,
    seen: string,
    plaintext: string,
    attempts: number,
    writes: Promise<void>[],
    cryptoMark: number,
  ): void {
    this.seenPending.add(seen)
    const { turn, pass } = this.nextTurn()
    const done: Promise<void> = turn
      .then(() => {
        const marked = this.markSeen(seen, cryptoMark, writes)
        pass()
        return Promise.all([marked, ...writes])
      })
      .then(
        () => {
          this.seenPending.delete(seen)
          this.unkept.delete(seen)
          this.ack(d.qid)
        },
        (err) => {
          this.seenPending.delete(seen)
          // the deliveries behind may go on: this one's plaintext is kept below
          return this.mutate(() => this.keepFailed(d, plaintext, err, { attempts }))
        },
      )
      .catch((err) => this.report(err))
      .finally(() => this.settling.delete(done))
    this.settling.add(done)
  }

  /** Marks a handled delivery seen and acknowledges it. */
  private async settle(d: Delivery, seen: string): Promise<void> {
    await this.markSeen(seen)
    this.unkept.delete(seen)
    this.ack(d.qid)
  }

  /** The advance key of a scheduled message names its sender; nobody else may use its id. */
  private async idScheduledByOther(d: Delivery): Promise<boolean> {
    const e = (await this.schedKeys())[d.msg_id]
    return e !== undefined && (e.from_user !== d.from_user || e.from_device !== d.from_device)
  }

  /**
   * Keeps a delivery whose handling failed (a database write, a role lookup, a fault) for another
   * try at the next connection, with its plaintext when it has one, since an Olm or scheduled
   * ciphertext does not open twice. When the database cannot keep it either, it stays
   * unacknowledged so the relay hands it over again. After `RECEIVE_RETRIES` tries it is dropped
   * with a report.
   */
  protected override async keepFailed(
    d: Delivery,
    plaintext: string | undefined,
    err: unknown,
    o: { attempts?: number; acked?: boolean } = {},
  ): Promise<void> {
    this.report(err)
    const seen = seenKey(d.from_user, d.from_device, d.msg_id)
    const attempts = (o.attempts ?? 0) + 1
    if (attempts > RECEIVE_RETRIES) return this.giveUp(d, seen, attempts, o.acked)
    const kept: KeptDelivery = { d: plaintext === undefined ? d : { ...d, ciphertext: '' }, attempts }
    if (plaintext !== undefined) kept.plaintext = plaintext
    try {
      const { stored } = await this.kept.add(d.conv, kept)
      if (!stored) return this.giveUp(d, seen, attempts, o.acked)
    } catch (keepErr) {
      this.report(keepErr)
      if (o.acked) return
      // Without its plaintext a redelivered Olm copy becomes a placeholder; memory is bounded too.
      if (this.unkept.size < UNKEPT_MAX) {
        this.unkept.set(seen, plaintext === undefined ? { attempts } : { attempts, plaintext })
      }
      return
    }
    this.unkept.delete(seen)
    if (!o.acked) this.ack(d.qid)
  }

  private async giveUp(d: Delivery, seen: string, attempts: number, acked = false): Promise<void> {
    this.report(new ReceiveGaveUpError(attempts))
    this.unkept.delete(seen)
    try {
      await this.markSeen(seen)
    } catch (err) {
      this.report(err)
    }
    if (!acked) this.ack(d.qid)
  }

  /** Tries the kept deliveries again, oldest first; run once a connection is up. */
  retryKept(): Promise<void> {
    return this.mutate(async () => {
      for (const { key, value } of await this.kept.entries()) {
        const { d, attempts } = value
        const seen = seenKey(d.from_user, d.from_device, d.msg_id)
        let plaintext = value.plaintext
        const { turn, pass } = this.nextTurn()
        try {
          if (plaintext === undefined) {
            try {
              plaintext = await this.decrypt(d)
            } catch (err) {
              if (errorCode(err) === 'missing_room_key') await this.addPending(d)
              else await this.storeUndecryptable(d)
              plaintext = undefined
            }
          }
          if (plaintext !== undefined) await this.processPlaintext(d, plaintext)
          const cryptoMark = this.db.cryptoMark()
          await turn
          const marked = this.markSeen(seen, cryptoMark)
          pass()
          await marked
          await this.kept.remove([key])
        } catch (err) {
          void turn.then(pass)
          this.report(err)
          if (attempts + 1 > RECEIVE_RETRIES) {
            await this.kept.remove([key])
            await this.giveUp(d, seen, attempts + 1, true)
          } else {
            const next: KeptDelivery = { d, attempts: attempts + 1 }
            if (plaintext !== undefined) next.plaintext = plaintext
            await this.kept.put(key, next)
          }
        }
      }
    })
  }

  /** Group deliveries (room keys, messages, whispers, history) count only from members. */
  protected async fromMember(d: Delivery): Promise<boolean> {
    const c = parseConvId(d.conv)
    if (c.kind !== 'g' || d.from_user === this.me) return true
    return this.members.has(c.id, d.from_user)
  }

  protected override async decrypt(d: Delivery): Promise<string> {
    if (d.ciphertext.length > MAX_CIPHERTEXT_CHARS) throw new DecryptError('bad_format', 'ciphertext too large')
    switch (d.alg) {
      case 'megolm.v1': {
        const c = parseConvId(d.conv)
        if (c.kind !== 'g') throw new DecryptError('wrong_group', 'megolm outside a group')
        return (await this.crypto.decryptGroup(c.id, d.from_user, d.from_device, d.ciphertext)).plaintext
      }
      case 'olm.v1':
        return this.crypto.decryptOlm(d.from_user, d.from_device, d.ciphertext)
      case 'sched.v1':
        return this.decryptScheduled(d)
      default:
        throw new DecryptError('bad_format', 'unknown algorithm ' + d.alg)
    }
  }

  protected async receiveEphemeral(raw: FrameData): Promise<void> {
    const d = readDelivery(raw)
    if (!d || d.from_user === this.me) return
    let env: Envelope | null
    try {
      if (d.alg !== 'olm.v1' && d.alg !== 'megolm.v1') return
      if (!(await this.fromMember(d))) return
      const before = this.db.cryptoMark()
      const plaintext = await this.decrypt(d)
      // never marked seen: the session state it left goes with the next batch
      const cryptoMark = this.db.cryptoMark()
      if (cryptoMark !== before) this.writeHeldInTurn(cryptoMark)
      env = readEnvelope(JSON.parse(plaintext))
    } catch {
      return
    }
    if (!env || env.id !== d.msg_id || env.sender !== d.from_user || env.sender_device !== d.from_device) return
    if (!this.convMatches(d, env)) return
    if (env.type === 'live_location_update') return this.receiveLiveUpdate(d, env)
    if (env.type !== 'typing' || typeof env.body.on !== 'boolean') return
    if (this.typingOn()) this.emit('onTyping', d.conv, d.from_user, env.body.on)
  }

  /**
   * The envelope names the conversation as its sender sees it, and a direct delivery from
   * someone else is filed only in the chat with that sender.
   */
  protected convMatches(d: Delivery, env: Envelope): boolean {
    const fromMe = d.from_user === this.me
    const direct = parseConvId(d.conv).kind === 'u'
    if (direct && !fromMe) return d.conv === 'u:' + d.from_user && env.conv === 'u:' + this.me
    return env.conv === d.conv
  }

  protected async receiveLiveUpdate(d: Delivery, env: Envelope): Promise<void> {
    const target = env.body.target
    if (typeof target !== 'string' || !isLivePosition(env.body) || d.ts === undefined) return
    const m = await this.getMsg(target)
    if (!m || m.type !== 'live_location' || m.sender_user !== d.from_user || m.conv_id !== d.conv) return
    const until = m.body.until
    if (m.recalled || m.live_stopped !== undefined || !isLivePosition(m.body)) return
    if (typeof until !== 'number' || d.ts > until + LIVE_GRACE_MS) return
    if (m.live_last && d.ts <= m.live_last.ts) return
    const { lat, lng, acc } = env.body
    m.live_last = acc === undefined ? { lat, lng, ts: d.ts } : { lat, lng, acc, ts: d.ts }
    await this.putMsg(m)
    this.announce(m, false)
  }

  /** Opens a scheduled delivery with the key its sender sent ahead, then forgets the key. */
  protected async decryptScheduled(d: Delivery): Promise<string> {
    const keys = { ...(await this.schedKeys()) }
    const e = keys[d.msg_id]
    if (!e || e.from_user !== d.from_user || e.from_device !== d.from_device || e.conv !== d.conv) {
      throw new DecryptError('bad_format', 'no key for scheduled message')
    }
    const text = await openScheduled(e.key, d.ciphertext, d.msg_id, d.from_user, d.from_device)
    delete keys[d.msg_id]
    await this.saveSchedKeys(keys)
    return text
  }

  protected scheduleRefill(): void {
    if (this.refilling) return
    this.refilling = true
    setTimeout(() => {
      this.crypto
        .refillKeys()
        .catch((err) => this.report(err))
        .finally(() => (this.refilling = false))
    }, REFILL_DELAY_MS)
  }

  protected override async storeUndecryptable(d: Delivery): Promise<void> {
    // A message already stored stays: a redelivered copy no longer decrypts.
    if (await this.getMsg(d.msg_id)) return
    const m = undecryptablePlaceholder({ ...d, ts: d.ts ?? this.now() })
    await this.putNew(m)
    this.announce(m, true)
  }

  protected override async processPlaintext(d: Delivery, plaintext: string): Promise<void> {
    let parsed: unknown
    try {
      parsed = JSON.parse(plaintext)
    } catch {
      return this.storeUndecryptable(d)
    }
    const env = readEnvelope(parsed)
    if (!env) return this.storeUndecryptable(d)
    if (env.sender !== d.from_user || env.sender_device !== d.from_device || env.id !== d.msg_id) {
      this.report(new Error('envelope sender/id mismatch; message dropped'))
      return
    }
    const fromMe = d.from_user === this.me
    const c = parseConvId(d.conv)
    if (c.kind === 'u' && !fromMe && d.conv !== 'u:' + d.from_user) {
      // A relay may not file one peer's message in the chat with another.
      if (receiveDisposition(env) === 'store') await this.storeUndecryptable(d)
      return
    }
    if (env.conv !== (c.kind === 'u' && !fromMe ? 'u:' + this.me : d.conv)) return this.storeUndecryptable(d)
    let whisper: string[] | undefined
    if (env.whisper !== undefined) {
      const list = parseWhisper(env.whisper, d.from_user)
      if (d.alg !== 'olm.v1' || c.kind !== 'g' || !list || !(fromMe || list.includes(this.me))) return
      whisper = list
    }
    await this.dispatch(d, env, plaintext, fromMe, whisper)
  }

  async onDelivered(d: FrameData): Promise<void> {
    const { msg_id: id, user_id: user } = d
    if (typeof id !== 'string' || typeof user !== 'string' || !id || id.length > MAX_TARGET_ID) return
    await this.mutate(async () => {
      const m = await this.getMsg(id)
      if (!m || m.sender_user !== this.me) return
      if (user !== this.me || isSelfChat(m.conv_id, this.me)) await this.moveStatus(m, 'delivered')
    })
  }

  protected onEvent(d: FrameData): void {
    if (typeof d.kind !== 'string') return
    const event = d as FrameData & { kind: string }
    switch (event.kind) {
      case 'devices_changed':
        if (typeof event.user_id === 'string') this.crypto.forgetDevices([event.user_id])
        break
      case 'device_revoked':
        this.crypto.forgetDevices([this.me])
        break
      case 'group_updated':
        this.members.forget(typeof event.group_id === 'string' ? event.group_id : undefined)
        this.forgetRoles()
        this.crypto.forgetDevices()
        break
      case 'contact_removed':
      case 'contact_added':
        this.crypto.forgetDevices()
        break
    }
    this.emit('onEvent', event)
  }

  protected abstract dispatch(
    d: Delivery,
    env: Envelope,
    plaintext: string,
    fromMe: boolean,
    whisper: string[] | undefined,
  ): Promise<void>
}
