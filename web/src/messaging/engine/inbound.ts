import { DecryptError } from '../../security/errors'
import { isLivePosition, parseWhisper } from '../bodies'
import { isSelfChat, parseConvId } from '../convId'
import { type Delivery, MAX_CIPHERTEXT_CHARS, readDelivery } from '../delivery'
import { type Envelope, MAX_TARGET_ID, readEnvelope, receiveDisposition } from '../envelope'
import { undecryptablePlaceholder } from '../records'
import { openScheduled } from '../scheduled'
import { errorCode, isRecord, KV, type SchedKeyEntry } from './core'
import { EnginePending } from './pending'
import type { FrameData } from './types'

const REFILL_DELAY_MS = 500
const LIVE_GRACE_MS = 60_000

/** Receiving: frames, decryption, the envelope checks and acknowledgement. */
export abstract class EngineInbound extends EnginePending {
  handleFrame(frame: { t: string; d: FrameData }): void {
    const d = isRecord(frame.d) ? frame.d : {}
    switch (frame.t) {
      case 'deliver':
        this.inbound.run(() => this.receive(d)).catch((err) => this.report(err))
        return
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

  protected async receive(d: FrameData): Promise<void> {
    if (d.ephemeral === true) return this.receiveEphemeral(d)
    if (typeof d.qid !== 'string' || !d.qid || typeof d.msg_id !== 'string' || !d.msg_id) return
    const delivery = readDelivery(d)
    if (!delivery) {
      this.ack(d.qid)
      return
    }
    if (await this.db.hasSeen(delivery.msg_id)) {
      this.ack(delivery.qid)
      return
    }
    // A delivery is never early, so the largest lead seen is the closest bound on the skew.
    if (delivery.ts !== undefined) this.serverSkew = Math.max(this.serverSkew ?? -Infinity, delivery.ts - this.now())
    let plaintext: string
    try {
      plaintext = await this.decrypt(delivery)
    } catch (err) {
      if (errorCode(err) === 'missing_room_key') await this.addPending(delivery)
      else await this.storeUndecryptable(delivery)
      await this.db.markSeen(delivery.msg_id, this.now())
      this.ack(delivery.qid)
      return
    }
    try {
      await this.processPlaintext(delivery, plaintext)
    } catch (err) {
      // Redelivery cannot help: the ciphertext will not decrypt twice.
      this.report(err)
    }
    await this.db.markSeen(delivery.msg_id, this.now())
    this.ack(delivery.qid)
    if (this.crypto.needsRefill) this.scheduleRefill()
  }

  protected override async decrypt(d: Delivery): Promise<string> {
    if (d.ciphertext.length > MAX_CIPHERTEXT_CHARS) throw new DecryptError('bad_format', 'ciphertext too large')
    switch (d.alg) {
      case 'megolm.v1': {
        const c = parseConvId(d.conv)
        if (c.kind !== 'g') throw new DecryptError('wrong_group', 'megolm outside a group')
        return (await this.crypto.decryptGroup(c.id, d.from_device, d.ciphertext)).plaintext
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
      env = readEnvelope(JSON.parse(await this.decrypt(d)))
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
    const keys = (await this.db.getKV<Record<string, SchedKeyEntry>>(KV.schedKeys)) ?? {}
    const e = keys[d.msg_id]
    if (!e || e.from_user !== d.from_user || e.from_device !== d.from_device || e.conv !== d.conv) {
      throw new DecryptError('bad_format', 'no key for scheduled message')
    }
    const text = await openScheduled(e.key, d.ciphertext, d.msg_id, d.from_user, d.from_device)
    delete keys[d.msg_id]
    await this.db.setKV(KV.schedKeys, keys)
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
    await this.putMsg(m)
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
