import type { ConversationRecord, MessageRecord, RowFollower } from '../security/localDb'
import { parseRestrict, parseTimer } from './bodies'
import { applyRestrict, applyTimer } from './expiry'
import { isSystemNote, previewCode } from './preview'
import { type Conversation, type Message, newConversation } from './records'

/** What deciding a new message's effect on its row reads from the page. */
export interface RowContext {
  me(): string
  /** Its conversation is open and the page visible: it is read, not counted. */
  onScreen(conv: string): boolean
  /** An incoming group message that mentions me. */
  mentionsMe(m: Message): boolean
  title(conv: string): string
}

export interface NewMessageEffect {
  mentioned: boolean
  /** Counted as read because it is on screen: the caller marks the conversation read. */
  read: boolean
}

/**
 * Applies a new message to its conversation row: timer and restriction, last message and
 * preview, unread and mention counts, title.
 */
export function applyNewMessage(c: Conversation, m: Message, ctx: RowContext): NewMessageEffect {
  if (m.type === 'timer') {
    const ttl = parseTimer(m.body)
    if (ttl !== null) applyTimer(c, ttl, m.ts)
  }
  if (m.type === 'restrict') {
    const on = parseRestrict(m.body)
    if (on !== null) applyRestrict(c, on, m.ts)
  }
  const incoming = m.sender_user !== ctx.me() && m.status === 'received'
  const mentioned = incoming && c.kind === 'group' && ctx.mentionsMe(m)
  if (c.last_msg_id === undefined || m.ts >= c.last_ts - 1) {
    // a row's first message gives it its time: the time the row was made would keep the next
    // messages of a burst, stamped by the server a little earlier, from becoming the preview
    c.last_ts = c.last_msg_id === undefined ? m.ts : Math.max(c.last_ts, m.ts)
    c.last_msg_id = m.id
    c.last_preview = previewCode(m, c.id)
  }
  let read = false
  // Counted whatever its time: a sender's clock may run behind mine.
  if (incoming && !isSystemNote(m)) {
    if (ctx.onScreen(c.id)) read = true
    else {
      c.unread += 1
      if (mentioned) c.mentions = (c.mentions ?? 0) + 1
    }
  }
  c.title = ctx.title(c.id)
  return { mentioned, read }
}

/**
 * Takes the newest of messages imported as shared history as the row's last message when
 * nothing newer is there; nothing is counted unread. Answers whether the row changed.
 */
export function applyHistory(c: Conversation, imported: readonly Message[], ctx: RowContext): boolean {
  let newest: Message | undefined
  for (const m of imported) if (m.conv_id === c.id && (!newest || m.ts >= newest.ts)) newest = m
  if (!newest || (c.last_msg_id !== undefined && newest.ts < c.last_ts - 1)) return false
  c.last_msg_id = newest.id
  c.last_ts = Math.max(c.last_ts, newest.ts)
  c.last_preview = previewCode(newest, c.id)
  c.title = ctx.title(c.id)
  return true
}

/**
 * Works out the conversation rows that the database commits together with new messages, so that
 * a page closed before the chat store writes its rows still finds every stored message counted.
 * A row is the in-memory record with the new messages that are stored but not yet announced to
 * the store applied to it, as the store will apply them.
 */
export class ChatRowFollower implements RowFollower {
  /** Per conversation: new messages taken into rows, not yet applied in memory, in order. */
  private readonly waiting = new Map<string, Message[]>()

  constructor(
    private readonly current: (id: string) => Conversation | undefined,
    private readonly ctx: RowContext,
  ) {}

  rowsFor(messages: readonly MessageRecord[], rows: ReadonlyMap<string, ConversationRecord>): ConversationRecord[] {
    for (const r of messages) {
      const m = r as unknown as Message
      const list = this.waiting.get(m.conv_id)
      if (list) list.push(m)
      else this.waiting.set(m.conv_id, [m])
    }
    const out = new Map<string, ConversationRecord>()
    // rows written since the last commit are older than the new messages waiting
    for (const [id, row] of rows) out.set(id, this.withWaiting({ ...row } as unknown as Conversation) as unknown as ConversationRecord)
    for (const r of messages) {
      const id = r.conv_id
      if (out.has(id)) continue
      const row = this.base(id)
      if (row) out.set(id, this.withWaiting(row) as unknown as ConversationRecord)
    }
    return [...out.values()]
  }

  historyRow(messages: readonly MessageRecord[]): ConversationRecord | null {
    const conv = messages[0]?.conv_id
    const row = conv === undefined ? null : this.base(conv)
    if (!row) return null
    this.withWaiting(row)
    return applyHistory(row, messages as unknown as Message[], this.ctx) ? (row as unknown as ConversationRecord) : null
  }

  dropped(messages: readonly MessageRecord[]): void {
    for (const m of messages) this.forget(m.conv_id, m.id)
  }

  /** The store has applied the message to its record. */
  announced(m: Message): void {
    this.forget(m.conv_id, m.id)
  }

  reset(): void {
    this.waiting.clear()
  }

  private forget(conv: string, id: string): void {
    const list = this.waiting.get(conv)
    if (!list) return
    const at = list.findIndex((x) => x.id === id)
    if (at >= 0) list.splice(at, 1)
    if (!list.length) this.waiting.delete(conv)
  }

  private base(id: string): Conversation | null {
    const c = this.current(id)
    if (c) return { ...c }
    try {
      return { ...newConversation(id), title: this.ctx.title(id) }
    } catch {
      return null
    }
  }

  private withWaiting(row: Conversation): Conversation {
    for (const m of this.waiting.get(row.id) ?? []) applyNewMessage(row, m, this.ctx)
    return row
  }
}
