import { SocketError } from '../../net/socketError'
import {
  isModerator,
  matchingTombstone,
  MAX_DELETE_IDS,
  mayRemove,
  mergeTombstones,
  parseDeleteIds,
  type Tombstone,
  wasSent,
} from '../controlRules'
import { isSelfChat, parseConvId } from '../convId'
import type { Delivery } from '../delivery'
import type { Envelope } from '../envelope'
import type { MemberRole } from '../mentions'
import type { Message } from '../records'
import { EngineControls } from './controls'
import { KV, TRANSIENT_CODES } from './core'

interface DeleteOutboxEntry {
  conv: string
  env: Envelope
  own: boolean
}

const DEL_OUTBOX_MAX = 500

/** Deleting messages and clearing history, here and for everyone, and the deletion outbox. */
export abstract class EngineDeletion extends EngineControls {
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
  protected async trySendDelete(e: DeleteOutboxEntry): Promise<boolean> {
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

  protected async applyDelete(d: Delivery, body: Record<string, unknown>): Promise<void> {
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

  protected async removeLocal(conv: string, messages: Message[], tombstones: Tombstone[]): Promise<void> {
    for (const m of messages) await this.db.deleteMessage(m.id)
    if (tombstones.length) {
      const list = await this.tombstoneList()
      await this.saveCachedKV(KV.tombstones, mergeTombstones(list, tombstones, this.now()))
    }
    if (!messages.length) return
    await this.dropPendingCtl(conv, messages.map((m) => m.id))
    this.emit('onRemoved', conv, messages, { chat: false })
  }

  /** Forgets a conversation's history up to `time`; stored messages up to `upTo` are deleted. */
  protected async clearLocal(conv: string, time: number, chat: boolean, upTo = time): Promise<void> {
    const cleared = await this.clearedAt()
    if (!(cleared[conv]! >= time)) await this.saveCachedKV(KV.cleared, { ...cleared, [conv]: time })
    const removed = ((await this.db.messagesFor(conv)) as unknown as Message[]).filter((m) => m.ts <= upTo)
    for (const m of removed) await this.db.deleteMessage(m.id)
    await this.dropPendingCtl(conv, removed.map((m) => m.id))
    this.emit('onRemoved', conv, removed, { chat })
  }

  /** Whether the message was deleted or cleared before it arrived; a matching tombstone is used up. */
  protected async deletedBefore(m: Message): Promise<boolean> {
    const cleared = await this.clearedAt()
    if (cleared[m.conv_id]! >= m.ts) return true
    const list = await this.tombstoneList()
    const i = matchingTombstone(m, list, this.me)
    if (i < 0) return false
    await this.saveCachedKV(KV.tombstones, list.filter((_, j) => j !== i))
    return true
  }

  /** When each conversation was last cleared, by conversation id. */
  private clearedAt(): Promise<Record<string, number>> {
    return this.cachedKV(KV.cleared, () => ({}))
  }

  private async tombstoneList(): Promise<Tombstone[]> {
    const v = await this.cachedKV<unknown>(KV.tombstones, () => [])
    return Array.isArray(v) ? (v as Tombstone[]) : []
  }

  protected abstract dropPendingCtl(conv: string, ids: string[]): Promise<void>
}
