import type { CallSignalEvent } from '../messaging/engine/types'
import { type CallKind, type CallMedia, type CallSignal, newCallId, newCallKey } from './callSignal'

export type CallPhase = 'idle' | 'outgoing' | 'incoming' | 'connecting' | 'active' | 'ended'

export type EndReason =
  | 'hangup'
  | 'declined'
  | 'no_answer'
  | 'missed'
  | 'failed'
  | 'connection_lost'
  | 'answered_elsewhere'
  | 'declined_elsewhere'
  | 'cancelled'
  | 'remote_hangup'

export const CALL_TIMERS = {
  ringMs: 45_000,
  staleInviteMs: 60_000,
  connectMs: 30_000,
  peerLostMs: 30_000,
  aloneMs: 120_000,
} as const

export interface CallRecord {
  callId: string
  conv: string
  group: boolean
  media: CallMedia
  direction: 'out' | 'in'
  caller: string
  callerDevice: string
  /** Secret: never log a record. */
  key: string
  createdAt: number
  since: number
  mediaUp: boolean
  remotes: number
  sawRemote: boolean
  accepted: string[]
  connectedAt?: number
  aloneSince?: number
  invited?: boolean
  joinedLate?: boolean
}

export type RingTone = 'incoming' | 'outgoing' | 'off'

export type CallEffect =
  | { type: 'send'; conv: string; body: CallSignal }
  | { type: 'join'; call: CallRecord }
  | { type: 'leave' }
  | { type: 'ring'; tone: RingTone }
  | { type: 'ended'; call: CallRecord; reason: EndReason }
  | { type: 'missed'; call: CallRecord; from: string }

/** A `CallSignalEvent` whose body went through `validateCallSignal`. */
export type ValidCallSignalEvent = Omit<CallSignalEvent, 'body'> & { body: CallSignal }

export interface CallMachineOptions {
  now?: () => number
  newId?: () => string
  newKey?: () => string
}

const WITH_MEDIA: ReadonlySet<CallPhase> = new Set(['outgoing', 'connecting', 'active'])

/** Calls settled before their invite arrived that are remembered. */
const SETTLED_KEPT = 32

const ring = (tone: RingTone): CallEffect => ({ type: 'ring', tone })
const snapshot = (c: CallRecord): CallRecord => ({ ...c, accepted: [...c.accepted] })

/** Holds at most one call; every input answers the effects the caller carries out in order. */
export class CallMachine {
  private _phase: CallPhase = 'idle'
  private _call: CallRecord | null = null
  private _endReason: EndReason | null = null
  /**
   * Signals from different senders can overtake each other: an answer from my other device or a
   * peer's hang-up may come before the invite it settles. Conversation + call id → what came.
   */
  private readonly settled = new Map<string, 'elsewhere' | 'ended'>()
  private readonly now: () => number
  private readonly newId: () => string
  private readonly newKey: () => string

  constructor(
    readonly me: string,
    readonly myDevice: string,
    o: CallMachineOptions = {},
  ) {
    this.now = o.now ?? Date.now
    this.newId = o.newId ?? newCallId
    this.newKey = o.newKey ?? newCallKey
  }

  get phase(): CallPhase {
    return this._phase
  }

  get call(): Readonly<CallRecord> | null {
    return this._call
  }

  get endReason(): EndReason | null {
    return this._endReason
  }

  get busy(): boolean {
    return this._phase !== 'idle' && this._phase !== 'ended'
  }

  start(conv: string, media: CallMedia, group: boolean): CallEffect[] {
    if (this.busy) return []
    const now = this.now()
    const call: CallRecord = {
      callId: this.newId(),
      conv,
      group,
      media,
      direction: 'out',
      caller: this.me,
      callerDevice: this.myDevice,
      key: this.newKey(),
      createdAt: now,
      since: now,
      mediaUp: false,
      remotes: 0,
      sawRemote: false,
      accepted: [],
    }
    this.take(call, 'outgoing')
    if (group) return [{ type: 'join', call: snapshot(call) }, ring('outgoing')]
    return [this.signal('invite', { e2ee_key: call.key }), { type: 'join', call: snapshot(call) }, ring('outgoing')]
  }

  admitted(): CallEffect[] {
    const c = this._call
    if (!c || !c.group || c.direction !== 'out' || this._phase !== 'outgoing' || c.invited) return []
    c.invited = true
    return [this.signal('invite', { e2ee_key: c.key })]
  }

  joinExisting(conv: string, callId: string, media: CallMedia, caller = '', key = ''): CallEffect[] {
    if (this.busy) {
      const c = this._call!
      if (this._phase === 'incoming' && c.callId === callId && c.conv === conv) return this.accept()
      return []
    }
    const now = this.now()
    const call: CallRecord = {
      callId,
      conv,
      group: true,
      media,
      direction: 'in',
      caller: caller || this.me,
      callerDevice: '',
      key,
      createdAt: now,
      since: now,
      mediaUp: false,
      remotes: 0,
      sawRemote: false,
      accepted: [],
      joinedLate: true,
    }
    this.take(call, 'connecting')
    return [{ type: 'join', call: snapshot(call) }]
  }

  accept(): CallEffect[] {
    if (this._phase !== 'incoming') return []
    this.setPhase('connecting')
    return [ring('off'), this.signal('accept'), { type: 'join', call: snapshot(this._call!) }]
  }

  reject(): CallEffect[] {
    if (this._phase !== 'incoming') return []
    return this.finish('declined', [this.signal('reject', { reason: 'declined' })])
  }

  hangup(): CallEffect[] {
    if (this._phase === 'incoming') return this.reject()
    if (!WITH_MEDIA.has(this._phase)) return []
    return this.finish('hangup', [this.signal('end', { reason: 'hangup' })])
  }

  dismiss(): void {
    if (this._phase !== 'ended') return
    this._phase = 'idle'
    this._call = null
    this._endReason = null
  }

  mediaConnected(): CallEffect[] {
    if (!this.busy) return []
    const c = this._call!
    c.mediaUp = true
    if (this._phase === 'connecting') this.becomeActive()
    return []
  }

  mediaFailed(): CallEffect[] {
    if (!this.busy || this._phase === 'incoming') return []
    return this.finish('failed', [this.signal('end', { reason: 'failed' })])
  }

  remotesChanged(count: number): CallEffect[] {
    if (!this.busy) return []
    const c = this._call!
    const n = Number.isFinite(count) && count > 0 ? Math.floor(count) : 0
    c.remotes = n
    if (n > 0) {
      c.sawRemote = true
      delete c.aloneSince
      if (this._phase === 'outgoing' || this._phase === 'connecting') {
        this.becomeActive()
        return [ring('off')]
      }
    } else if (this._phase === 'active' && c.aloneSince === undefined) {
      c.aloneSince = this.now()
    }
    return []
  }

  tick(): CallEffect[] {
    if (!this.busy) return []
    const c = this._call!
    const now = this.now()
    const t = now - c.since
    switch (this._phase) {
      case 'outgoing':
        if (t >= CALL_TIMERS.ringMs) return this.finish('no_answer', [this.signal('end', { reason: 'timeout' })])
        return []
      case 'incoming':
        if (t >= CALL_TIMERS.ringMs) return this.finish('missed', [this.missed(c)])
        return []
      case 'connecting':
        if (t >= CALL_TIMERS.connectMs) return this.finish('failed', [this.signal('end', { reason: 'failed' })])
        return []
      case 'active': {
        if (c.aloneSince === undefined) return []
        const limit = c.group || !c.sawRemote ? CALL_TIMERS.aloneMs : CALL_TIMERS.peerLostMs
        if (now - c.aloneSince < limit) return []
        return this.finish('connection_lost', [this.signal('end', { reason: 'hangup' })])
      }
      default:
        return []
    }
  }

  onSignal(ev: ValidCallSignalEvent): CallEffect[] {
    const fromMe = ev.from_user === this.me
    if (fromMe && ev.from_device === this.myDevice) return []
    const s = ev.body
    if (s.kind === 'invite') return fromMe ? [] : this.onInvite(ev)
    if (s.kind === 'key') return []
    const c = this._call
    if (!c || c.callId !== s.call_id || c.conv !== ev.conv) {
      this.settleEarly(ev, fromMe)
      return []
    }
    if (!this.busy) return []
    switch (s.kind) {
      case 'accept':
        if (fromMe) return this._phase === 'incoming' ? this.finish('answered_elsewhere', []) : []
        if (!c.accepted.includes(ev.from_user)) c.accepted.push(ev.from_user)
        if (this._phase !== 'outgoing') return []
        if (!c.group) {
          if (c.mediaUp) this.becomeActive()
          else this.setPhase('connecting')
        }
        return [ring('off')]
      case 'reject':
        if (fromMe) return this._phase === 'incoming' ? this.finish('declined_elsewhere', []) : []
        if (!c.group && this._phase === 'outgoing') return this.finish('declined', [])
        return []
      case 'end':
        if (fromMe) return []
        if (this._phase === 'incoming') {
          if (!c.group || (ev.from_user === c.caller && c.accepted.length === 0)) {
            return this.finish('cancelled', [this.missed(c)])
          }
          return []
        }
        return c.group ? [] : this.finish('remote_hangup', [])
      default:
        return []
    }
  }

  private settleEarly(ev: ValidCallSignalEvent, fromMe: boolean): void {
    const kind = ev.body.kind
    let how: 'elsewhere' | 'ended' | null = null
    if (fromMe && (kind === 'accept' || kind === 'reject')) how = 'elsewhere'
    else if (!fromMe && kind === 'end' && ev.conv === 'u:' + ev.from_user) how = 'ended'
    if (!how) return
    this.settled.set(ev.conv + ' ' + ev.body.call_id, how)
    if (this.settled.size > SETTLED_KEPT) this.settled.delete(this.settled.keys().next().value!)
  }

  private onInvite(ev: ValidCallSignalEvent): CallEffect[] {
    const s = ev.body
    if (!s.e2ee_key) return []
    const held = this._call
    if (held && held.callId === s.call_id) return []
    const early = this.settled.get(ev.conv + ' ' + s.call_id)
    const now = this.now()
    const cand: CallRecord = {
      callId: s.call_id,
      conv: ev.conv,
      group: ev.conv.startsWith('g:'),
      media: s.media,
      direction: 'in',
      caller: ev.from_user,
      callerDevice: ev.from_device,
      key: s.e2ee_key,
      createdAt: ev.ts,
      since: now,
      mediaUp: false,
      remotes: 0,
      sawRemote: false,
      accepted: [],
    }
    if (early === 'elsewhere') return []
    if (early === 'ended' || now - ev.ts > CALL_TIMERS.staleInviteMs) return [this.missed(cand)]
    if (this.busy) {
      const callingOut = this._phase === 'outgoing' && held?.direction === 'out'
      const glare = held && callingOut && !held.group && !cand.group && held.conv === cand.conv
      if (!glare) return [this.missed(cand)]
      if (held.callId < cand.callId) return []
      const out: CallEffect[] = [this.signal('end', { reason: 'glare' }), { type: 'leave' }]
      this.take(cand, 'incoming')
      return [...out, ...this.accept()]
    }
    this.take(cand, 'incoming')
    return [ring('incoming')]
  }

  private take(call: CallRecord, phase: CallPhase): void {
    this._call = call
    this._endReason = null
    this.setPhase(phase)
  }

  private setPhase(phase: CallPhase): void {
    this._phase = phase
    if (this._call) this._call.since = this.now()
  }

  private becomeActive(): void {
    const c = this._call!
    this.setPhase('active')
    c.connectedAt = c.since
    if (c.remotes === 0) c.aloneSince = c.since
    else delete c.aloneSince
  }

  private signal(kind: CallKind, extra: Partial<CallSignal> = {}): CallEffect {
    const c = this._call!
    return { type: 'send', conv: c.conv, body: { call_id: c.callId, kind, media: c.media, ...extra } }
  }

  private missed(call: CallRecord): CallEffect {
    return { type: 'missed', call: snapshot(call), from: call.caller }
  }

  private finish(reason: EndReason, effects: CallEffect[]): CallEffect[] {
    const hadMedia = WITH_MEDIA.has(this._phase)
    this._endReason = reason
    this.setPhase('ended')
    const out: CallEffect[] = [ring('off'), ...effects]
    if (hadMedia) out.push({ type: 'leave' })
    out.push({ type: 'ended', call: snapshot(this._call!), reason })
    return out
  }
}
