import { base64ToBytes } from '../app/base64'
import { newId } from '../app/ids'
import { SerialQueue } from '../app/serialQueue'
import { sleep } from '../app/timing'
import { isApiError } from '../net/apiError'
import { SocketError } from '../net/socketError'
import { DecryptError } from '../security/errors'
import type { LocalDb, MessageRecord } from '../security/localDb'
import { AckQueue } from './ackQueue'
import { isLivePosition, parseLiveLocation, parsePoll, parseWhisper } from './bodies'
import { normaliseChatTheme } from './chatTheme'
import {
  applyCtlTo,
  canEdit,
  canRecall,
  isModerator,
  isPinnable,
  isReactable,
  isValidReaction,
  mayRemove,
  matchingTombstone,
  MAX_DELETE_IDS,
  MAX_EDIT_CHARS,
  mergeTombstones,
  parseChoices,
  parseDeleteIds,
  parseWhisperNotice,
  RECALL_WINDOW_MS,
  recallApplies,
  statusMayMove,
  WEEK_MS,
  wasSent,
  type ControlAction,
  type Tombstone,
} from './controlRules'
import { isSelfChat, parseConvId } from './convId'
import { MAX_CIPHERTEXT_CHARS, readDelivery, type Delivery } from './delivery'
import { MAX_TARGET_ID, OLM_ONLY_KINDS, readEnvelope, receiveDisposition, type Envelope } from './envelope'
import { frankRecord, sealForSending } from './franking'
import type { LinkPreview } from './linkPreview'
import type { MemberRole } from './mentions'
import { megolmSessionId, type DeviceCiphertext, type MessageCrypto } from './messageCrypto'
import {
  ownMessageRecord,
  receivedMessageRecord,
  undecryptablePlaceholder,
  type Message,
  type MessageStatus,
} from './records'
import { openScheduled, SCHED_KEY_BYTES } from './scheduled'
import { maskSpoilers, normaliseSpoilers } from './spoilers'

export type FrameData = Record<string, unknown>

/** The realtime socket as the engine uses it. */
export interface EngineTransport {
  readonly connected: boolean
  /** Rejects with a `SocketError`. */
  request(kind: string, data: FrameData): Promise<FrameData>
  send(kind: string, data: FrameData): boolean
}

export interface EngineGroups {
  memberIds(groupId: string): Promise<string[]>
  roleOf(groupId: string, userId: string): Promise<MemberRole | undefined> | MemberRole | undefined
}

export interface CallSignalEvent {
  conv: string
  from_user: string
  from_device: string
  ts: number
  body: Record<string, unknown>
}

export interface StoryEvent {
  type: string
  body: Record<string, unknown>
  from_user: string
  from_device: string
  ts: number
}

/** How the engine tells the client object what happened; each becomes one of its events. */
export interface EngineCallbacks {
  onMessage?(message: Message, isNew: boolean): void
  onReadSync?(conv: string, ids: string[]): void
  onEvent?(event: FrameData & { kind: string }): void
  onCallSignal?(signal: CallSignalEvent): void
  onProfileKey?(user: string, key: { key: string; version: number }, ts: number): void
  onPrefs?(record: PrefsRecord): void
  onTransferOffer?(offer: Record<string, unknown>, fromDevice: string): void
  onLists?(delta: Record<string, unknown>): void
  onTyping?(conv: string, user: string, on: boolean): void
  onStory?(event: StoryEvent): void
  onChatTheme?(conv: string, theme: string, bg: string, ts: number): void
  onGroupHistory?(groupId: string, fromUser: string, notice: Record<string, unknown>, ts: number): void
  onRemoved?(conv: string, messages: Message[], info: { chat: boolean }): void
  onError?(error: unknown): void
}

/** My two synchronised switches as of `ts`. */
export interface PrefsRecord {
  read_receipts: boolean
  typing?: boolean
  ts: number
}

export interface MessageEngineOptions {
  userId: string
  deviceId: string
  engine: MessageCrypto
  transport: EngineTransport
  db: LocalDb
  groups: EngineGroups
  callbacks?: EngineCallbacks
  /** Current values of the two synchronised switches. */
  readReceipts?: () => boolean
  typing?: () => boolean
  ackDelay?: number
  now?: () => number
}

export interface TransmitOptions {
  ephemeral?: boolean
  selfOnly?: boolean
}

export interface SendOptions {
  fwd?: boolean
  ttl?: number
  whisper?: unknown
}

export interface TextOptions {
  entities?: unknown
  mentions?: unknown
  link?: LinkPreview
  ttl?: number
  whisper?: unknown
}

interface DeleteOutboxEntry {
  conv: string
  env: Envelope
  own: boolean
}

export const TRANSIENT_CODES: ReadonlySet<string> = new Set([
  'offline', 'disconnected', 'timeout', 'network', 'rate_limited', 'internal',
])
export const OUTBOX_INTERVAL_MS = 15_000
const REFILL_DELAY_MS = 500
const PENDING_MEGOLM_MAX = 1_000
const PENDING_CTL_MAX = 500
const DEL_OUTBOX_MAX = 500
const RECEIPT_MAX_IDS = 500
const XFER_OFFER_WINDOW_MS = 900_000
const STORY_SESSION_BATCH = 50
const STORY_MANY_USERS = 40
const STORY_GAP_MS = 220
const STORY_ATTEMPTS = 4
const STORY_RATE_WAIT_MS = 1_500
const LIVE_GRACE_MS = 60_000
const REPLY_PREVIEW_CHARS = 120
const WHISPER_CTL_KINDS: ReadonlySet<string> = new Set(['edit', 'reaction', 'vote', 'poll_close', 'pin'])

const KV = {
  pendingMegolm: 'pending_megolm',
  pendingCtl: 'pending_ctl',
  tombstones: 'del_tombstones',
  cleared: 'del_cleared',
  delOutbox: 'del_outbox',
  schedKeys: 'sched_keys',
  prefs: 'prefs',
} as const

interface SchedKeyEntry {
  key: string
  from_user: string
  from_device: string
  conv: string
  at: number
}

const SCHED_KEY_MAX_AGE_MS = 34_560_000_000
const SCHED_KEYS_MAX = 2_000

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

const errorCode = (err: unknown): unknown =>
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

/**
 * Turns messages into encrypted sends and deliveries back into messages and their effects. Every
 * change to a stored message or to the engine's stored lists runs on one serial queue, shared by
 * the inbound deliveries and the sending side, so neither side overwrites the other's update.
 */
export class MessageEngine {
  readonly me: string
  readonly deviceId: string
  private readonly crypto: MessageCrypto
  private readonly transport: EngineTransport
  private readonly db: LocalDb
  private readonly groups: EngineGroups
  private readonly cb: EngineCallbacks
  private readonly readReceipts: () => boolean
  private readonly typingOn: () => boolean
  private readonly now: () => number
  private readonly inbound = new SerialQueue()
  private readonly acks: AckQueue
  private readonly inflight = new Set<string>()
  private refilling = false
  private ctlPending: boolean | undefined
  /** Server time minus local time, as far as deliveries showed it. */
  private serverSkew: number | undefined
  private outboxTimer: ReturnType<typeof setInterval> | null = null
  private prefsUnsent: PrefsRecord | null = null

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
  idle(): Promise<void> {
    return this.inbound.run(() => undefined)
  }

  // ---- storage ------------------------------------------------------------------------------

  private mutate<T>(job: () => Promise<T>): Promise<T> {
    return this.inbound.run(job)
  }

  private async getMsg(id: string): Promise<Message | undefined> {
    return (await this.db.getMessage(id)) as unknown as Message | undefined
  }

  private putMsg(m: Message): Promise<void> {
    return this.db.putMessage(m as unknown as MessageRecord)
  }

  private async list<T>(key: string): Promise<T[]> {
    const v = await this.db.getKV<unknown>(key)
    return Array.isArray(v) ? (v as T[]) : []
  }

  private emit<K extends keyof EngineCallbacks>(name: K, ...args: Parameters<NonNullable<EngineCallbacks[K]>>): void {
    const fn = this.cb[name] as ((...a: unknown[]) => void) | undefined
    try {
      fn?.apply(this.cb, args)
    } catch (err) {
      if (name !== 'onError') this.report(err)
    }
  }

  private report(err: unknown): void {
    this.emit('onError', err)
  }

  private announce(m: Message, isNew: boolean): void {
    this.emit('onMessage', m, isNew)
  }

  /** Stores a status change when the order of statuses allows it. */
  private async moveStatus(m: Message, status: MessageStatus): Promise<boolean> {
    if (m.status === status || !statusMayMove(m.status, status)) return false
    m.status = status
    await this.putMsg(m)
    this.announce(m, false)
    return true
  }

  // ---- envelopes ----------------------------------------------------------------------------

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

  private envelopeOf(m: Message): Envelope {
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

  // ---- sending ------------------------------------------------------------------------------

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
    await this.mutate(async () => {
      await this.putMsg(m)
      await this.db.markSeen(m.id, this.now())
    })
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

  /** Sends every "sending" message of this device, oldest first, while connected. */
  async flushOutbox(): Promise<void> {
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

  private sendRequest(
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
    return req
  }

  /** Encrypts and sends one envelope to its conversation; answers the devices sent to. */
  async transmit(conv: string, env: Envelope, isRetry = false, o: TransmitOptions = {}): Promise<string[]> {
    const c = parseConvId(conv)
    const ephemeral = o.ephemeral === true
    const { text, frank } = sealForSending(env, ephemeral)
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

  /** My synced lists go to my other devices only. */
  syncLists(delta: Record<string, unknown>): Promise<string[]> {
    const conv = 'u:' + this.me
    return this.transmit(conv, this.envelope(conv, 'lists', delta, true))
  }

  /** A transfer offer for one device of mine. */
  async sendTransferOffer(deviceId: string, offer: Record<string, unknown>): Promise<void> {
    const conv = 'u:' + this.me
    const env = this.envelope(conv, 'xfer_offer', offer, true)
    const to = await this.crypto.encryptForUsers([this.me], JSON.stringify(env), undefined, (d) => d === deviceId)
    if (!to.length) throw new SocketError('no_devices', 'target device has no keys')
    await this.transport.request('send', this.sendRequest(env.id, conv, to, {}))
  }

  /** A new-member history notice for the devices of the given users only. */
  async sendGroupHistory(groupId: string, userIds: string[], notice: Record<string, unknown>): Promise<void> {
    const conv = 'g:' + groupId
    const env = this.envelope(conv, 'group_history', notice, true)
    const to = await this.crypto.encryptForUsers(userIds, JSON.stringify(env), groupId)
    if (!to.length) return
    await this.transport.request('send', this.sendRequest(env.id, conv, to, {}))
  }

  /**
   * Sends a story control to each user separately, with up to four attempts each; answers the
   * users that could not be reached.
   */
  async sendStoryCtl(
    userIds: string[],
    type: string,
    bodyFor: (user: string) => Record<string, unknown>,
    o: { sleep?: (ms: number) => Promise<void>; gapMs?: number } = {},
  ): Promise<string[]> {
    const users = [...new Set(userIds)]
    const wait = o.sleep ?? sleep
    const gap = o.gapMs ?? (users.length > STORY_MANY_USERS ? STORY_GAP_MS : 0)
    for (let i = 0; i < users.length; i += STORY_SESSION_BATCH) {
      try {
        await this.crypto.ensureSessions(users.slice(i, i + STORY_SESSION_BATCH))
      } catch (err) {
        this.report(err)
      }
    }
    const failed: string[] = []
    for (const user of users) {
      if (!this.transport.connected) {
        failed.push(user)
        continue
      }
      const conv = 'u:' + user
      const env = this.envelope(conv, type, bodyFor(user), true)
      let reached = false
      for (let attempt = 1; attempt <= STORY_ATTEMPTS; attempt++) {
        try {
          const to = await this.transmit(conv, env, true)
          reached = to.length > 0 || user === this.me
          break
        } catch (err) {
          const code = err instanceof SocketError ? err.code : ''
          if (code === 'unknown_device') {
            this.crypto.forgetDevices([user])
            continue
          }
          if (code === 'rate_limited') {
            await wait(STORY_RATE_WAIT_MS * attempt)
            continue
          }
          break
        }
      }
      if (!reached) failed.push(user)
      if (gap) await wait(gap)
    }
    return failed
  }

  async setStatus(m: Message, status: MessageStatus): Promise<void> {
    await this.mutate(async () => {
      const cur = await this.getMsg(m.id)
      if (cur) await this.moveStatus(cur, status)
    })
  }

  /** Run when the socket reaches "open". */
  async onConnected(): Promise<void> {
    try {
      await this.crypto.refillKeys()
    } catch (err) {
      this.report(err)
    }
    await this.flushOutbox()
    await this.flushDeleteOutbox()
    if (this.prefsUnsent) this.syncPrefs(this.prefsUnsent).catch((err) => this.report(err))
  }

  /** Stores my switches and sends them to my other devices; kept for the next connection when offline. */
  async syncPrefs(record: PrefsRecord): Promise<void> {
    await this.mutate(() => this.db.setKV(KV.prefs, record))
    this.prefsUnsent = record
    if (!this.transport.connected) return
    const conv = 'u:' + this.me
    const body: Record<string, unknown> = { read_receipts: record.read_receipts }
    if (typeof record.typing === 'boolean') body.typing = record.typing
    const env = this.envelope(conv, 'prefs', body, true)
    env.ts = record.ts
    await this.transmit(conv, env)
    if (this.prefsUnsent === record) this.prefsUnsent = null
  }

  /** Takes in my switches from another of my devices, the later record winning. */
  private async applyPrefs(env: Envelope): Promise<void> {
    const { read_receipts: rr, typing } = env.body
    if ((typeof rr !== 'boolean' && typeof typing !== 'boolean') || typeof env.ts !== 'number') return
    const stored = await this.db.getKV<PrefsRecord>(KV.prefs)
    if (stored && stored.ts >= env.ts) return
    const record: PrefsRecord = {
      read_receipts: typeof rr === 'boolean' ? rr : (stored?.read_receipts ?? this.readReceipts()),
      ts: env.ts,
    }
    const t = typeof typing === 'boolean' ? typing : stored?.typing
    if (typeof t === 'boolean') record.typing = t
    await this.db.setKV(KV.prefs, record)
    this.emit('onPrefs', record)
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

  // ---- receiving ----------------------------------------------------------------------------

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

  private ack(qid: string): void {
    this.acks.add(qid)
  }

  private async receive(d: FrameData): Promise<void> {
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

  private async decrypt(d: Delivery): Promise<string> {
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

  private async receiveEphemeral(raw: FrameData): Promise<void> {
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
  private convMatches(d: Delivery, env: Envelope): boolean {
    const fromMe = d.from_user === this.me
    const direct = parseConvId(d.conv).kind === 'u'
    if (direct && !fromMe) return d.conv === 'u:' + d.from_user && env.conv === 'u:' + this.me
    return env.conv === d.conv
  }

  private async receiveLiveUpdate(d: Delivery, env: Envelope): Promise<void> {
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

  /** Keeps the key of a message scheduled for later; the first key for a message wins. */
  private async storeSchedKey(d: Delivery, body: Record<string, unknown>): Promise<void> {
    const { target, key } = body
    if (typeof target !== 'string' || !target || target.length > MAX_TARGET_ID || typeof key !== 'string') return
    try {
      if (base64ToBytes(key).length !== SCHED_KEY_BYTES) return
    } catch {
      return
    }
    const keys = (await this.db.getKV<Record<string, SchedKeyEntry>>(KV.schedKeys)) ?? {}
    if (keys[target]) return
    const now = this.now()
    const kept = Object.entries(keys)
      .filter(([, e]) => e.at >= now - SCHED_KEY_MAX_AGE_MS)
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, SCHED_KEYS_MAX - 1)
    const next = Object.fromEntries(kept)
    next[target] = { key, from_user: d.from_user, from_device: d.from_device, conv: d.conv, at: now }
    await this.db.setKV(KV.schedKeys, next)
  }

  /** Opens a scheduled delivery with the key its sender sent ahead, then forgets the key. */
  private async decryptScheduled(d: Delivery): Promise<string> {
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

  private scheduleRefill(): void {
    if (this.refilling) return
    this.refilling = true
    setTimeout(() => {
      this.crypto
        .refillKeys()
        .catch((err) => this.report(err))
        .finally(() => (this.refilling = false))
    }, REFILL_DELAY_MS)
  }

  private async storeUndecryptable(d: Delivery): Promise<void> {
    // A message already stored stays: a redelivered copy no longer decrypts.
    if (await this.getMsg(d.msg_id)) return
    const m = undecryptablePlaceholder({ ...d, ts: d.ts ?? this.now() })
    await this.putMsg(m)
    this.announce(m, true)
  }

  private async addPending(d: Delivery): Promise<void> {
    const list = await this.list<Delivery>(KV.pendingMegolm)
    list.push(d)
    await this.db.setKV(KV.pendingMegolm, list.slice(-PENDING_MEGOLM_MAX))
  }

  private async retryPending(sessionId: string): Promise<void> {
    const list = await this.list<Delivery>(KV.pendingMegolm)
    const rest: Delivery[] = []
    let any = false
    for (const d of list) {
      if (megolmSessionId(d.ciphertext) !== sessionId) {
        rest.push(d)
        continue
      }
      any = true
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
        this.report(err)
      }
    }
    if (any) await this.db.setKV(KV.pendingMegolm, rest)
  }

  private async processPlaintext(d: Delivery, plaintext: string): Promise<void> {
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

  private async roleIsModerator(groupId: string, user: string): Promise<boolean> {
    return isModerator(await this.groups.roleOf(groupId, user))
  }

  private async dispatch(
    d: Delivery,
    env: Envelope,
    plaintext: string,
    fromMe: boolean,
    whisper: string[] | undefined,
  ): Promise<void> {
    const olm = d.alg === 'olm.v1'
    if (OLM_ONLY_KINDS.has(env.type) && !olm) return
    const c = parseConvId(d.conv)
    const direct = c.kind === 'u'
    const selfConv = d.conv === 'u:' + this.me
    const time = d.ts ?? env.ts
    const body = env.body
    const action = (type = env.type): ControlAction => ({
      type,
      target: typeof body.target === 'string' ? body.target : '',
      conv: d.conv,
      from: d.from_user,
      ts: time,
      body,
    })
    switch (env.type) {
      case 'room_key':
        try {
          await this.retryPending(await this.crypto.receiveRoomKey(d.from_user, d.from_device, d.conv, body))
        } catch (err) {
          this.report(err)
        }
        return
      case 'call_signal':
        this.emit('onCallSignal', { conv: d.conv, from_user: d.from_user, from_device: d.from_device, ts: time, body })
        return
      case 'profile':
        // Peer zones are applied by the profile distribution, which is not in this engine yet.
        return
      case 'profile_key': {
        const key = parseProfileKey(body)
        if (direct && key) this.emit('onProfileKey', d.from_user, key, typeof env.ts === 'number' ? env.ts : time)
        return
      }
      case 'recall':
        return this.applyRecall(d, body, time)
      case 'delete':
        return this.applyDelete(d, body)
      case 'clear': {
        const before = body.before_ts
        if (typeof before !== 'number' || !Number.isFinite(before) || before <= 0) return
        if (!fromMe && !(direct && !selfConv)) return
        return this.clearLocal(d.conv, Math.min(before, time), body.chat === true)
      }
      case 'whisper_notice': {
        if (direct || fromMe || whisper) return
        const notice = parseWhisperNotice(body, d.from_user)
        if (!notice || notice.to.includes(this.me)) return
        const { fwd: _f, ttl: _t, ...plain } = env
        return this.storeEnvelope(d, { ...plain, body: notice }, fromMe)
      }
      case 'receipt':
        return this.applyReceipt(d, body, fromMe)
      case 'reaction':
      case 'edit':
      case 'vote':
      case 'poll_close':
      case 'viewed':
        return this.applyCtl(action())
      case 'pin':
        if (!direct && !(await this.roleIsModerator(c.id, d.from_user))) return
        return this.applyCtl(action())
      case 'typing':
      case 'live_location_update':
        return
      case 'live_location_stop':
        return this.applyCtl(action('live_stop'))
      case 'sched_key':
        return this.storeSchedKey(d, body)
      case 'live_location': {
        const { fwd: _f, ...rest } = env
        const live = { ...parseLiveLocation(body, env.ts) }
        return this.storeEnvelope(d, { ...rest, body: live }, fromMe, undefined, whisper)
      }
      case 'chat_theme': {
        if (!direct || typeof body.theme !== 'string' || typeof body.bg !== 'string') return
        const theme = normaliseChatTheme(body.theme, body.bg)
        await this.storeEnvelope(d, { ...env, body: theme }, fromMe)
        this.emit('onChatTheme', d.conv, theme.theme, theme.bg, time)
        return
      }
      case 'restrict':
        if (!direct && !(await this.roleIsModerator(c.id, d.from_user))) return
        return this.storeEnvelope(d, env, fromMe, undefined, whisper)
      case 'view_once': {
        const { fwd: _f, ...rest } = env
        let vbody = body
        if (body.kind === 'image' || body.kind === 'video') {
          const { thumb: _thumb, ...noThumb } = body
          vbody = noThumb
        }
        return this.storeEnvelope(d, { ...rest, body: vbody }, fromMe, undefined, whisper)
      }
      case 'prefs':
        if (fromMe && selfConv) await this.applyPrefs(env)
        return
      case 'xfer_offer': {
        if (!fromMe || d.from_device === this.deviceId || !selfConv) return
        if (Math.abs(this.now() - env.ts) > XFER_OFFER_WINDOW_MS) return
        this.emit('onTransferOffer', body, d.from_device)
        return
      }
      case 'lists':
        if (fromMe && selfConv) this.emit('onLists', body)
        return
      case 'story':
      case 'story_view':
      case 'story_delete':
      case 'story_prefs':
        if (!direct || (env.type === 'story_prefs' && !(fromMe && selfConv))) return
        this.emit('onStory', { type: env.type, body, from_user: d.from_user, from_device: d.from_device, ts: time })
        return
      case 'group_history':
        if (direct || fromMe) return
        this.emit('onGroupHistory', c.id, d.from_user, body, time)
        return
    }
    if (env.ctl === true) return
    return this.storeEnvelope(d, env, fromMe, plaintext, whisper)
  }

  private async storeEnvelope(
    d: Delivery,
    env: Envelope,
    fromMe: boolean,
    plaintext?: string,
    whisper?: string[],
  ): Promise<void> {
    if (await this.getMsg(env.id)) return
    const frank = !fromMe && plaintext !== undefined ? frankRecord(d, plaintext, env) : undefined
    const m = receivedMessageRecord(d, env, fromMe, { whisper, frank })
    if (await this.deletedBefore(m)) return
    await this.applyPendingCtl(m)
    await this.putMsg(m)
    if (!fromMe) this.emit('onTyping', m.conv_id, m.sender_user, false)
    this.announce(m, true)
  }

  // ---- control actions ----------------------------------------------------------------------

  private async applyCtl(a: ControlAction): Promise<void> {
    if (!a.target || a.target.length > MAX_TARGET_ID) return
    if (a.type === 'reaction' && a.body.emoji !== '' && !isValidReaction(a.body.emoji)) return
    const m = await this.getMsg(a.target)
    if (!m) return this.addPendingCtl(a)
    if (applyCtlTo(m, a, this.me)) {
      await this.putMsg(m)
      this.announce(m, false)
    }
  }

  private async addPendingCtl(a: ControlAction): Promise<void> {
    const fresh = (await this.list<ControlAction>(KV.pendingCtl)).filter((x) => x.ts >= this.now() - WEEK_MS)
    fresh.push(a)
    await this.db.setKV(KV.pendingCtl, fresh.slice(-PENDING_CTL_MAX))
    this.ctlPending = true
  }

  private async applyPendingCtl(m: Message): Promise<void> {
    if (this.ctlPending === false) return
    const list = await this.list<ControlAction>(KV.pendingCtl)
    this.ctlPending = list.length > 0
    const mine = list.filter((a) => a.target === m.id)
    if (!mine.length) return
    for (const a of mine.sort((x, y) => x.ts - y.ts)) applyCtlTo(m, a, this.me)
    const rest = list.filter((a) => a.target !== m.id)
    await this.db.setKV(KV.pendingCtl, rest)
    this.ctlPending = rest.length > 0
  }

  private async dropPendingCtl(ids: string[]): Promise<void> {
    if (this.ctlPending === false || !ids.length) return
    const list = await this.list<ControlAction>(KV.pendingCtl)
    const gone = new Set(ids)
    const rest = list.filter((a) => !gone.has(a.target))
    if (rest.length !== list.length) await this.db.setKV(KV.pendingCtl, rest)
    this.ctlPending = rest.length > 0
  }

  private async applyRecall(d: Delivery, body: Record<string, unknown>, time: number): Promise<void> {
    const target = body.target
    if (typeof target !== 'string' || !target || target.length > MAX_TARGET_ID) return
    const m = await this.getMsg(target)
    if (!m || !recallApplies(m, d.from_user, d.conv, time)) return
    m.recalled = true
    m.body = {}
    await this.putMsg(m)
    this.announce(m, false)
  }

  private async applyReceipt(d: Delivery, body: Record<string, unknown>, fromMe: boolean): Promise<void> {
    if (body.kind !== 'read' || !Array.isArray(body.ids)) return
    const ids = (body.ids as unknown[])
      .slice(0, RECEIPT_MAX_IDS)
      .filter((id): id is string => typeof id === 'string' && id.length > 0 && id.length <= MAX_TARGET_ID)
    if (!ids.length) return
    if (fromMe) {
      this.emit('onReadSync', d.conv, ids)
      return
    }
    // Read receipts are only sent in direct chats; group members cannot mark my messages read.
    if (parseConvId(d.conv).kind !== 'u' || !this.readReceipts()) return
    for (const id of ids) {
      const m = await this.getMsg(id)
      if (m && m.sender_user === this.me && m.conv_id === d.conv) await this.moveStatus(m, 'read')
    }
  }

  private async applyDelete(d: Delivery, body: Record<string, unknown>): Promise<void> {
    const ids = parseDeleteIds(body)
    if (!ids) return
    const c = parseConvId(d.conv)
    const fromMe = d.from_user === this.me
    const moderator = c.kind === 'g' && !fromMe && (await this.roleIsModerator(c.id, d.from_user))
    const deleter = { conv: d.conv, from: d.from_user, fromMe, direct: c.kind === 'u', moderator }
    const removed: Message[] = []
    const tombstones: Tombstone[] = []
    const missing: string[] = []
    for (const id of ids) {
      const m = await this.getMsg(id)
      if (!m) {
        missing.push(id)
        tombstones.push({ id, conv: d.conv, from: d.from_user, mod: moderator, ts: this.now() })
      } else if (mayRemove(m, deleter)) {
        removed.push(m)
      }
    }
    if (c.kind === 'g' && missing.length) {
      const gone = new Set(missing)
      const notices = ((await this.db.messagesFor(d.conv)) as unknown as Message[]).filter(
        (m) => m.type === 'whisper_notice' && gone.has(m.body.target as string) && mayRemove(m, deleter),
      )
      removed.push(...notices)
    }
    await this.removeLocal(d.conv, removed, tombstones)
  }

  private async removeLocal(conv: string, messages: Message[], tombstones: Tombstone[]): Promise<void> {
    for (const m of messages) await this.db.deleteMessage(m.id)
    if (tombstones.length) {
      const list = await this.list<Tombstone>(KV.tombstones)
      await this.db.setKV(KV.tombstones, mergeTombstones(list, tombstones, this.now()))
    }
    if (!messages.length) return
    await this.dropPendingCtl(messages.map((m) => m.id))
    this.emit('onRemoved', conv, messages, { chat: false })
  }

  /** Forgets a conversation's history up to `time`; stored messages up to `upTo` are deleted. */
  private async clearLocal(conv: string, time: number, chat: boolean, upTo = time): Promise<void> {
    const cleared = (await this.db.getKV<Record<string, number>>(KV.cleared)) ?? {}
    if (!(cleared[conv]! >= time)) {
      cleared[conv] = time
      await this.db.setKV(KV.cleared, cleared)
    }
    const removed = ((await this.db.messagesFor(conv)) as unknown as Message[]).filter((m) => m.ts <= upTo)
    for (const m of removed) await this.db.deleteMessage(m.id)
    await this.dropPendingCtl(removed.map((m) => m.id))
    this.emit('onRemoved', conv, removed, { chat })
  }

  /** Whether the message was deleted or cleared before it arrived; a matching tombstone is used up. */
  private async deletedBefore(m: Message): Promise<boolean> {
    const cleared = (await this.db.getKV<Record<string, number>>(KV.cleared)) ?? {}
    if (cleared[m.conv_id]! >= m.ts) return true
    const list = await this.list<Tombstone>(KV.tombstones)
    const i = matchingTombstone(m, list, this.me)
    if (i < 0) return false
    list.splice(i, 1)
    await this.db.setKV(KV.tombstones, list)
    return true
  }

  private onEvent(d: FrameData): void {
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

  // ---- sending controls ---------------------------------------------------------------------

  private async mustGet(id: string, code: string): Promise<Message> {
    const m = await this.getMsg(id)
    if (!m) throw new Error(code)
    return m
  }

  /** Applies my own control to the stored copy, read again after the send. */
  private applyOwn(id: string, type: string, env: Envelope): Promise<void> {
    return this.mutate(async () => {
      const cur = await this.getMsg(id)
      const a: ControlAction = { type, target: id, conv: cur?.conv_id ?? '', from: this.me, ts: env.ts, body: env.body }
      if (cur && applyCtlTo(cur, a, this.me)) {
        await this.putMsg(cur)
        this.announce(cur, false)
      }
    })
  }

  async sendCtl(m: Message, type: string, body: Record<string, unknown>): Promise<void> {
    const env = this.envelope(m.conv_id, type, body, true)
    await this.transmitFor(m, env)
    await this.applyOwn(m.id, type, env)
  }

  async recall(id: string): Promise<void> {
    const m = await this.mustGet(id, 'recall_not_allowed')
    if (!canRecall(m, this.me, this.now())) throw new Error('recall_not_allowed')
    await this.transmit(m.conv_id, this.envelope(m.conv_id, 'recall', { target: id }))
    await this.mutate(async () => {
      const cur = await this.getMsg(id)
      if (!cur || cur.recalled) return
      cur.recalled = true
      cur.body = {}
      await this.putMsg(cur)
      this.announce(cur, false)
    })
  }

  /** Recalls my recent messages of a conversation; answers how many were recalled. */
  async recallMany(conv: string, messages: Message[], o: { withinMs?: number; ids?: string[] } = {}): Promise<number> {
    const window = Math.min(o.withinMs ?? RECALL_WINDOW_MS, RECALL_WINDOW_MS)
    const now = this.now()
    const chosen = messages.filter(
      (m) =>
        m.conv_id === conv &&
        m.sender_user === this.me &&
        !m.recalled &&
        !m.local &&
        !['sending', 'failed', 'undecryptable'].includes(m.status) &&
        !['timer', 'restrict', 'screenshot'].includes(m.type) &&
        (!o.ids || o.ids.includes(m.id)) &&
        now - m.ts <= window,
    )
    let n = 0
    for (const m of chosen) {
      try {
        await this.recall(m.id)
        n++
      } catch (err) {
        this.report(err)
      }
    }
    return n
  }

  async edit(id: string, text: string, entities?: unknown): Promise<void> {
    const m = await this.mustGet(id, 'edit_not_allowed')
    const newText = entities === undefined ? text.trim() : text
    if (!canEdit(m, this.me, this.now()) || newText.trim() === '' || newText.length > MAX_EDIT_CHARS) {
      throw new Error('edit_not_allowed')
    }
    const normalised = normaliseSpoilers(entities, newText)
    const current = typeof m.body.text === 'string' ? m.body.text : ''
    const same =
      newText === current && JSON.stringify(normalised) === JSON.stringify(normaliseSpoilers(m.body.entities, current))
    if (same) return
    const body: Record<string, unknown> = { target: id, text: newText }
    if (normalised.length) body.entities = normalised
    const env = this.envelope(m.conv_id, 'edit', body, true)
    await this.transmitFor(m, env)
    await this.applyOwn(id, 'edit', env)
  }

  async react(id: string, emoji: string): Promise<void> {
    const m = await this.mustGet(id, 'react_not_allowed')
    if (!isReactable(m) || m.status === 'sending' || m.status === 'failed') throw new Error('react_not_allowed')
    if (emoji !== '' && !isValidReaction(emoji)) throw new Error('bad_reaction')
    const env = this.envelope(m.conv_id, 'reaction', { target: id, emoji }, true)
    await this.transmitFor(m, env)
    await this.applyOwn(id, 'reaction', env)
  }

  async vote(id: string, choices: unknown): Promise<void> {
    const m = await this.mustGet(id, 'vote_not_allowed')
    const poll = m.type === 'poll' && !m.recalled ? parsePoll(m.body) : null
    if (!poll || m.closed_ts !== undefined || m.status === 'sending' || m.status === 'failed') {
      throw new Error('vote_not_allowed')
    }
    const picked = parseChoices(choices, poll)
    if (!picked) throw new Error('bad_vote')
    await this.sendCtl(m, 'vote', { target: id, choices: picked })
  }

  async closePoll(id: string): Promise<void> {
    const m = await this.mustGet(id, 'close_not_allowed')
    if (m.type !== 'poll' || m.sender_user !== this.me || m.closed_ts !== undefined || m.recalled) {
      throw new Error('close_not_allowed')
    }
    await this.sendCtl(m, 'poll_close', { target: id })
  }

  async pin(id: string, on: boolean): Promise<void> {
    const m = await this.mustGet(id, 'pin_not_allowed')
    const c = parseConvId(m.conv_id)
    if (!isPinnable(m) || (c.kind === 'g' && !(await this.roleIsModerator(c.id, this.me)))) {
      throw new Error('pin_not_allowed')
    }
    await this.sendCtl(m, 'pin', { target: id, on })
  }

  async markViewed(id: string): Promise<void> {
    const m = await this.mutate(async () => {
      const cur = await this.getMsg(id)
      if (!cur || cur.type !== 'view_once' || cur.sender_user === this.me || cur.viewed) return undefined
      cur.viewed = true
      cur.body = { kind: cur.body.kind }
      await this.putMsg(cur)
      this.announce(cur, false)
      return cur
    })
    if (!m) return
    const env = this.envelope(m.conv_id, 'viewed', { target: id }, true)
    try {
      if (parseConvId(m.conv_id).kind === 'u') await this.transmit(m.conv_id, env)
      else await this.transmitWhisper(m.conv_id, env, [m.sender_user])
    } catch (err) {
      this.report(err)
    }
  }

  async sendReadReceipt(conv: string, ids: string[]): Promise<void> {
    if (!ids.length || !this.transport.connected || parseConvId(conv).kind !== 'u') return
    // Receivers read at most 500 ids of one receipt.
    for (let i = 0; i < ids.length; i += RECEIPT_MAX_IDS) {
      const env = this.envelope(conv, 'receipt', { kind: 'read', ids: ids.slice(i, i + RECEIPT_MAX_IDS) })
      try {
        await this.transmit(conv, env, false, { selfOnly: !this.readReceipts() })
      } catch (err) {
        this.report(err)
      }
    }
  }

  async sendWhisperNotice(m: Message): Promise<void> {
    if (!m.whisper?.length) return
    try {
      await this.transmit(m.conv_id, this.envelope(m.conv_id, 'whisper_notice', { target: m.id, to: m.whisper }, true))
    } catch (err) {
      this.report(err)
    }
  }

  private async myRole(conv: string): Promise<MemberRole | undefined> {
    const c = parseConvId(conv)
    return c.kind === 'g' ? this.groups.roleOf(c.id, this.me) : undefined
  }

  canDeleteForAll(m: Message, role: MemberRole | undefined): boolean {
    if (!wasSent(m) || isSelfChat(m.conv_id, this.me)) return false
    return parseConvId(m.conv_id).kind === 'u' || m.sender_user === this.me || isModerator(role)
  }

  /** Deletes messages here, and for everyone when asked; answers how many were removed here. */
  async deleteMessages(conv: string, ids: string[], forAll: boolean): Promise<number> {
    const found: Message[] = []
    for (const id of new Set(ids)) {
      const m = await this.getMsg(id)
      if (m && m.conv_id === conv) found.push(m)
    }
    if (!found.length) return 0
    const sent = found.filter(wasSent)
    if (forAll) {
      const role = await this.myRole(conv)
      if (sent.some((m) => !this.canDeleteForAll(m, role))) throw new Error('delete_not_allowed')
    }
    await this.mutate(() => this.removeLocal(conv, found, []))
    for (let i = 0; i < sent.length; i += MAX_DELETE_IDS) {
      const chunk = sent.slice(i, i + MAX_DELETE_IDS).map((m) => m.id)
      await this.sendDeleteEnv(conv, this.envelope(conv, 'delete', { ids: chunk }, true), !forAll)
    }
    return found.length
  }

  async clearHistory(conv: string, forBoth: boolean, deleteChat: boolean): Promise<void> {
    const both = forBoth && parseConvId(conv).kind === 'u' && !isSelfChat(conv, this.me)
    const now = this.now()
    await this.mutate(async () => {
      // Received messages carry server time: a fast local clock must not hide the next ones.
      const stored = (await this.db.messagesFor(conv)) as unknown as Message[]
      const newest = stored.reduce((t, m) => Math.max(t, m.ts), 0)
      const cutoff = this.serverSkew !== undefined ? Math.min(now, now + this.serverSkew) : newest
      await this.clearLocal(conv, cutoff, deleteChat, Math.max(now, newest))
    })
    const body: Record<string, unknown> = { before_ts: now }
    if (deleteChat) body.chat = true
    await this.sendDeleteEnv(conv, this.envelope(conv, 'clear', body, true), !both)
  }

  /** Sends one deletion; answers whether it is to be kept for a later try. */
  private async trySendDelete(e: DeleteOutboxEntry): Promise<boolean> {
    try {
      if (!this.transport.connected) throw new SocketError('offline', 'not connected')
      if (e.own || isSelfChat(e.conv, this.me)) await this.sendOwn(e.conv, e.env)
      else await this.transmit(e.conv, e.env)
      return false
    } catch (err) {
      const code = err instanceof SocketError ? err.code : 'network'
      if (TRANSIENT_CODES.has(code)) return true
      this.report(err)
      return false
    }
  }

  async sendDeleteEnv(conv: string, env: Envelope, own: boolean): Promise<void> {
    const entry = { conv, env, own }
    if (!(await this.trySendDelete(entry))) return
    await this.mutate(async () => {
      const list = await this.list<DeleteOutboxEntry>(KV.delOutbox)
      list.push(entry)
      await this.db.setKV(KV.delOutbox, list.slice(-DEL_OUTBOX_MAX))
    })
  }

  /** Sends queued deletions again; each leaves the stored list only once its send has settled. */
  async flushDeleteOutbox(): Promise<void> {
    const waiting = await this.list<DeleteOutboxEntry>(KV.delOutbox)
    for (const e of waiting) {
      if (await this.trySendDelete(e)) continue
      await this.mutate(async () => {
        const list = await this.list<DeleteOutboxEntry>(KV.delOutbox)
        await this.db.setKV(KV.delOutbox, list.filter((x) => x.env.id !== e.env.id))
      })
    }
  }
}

function replyPreview(m: Message): string {
  let text = ''
  if (typeof m.body.text === 'string') text = maskSpoilers(m.body.text, m.body.entities)
  else if (m.type === 'attachment' && typeof m.body.name === 'string') text = m.body.name
  return text.slice(0, REPLY_PREVIEW_CHARS)
}

function parseProfileKey(body: Record<string, unknown>): { key: string; version: number } | null {
  const { key, version } = body
  if (typeof key !== 'string' || !Number.isSafeInteger(version) || (version as number) < 0) return null
  try {
    if (base64ToBytes(key).length !== 32) return null
  } catch {
    return null
  }
  return { key, version: version as number }
}
