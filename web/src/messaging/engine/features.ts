import { roundPosition } from '../bodies'
import { isSelfChat, parseConvId } from '../convId'
import type { Position } from '../liveLocation'
import type { Message } from '../records'
import { EngineDispatch } from './dispatch'

export const TYPING_GROUP_MAX = 50

/** Typing notices and live-location shares: ephemeral sends beside the stored messages. */
export abstract class EngineFeatures extends EngineDispatch {
  /** Fire-and-forget: a failure is dropped, nothing waits for the connection. */
  async sendTyping(conv: string, on: boolean): Promise<void> {
    if (!this.typingOn() || !this.transport.connected || isSelfChat(conv, this.me)) return
    try {
      const c = parseConvId(conv)
      const env = this.envelope(conv, 'typing', { on }, true)
      if (c.kind === 'u') {
        const to = await this.crypto.encryptForUsers([c.id], JSON.stringify(env))
        if (!to.length) return
        await this.transport.request('send', this.sendRequest(env.id, conv, to, { ephemeral: true }))
        return
      }
      const members = await this.groups.memberIds(c.id)
      if (members.length > TYPING_GROUP_MAX) return
      await this.transmit(conv, env, false, { ephemeral: true })
    } catch {
      // typing notices are never retried
    }
  }

  /** Sends a `live_location` message ending `durationMs` from now. */
  startLive(conv: string, position: Position, durationMs: number): Promise<Message> {
    const body = { ...roundPosition(position.lat, position.lng, position.acc), until: this.now() + durationMs }
    return this.sendMessage(conv, 'live_location', body)
  }

  private async ownLive(id: string): Promise<Message | undefined> {
    const m = await this.getMsg(id)
    return m && m.type === 'live_location' && m.sender_user === this.me ? m : undefined
  }

  async sendLiveUpdate(id: string, position: Position): Promise<void> {
    const m = await this.ownLive(id)
    if (!m || m.live_stopped !== undefined || !this.transport.connected) return
    const p = roundPosition(position.lat, position.lng, position.acc)
    try {
      await this.transmit(m.conv_id, this.envelope(m.conv_id, 'live_location_update', { target: id, ...p }, true), false, {
        ephemeral: true,
      })
    } catch {
      // the next position goes out anyway
    }
    await this.mutate(async () => {
      const cur = await this.getMsg(id)
      if (!cur || cur.live_stopped !== undefined) return
      cur.live_last = { ...p, ts: this.now() }
      await this.putMsg(cur)
      this.announce(cur, false)
    })
  }

  /** Marks my share stopped and tells the receivers; a failed send rejects for a later try. */
  async stopLive(id: string, position?: Position): Promise<void> {
    const m = await this.ownLive(id)
    if (!m) return
    if (m.live_stopped === undefined) {
      await this.mutate(async () => {
        const cur = await this.getMsg(id)
        if (!cur || cur.live_stopped !== undefined) return
        cur.live_stopped = this.now()
        await this.putMsg(cur)
        this.announce(cur, false)
      })
    }
    const body: Record<string, unknown> = { target: id }
    if (position) Object.assign(body, roundPosition(position.lat, position.lng, position.acc))
    await this.transmit(m.conv_id, this.envelope(m.conv_id, 'live_location_stop', body, true))
  }
}
