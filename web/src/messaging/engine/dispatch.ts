import { base64ToBytes } from '../../app/base64'
import { parseLiveLocation } from '../bodies'
import { normaliseChatTheme } from '../chatTheme'
import { applyCtlTo, type ControlAction, isValidReaction, parseWhisperNotice, recallApplies } from '../controlRules'
import { parseConvId } from '../convId'
import type { Delivery } from '../delivery'
import { type Envelope, MAX_TARGET_ID, OLM_ONLY_KINDS } from '../envelope'
import { frankRecord } from '../franking'
import { receivedMessageRecord } from '../records'
import { parseTransferOffer } from '../../contacts/transfer/code'
import { SCHED_KEY_BYTES } from '../scheduled'
import { KV, RECEIPT_MAX_IDS, SCHED_KEY_MAX_AGE_MS, SCHED_KEYS_MAX } from './core'
import { EngineInbound } from './inbound'
import type { PrefsRecord } from './types'

const XFER_OFFER_WINDOW_MS = 900_000

/** What each received envelope kind does: stored messages and the effects of controls. */
export abstract class EngineDispatch extends EngineInbound {
  protected override async dispatch(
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
          await this.retryPending(d.conv, await this.crypto.receiveRoomKey(d.from_user, d.from_device, d.conv, body))
        } catch (err) {
          this.report(err)
        }
        return
      case 'call_signal':
        this.emit('onCallSignal', { conv: d.conv, from_user: d.from_user, from_device: d.from_device, ts: time, body })
        return
      case 'profile':
        // Peer zones are applied by the profile distribution before dispatch.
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
        // The cleared-up-to mark only rises: a time ahead of now would hide every later message.
        return this.clearLocal(d.conv, Math.min(before, time, this.now()), body.chat === true)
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
        const offer = parseTransferOffer(body)
        if (offer) this.emit('onTransferOffer', { ...offer }, d.from_device)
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

  protected async storeEnvelope(
    d: Delivery,
    env: Envelope,
    fromMe: boolean,
    plaintext?: string,
    whisper?: string[],
  ): Promise<void> {
    const early = this.deferWrites?.d === d ? this.deferWrites.early : undefined
    if (early?.msgId === env.id ? await early.stored() : await this.getMsg(env.id)) return
    const frank = !fromMe && plaintext !== undefined ? frankRecord(d, plaintext, env) : undefined
    const m = receivedMessageRecord(d, env, fromMe, { whisper, frank })
    if (await this.deletedBefore(m)) return
    await this.applyPendingCtl(m)
    const write = this.putNew(m)
    // a message ends its sender's typing notice
    const typed = fromMe ? undefined : () => this.emit('onTyping', m.conv_id, m.sender_user, false)
    if (this.deferWrites?.d === d) {
      write.catch(() => {})
      this.deferWrites.writes.push(write)
      this.announceAfter(write, m, true, typed)
      return
    }
    await write
    this.announceAfter(undefined, m, true, typed)
  }

  /** Keeps the key of a message scheduled for later; the first key for a message wins. */
  protected async storeSchedKey(d: Delivery, body: Record<string, unknown>): Promise<void> {
    const { target, key } = body
    if (typeof target !== 'string' || !target || target.length > MAX_TARGET_ID || typeof key !== 'string') return
    try {
      if (base64ToBytes(key).length !== SCHED_KEY_BYTES) return
    } catch {
      return
    }
    const keys = await this.schedKeys()
    if (keys[target]) return
    const now = this.now()
    const kept = Object.entries(keys)
      .filter(([, e]) => e.at >= now - SCHED_KEY_MAX_AGE_MS)
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, SCHED_KEYS_MAX - 1)
    const next = Object.fromEntries(kept)
    next[target] = { key, from_user: d.from_user, from_device: d.from_device, conv: d.conv, at: now }
    await this.saveSchedKeys(next)
  }

  /** Takes in my switches from another of my devices, the later record winning. */
  protected async applyPrefs(env: Envelope): Promise<void> {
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

  protected async applyCtl(a: ControlAction): Promise<void> {
    if (!a.target || a.target.length > MAX_TARGET_ID) return
    if (a.type === 'reaction' && a.body.emoji !== '' && !isValidReaction(a.body.emoji)) return
    const m = await this.getMsg(a.target)
    if (!m) return this.addPendingCtl(a)
    if (applyCtlTo(m, a, this.me)) {
      await this.putMsg(m)
      this.announce(m, false)
    }
  }

  protected async applyRecall(d: Delivery, body: Record<string, unknown>, time: number): Promise<void> {
    const target = body.target
    if (typeof target !== 'string' || !target || target.length > MAX_TARGET_ID) return
    const m = await this.getMsg(target)
    if (!m || !recallApplies(m, d.from_user, d.conv, time)) return
    m.recalled = true
    m.body = {}
    await this.putMsg(m)
    this.announce(m, false)
  }

  protected async applyReceipt(d: Delivery, body: Record<string, unknown>, fromMe: boolean): Promise<void> {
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
