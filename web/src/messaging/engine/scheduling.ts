import { bytesToBase64 } from '../../app/base64'
import { newId } from '../../app/ids'
import { SocketError } from '../../net/socketError'
import { isSelfChat, parseConvId } from '../convId'
import { type Message, ownMessageRecord } from '../records'
import { SCHED_KEY_BYTES, SCHEDULED_KINDS, sealScheduled } from '../scheduled'
import { seenKey } from './core'
import { EngineProfiles } from './profiles'

/** A refused schedule; `code` names the reason. */
export class ScheduleError extends Error {
  constructor(readonly code: 'sched_type') {
    super(code)
    this.name = 'ScheduleError'
  }
}

export interface ScheduledCreate {
  msg_id: string
  conv: string
  ciphertext: string
  to: string[]
  send_at: number
}

/** What the sender needs to write its own copy once the server has sent it. */
export interface ScheduledCopy {
  msg_id: string
  conv: string
  type: string
  body: Record<string, unknown>
}

/** Messages sealed now and delivered by the server later. */
export abstract class EngineScheduling extends EngineProfiles {
  /**
   * Sends the message's key ahead to every device of the conversation, seals the message for
   * them and hands it to `create`. Nothing is created when no other device is reached.
   */
  async scheduleMessage(
    conv: string,
    type: string,
    body: Record<string, unknown>,
    sendAt: number,
    create: (request: ScheduledCreate) => Promise<unknown>,
  ): Promise<{ id: string; msg_id: string }> {
    parseConvId(conv)
    if (!SCHEDULED_KINDS.has(type)) throw new ScheduleError('sched_type')
    // the id sorts by the delivery time
    const msgId = newId(sendAt)
    const key = crypto.getRandomValues(new Uint8Array(SCHED_KEY_BYTES))
    const keyEnv = this.envelope(conv, 'sched_key', { target: msgId, key: bytesToBase64(key) }, true)
    const to = [...new Set(await this.transmit(conv, keyEnv))]
    if (!(await this.reachesSomeoneElse(conv, to))) throw new SocketError('no_devices', 'nobody to schedule for')
    const env = this.envelope(conv, type, body)
    env.id = msgId
    env.ts = sendAt
    const ciphertext = await sealScheduled(key, JSON.stringify(env), msgId, this.me, this.deviceId)
    const answer = await create({ msg_id: msgId, conv, ciphertext, to, send_at: sendAt })
    const id = (answer as { id?: unknown } | null)?.id
    if (typeof id !== 'string' && typeof id !== 'number') throw new Error('scheduled: the server answered no id')
    return { id: String(id), msg_id: msgId }
  }

  /** My own devices do not make a message scheduled for a chat with others. */
  private async reachesSomeoneElse(conv: string, to: string[]): Promise<boolean> {
    if (!to.length) return false
    if (isSelfChat(conv, this.me) || parseConvId(conv).kind === 'u') return true
    const mine = new Set(await this.crypto.ensureSessions([this.me]))
    return to.some((d) => !mine.has(d))
  }

  /** Writes my copy of a scheduled message the server has sent, once. */
  scheduledDelivered(item: ScheduledCopy, time: number): Promise<Message | undefined> {
    return this.mutate(async () => {
      if (await this.getMsg(item.msg_id)) return undefined
      const m = ownMessageRecord({ conv: item.conv, me: this.me, device: this.deviceId, type: item.type, body: item.body, now: time })
      m.id = item.msg_id
      m.ts = time
      m.status = isSelfChat(item.conv, this.me) ? 'delivered' : 'sent'
      await this.putNew(m)
      await this.markSeen(seenKey(this.me, this.deviceId, m.id))
      this.announce(m, true)
      return m
    })
  }
}
