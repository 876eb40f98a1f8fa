import { SocketError } from '../../net/socketError'
import { isSelfChat, parseConvId } from '../convId'
import type { Envelope } from '../envelope'
import { sealForSending } from '../franking'
import type { DeviceCiphertext } from '../messageCrypto'
import { type Message, type MessageStatus, ownMessageRecord } from '../records'
import { maskSpoilers, normaliseSpoilers } from '../spoilers'
import { EngineCore, failureCode, seenKey, TRANSIENT_CODES } from './core'
import type { FrameData, SendOptions, TextOptions, TransmitOptions } from './types'

const REPLY_PREVIEW_CHARS = 120
/** The relay takes no ciphertext longer than this, nor a frame larger than the next. */
export const MAX_SEND_CIPHERTEXT_CHARS = 262_144
export const MAX_SEND_FRAME_BYTES = 1_048_576
// room for the frame's own members around the request
const FRAME_MARGIN_BYTES = 256
const utf8 = new TextEncoder()

/** A message the relay would refuse for its size: it fails alone instead of blocking the outbox. */
function tooLarge(): SocketError {
  return new SocketError('message_too_large', 'the message is too large to send')
}
const WHISPER_CTL_KINDS: ReadonlySet<string> = new Set(['edit', 'reaction', 'vote', 'poll_close', 'pin'])

/** Sending messages: the outbox and the encrypted transmission of envelopes. */
export abstract class EngineOutbox extends EngineCore {
  async sendText(conv: string, text: string, replyTo?: Message, o: TextOptions = {}): Promise<Message> {
    const body: Record<string, unknown> = { text }
    const entities = normaliseSpoilers(o.entities, text)
    if (entities.length) body.entities = entities
    if (Array.isArray(o.mentions)) {
      const mentions = [...new Set(o.mentions as unknown[])].filter((v): v is string => typeof v === 'string')
      if (mentions.length) body.mentions = mentions
    }
    if (o.link && text.includes(o.link.url)) body.link = o.link
    if (replyTo) body.reply_to = { id: replyTo.id, sender: replyTo.sender_user, preview: replyPreview(replyTo) }
    return this.sendMessage(conv, replyTo ? 'reply' : 'text', body, replyTo?.id, { ttl: o.ttl, whisper: o.whisper })
  }

  async sendMessage(
    conv: string,
    type: string,
    body: Record<string, unknown>,
    repliedId?: string,
    o: SendOptions = {},
  ): Promise<Message> {
    parseConvId(conv)
    const whisper = Array.isArray(o.whisper) && o.whisper.length === 0 ? undefined : o.whisper
    const m = ownMessageRecord({
      conv,
      me: this.me,
      device: this.deviceId,
      type,
      body,
      fwd: o.fwd,
      ttl: o.ttl,
      whisper,
      now: this.now(),
    })
    if (repliedId !== undefined) m.reply_to = repliedId
    // A new id has no record for another change to overwrite, so it is stored at once rather
    // than behind the deliveries waiting in the inbound queue. Its status changes queue as usual.
    await this.putNew(m)
    await this.markSeen(seenKey(this.me, this.deviceId, m.id))
    this.announce(m, true)
    this.deliverOutgoing(m).catch((err) => this.report(err))
    return m
  }

  async retry(id: string): Promise<void> {
    const m = await this.mutate(async () => {
      const cur = await this.getMsg(id)
      if (!cur || cur.sender_user !== this.me || (cur.status !== 'failed' && cur.status !== 'sending')) return undefined
      if (cur.status === 'failed') {
        cur.status = 'sending'
        await this.putMsg(cur)
        this.announce(cur, false)
      }
      return cur
    })
    if (m) await this.deliverOutgoing(m)
  }

  async setStatus(m: Message, status: MessageStatus): Promise<void> {
    await this.mutate(async () => {
      const cur = await this.getMsg(m.id)
      if (cur) await this.moveStatus(cur, status)
    })
  }

  /** Sends every "sending" message of this device, oldest first, while connected. */
  private flushing: Promise<void> | null = null
  private flushAgain = false

  /**
   * One flush at a time, in time order: a flush asked for while one runs goes after it, else the
   * second would skip the message the first is sending and send a later one ahead of it.
   */
  override flushOutbox(): Promise<void> {
    if (this.flushing) {
      this.flushAgain = true
      return this.flushing
    }
    this.flushing = (async () => {
      try {
        do {
          this.flushAgain = false
          await this.flushOnce()
        } while (this.flushAgain)
      } finally {
        this.flushing = null
      }
    })()
    return this.flushing
  }

  private async flushOnce(): Promise<void> {
    const waiting = (await this.db.messagesByStatus('sending')) as unknown as Message[]
    const mine = waiting
      .filter((m) => m.sender_user === this.me && m.sender_device === this.deviceId)
      .sort((a, b) => a.ts - b.ts)
    for (const m of mine) {
      if (!this.transport.connected) return
      await this.deliverOutgoing(m)
    }
  }

  async deliverOutgoing(m: Message): Promise<void> {
    if (this.inflight.has(m.id) || !this.transport.connected) return
    this.inflight.add(m.id)
    try {
      // An earlier flush may have sent it since the caller read it.
      const fresh = await this.getMsg(m.id)
      if (!fresh || fresh.status !== 'sending') return
      m = fresh
      const env = this.envelopeOf(m)
      const whisper = parseConvId(m.conv_id).kind === 'g' && m.whisper?.length ? m.whisper : undefined
      if (whisper) {
        env.whisper = whisper
        await this.transmitWhisper(m.conv_id, env, whisper)
        void this.sendWhisperNotice(m)
      } else {
        await this.transmit(m.conv_id, env)
      }
      await this.mutate(async () => {
        const cur = await this.getMsg(m.id)
        if (!cur) return
        let changed = false
        if (cur.type === 'view_once' && typeof cur.body.file_id === 'string') {
          cur.body = { kind: cur.body.kind }
          changed = true
        }
        if (cur.status === 'sending') {
          cur.status = isSelfChat(cur.conv_id, this.me) ? 'delivered' : 'sent'
          changed = true
        }
        if (changed) {
          await this.putMsg(cur)
          this.announce(cur, false)
        }
      })
    } catch (err) {
      if (!TRANSIENT_CODES.has(failureCode(err))) {
        await this.mutate(async () => {
          const cur = await this.getMsg(m.id)
          if (cur) await this.moveStatus(cur, 'failed')
        })
      }
      this.report(err)
    } finally {
      this.inflight.delete(m.id)
    }
  }

  protected sendRequest(
    msgId: string,
    conv: string,
    to: DeviceCiphertext[] | { device_id: string }[],
    extra: { ciphertext?: string; ephemeral?: boolean; frank?: string },
  ): FrameData {
    const req: FrameData = { msg_id: msgId, conv }
    if (extra.ciphertext !== undefined) {
      req.ciphertext = extra.ciphertext
      req.alg = 'megolm.v1'
    }
    req.to = to
    if (extra.ephemeral) req.ephemeral = true
    if (extra.frank !== undefined) req.frank = extra.frank
    const texts = extra.ciphertext !== undefined ? [extra.ciphertext] : to.map((t) => ('ciphertext' in t ? t.ciphertext : ''))
    if (texts.some((c) => c.length > MAX_SEND_CIPHERTEXT_CHARS)) throw tooLarge()
    if (utf8.encode(JSON.stringify(req)).length + FRAME_MARGIN_BYTES > MAX_SEND_FRAME_BYTES) throw tooLarge()
    return req
  }

  /** Ciphertexts are longer than their plaintext, so a plaintext over the limit need not be encrypted. */
  protected checkPlaintextSize(text: string): void {
    if (text.length > MAX_SEND_CIPHERTEXT_CHARS) throw tooLarge()
  }

  /** Encrypts and sends one envelope to its conversation; answers the devices sent to. */
  async transmit(conv: string, env: Envelope, isRetry = false, o: TransmitOptions = {}): Promise<string[]> {
    const c = parseConvId(conv)
    const ephemeral = o.ephemeral === true
    const { text, frank } = sealForSending(env, ephemeral)
    this.checkPlaintextSize(text)
    try {
      if (c.kind === 'u') {
        let to: DeviceCiphertext[]
        if (c.id === this.me || o.selfOnly) {
          to = await this.crypto.encryptForUsers([this.me], text)
          if (!to.length) return []
        } else {
          // The peer must be reached: my own devices alone do not make a message sent.
          const theirs = await this.crypto.encryptForUsers([c.id], text)
          if (!theirs.length) throw new SocketError('no_devices', 'recipient has no devices with keys')
          to = [...theirs, ...(await this.crypto.encryptForUsers([this.me], text))]
        }
        await this.transport.request('send', this.sendRequest(env.id, conv, to, { ephemeral, frank }))
        return to.map((d) => d.device_id)
      }
      const members = await this.groups.memberIds(c.id)
      const prep = await this.crypto.prepareGroup(c.id, members)
      if (prep.roomKey && prep.roomKey.targets.length) {
        await this.transport.request('send', this.sendRequest(prep.roomKey.msgId, conv, prep.roomKey.targets, {}))
        await this.crypto.markShared(c.id, prep.sessionId, prep.roomKey.targets.map((t) => t.device_id))
      }
      const ciphertext = await this.crypto.encryptGroup(c.id, text)
      if (!prep.recipients.length) return []
      const to = prep.recipients.map((device_id) => ({ device_id }))
      await this.transport.request('send', this.sendRequest(env.id, conv, to, { ciphertext, ephemeral, frank }))
      return prep.recipients
    } catch (err) {
      if (isRetry || !(err instanceof SocketError) || err.code !== 'unknown_device') throw err
      this.crypto.forgetDevices(c.kind === 'u' ? [...new Set([c.id, this.me])] : undefined)
      return this.transmit(conv, env, true, o)
    }
  }

  /** Sends a group whisper with Olm to the listed users and my other devices. */
  async transmitWhisper(conv: string, env: Envelope, users: string[], isRetry = false): Promise<string[]> {
    const { text, frank } = sealForSending(env)
    this.checkPlaintextSize(text)
    const listed = [...new Set(users)].filter((u) => u !== this.me)
    try {
      const theirs = listed.length ? await this.crypto.encryptForUsers(listed, text) : []
      if (!theirs.length) throw new SocketError('no_devices', 'recipients have no devices with keys')
      const to = [...theirs, ...(await this.crypto.encryptForUsers([this.me], text))]
      await this.transport.request('send', this.sendRequest(env.id, conv, to, { frank }))
      return to.map((d) => d.device_id)
    } catch (err) {
      if (isRetry || !(err instanceof SocketError) || err.code !== 'unknown_device') throw err
      this.crypto.forgetDevices([...listed, this.me])
      return this.transmitWhisper(conv, env, users, true)
    }
  }

  /** A control that concerns a whisper goes only to that whisper's participants. */
  transmitFor(target: Message, env: Envelope): Promise<string[]> {
    if (target.whisper?.length && WHISPER_CTL_KINDS.has(env.type)) {
      const users = [...new Set([...target.whisper, target.sender_user])].filter((u) => u !== this.me)
      return this.transmitWhisper(target.conv_id, env, users)
    }
    return this.transmit(target.conv_id, env)
  }

  /** Olm to my other devices only; nothing when I have none. */
  async sendOwn(conv: string, env: Envelope): Promise<string[]> {
    const to = await this.crypto.encryptForUsers([this.me], JSON.stringify(env))
    if (!to.length) return []
    await this.transport.request('send', this.sendRequest(env.id, conv, to, {}))
    return to.map((d) => d.device_id)
  }

  async sendWhisperNotice(m: Message): Promise<void> {
    if (!m.whisper?.length) return
    try {
      await this.transmit(m.conv_id, this.envelope(m.conv_id, 'whisper_notice', { target: m.id, to: m.whisper }, true))
    } catch (err) {
      this.report(err)
    }
  }
}

function replyPreview(m: Message): string {
  let text = ''
  if (typeof m.body.text === 'string') text = maskSpoilers(m.body.text, m.body.entities)
  else if (m.type === 'attachment' && typeof m.body.name === 'string') text = m.body.name
  return text.slice(0, REPLY_PREVIEW_CHARS)
}
