import { sleep } from '../../app/timing'
import { SocketError } from '../../net/socketError'
import { parsePoll } from '../bodies'
import {
  applyCtlTo,
  canEdit,
  canRecall,
  type ControlAction,
  isPinnable,
  isReactable,
  isValidReaction,
  MAX_EDIT_CHARS,
  parseChoices,
  RECALL_WINDOW_MS,
} from '../controlRules'
import { parseConvId } from '../convId'
import type { Envelope } from '../envelope'
import type { Message } from '../records'
import { normaliseSpoilers } from '../spoilers'
import { KV, RECEIPT_MAX_IDS } from './core'
import { EngineOutbox } from './outbox'
import type { PrefsRecord } from './types'

const STORY_SESSION_BATCH = 50
const STORY_MANY_USERS = 40
const STORY_GAP_MS = 220
const STORY_ATTEMPTS = 4
const STORY_RATE_WAIT_MS = 1_500

/** Sending controls: edits, reactions, votes, pins, recalls, receipts and the device-to-device kinds. */
export abstract class EngineControls extends EngineOutbox {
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

  protected async mustGet(id: string, code: string): Promise<Message> {
    const m = await this.getMsg(id)
    if (!m) throw new Error(code)
    return m
  }

  /** Applies my own control to the stored copy, read again after the send. */
  protected applyOwn(id: string, type: string, env: Envelope): Promise<void> {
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
}
