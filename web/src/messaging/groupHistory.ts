// Recent messages of a group for members who just joined: packed into a small file by the device
// that added them, uploaded encrypted, and imported on the new member's devices as shared history.
import { checkedBody, MSG_TYPES } from '../contacts/transfer/archive'
import type { MessageRecord } from '../security/localDb'

export const HISTORY_FILE_MAX = 4_194_304
export const HISTORY_MAX_MSGS = 100
export const HISTORY_SEEN_KV = 'group_history_seen'
export const HISTORY_MAX_SHARERS = 3
export const JOIN_WINDOW_MS = 86_400_000
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/
const SHARED_STATUS = new Set(['sent', 'delivered', 'read', 'received'])
const MAX_ID = 64

const isText = (v: unknown): v is string => typeof v === 'string'
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

export interface HistoryNotice {
  group_id: string
  file: { file_id: string; key: string; iv: string; sha256: string; size: number }
  n: number
}

/** Whether a stored group message may be shared with new members. */
export function shareable(m: MessageRecord): boolean {
  if (!isText(m.type) || !MSG_TYPES.has(m.type) || !SHARED_STATUS.has(m.status)) return false
  if (m.recalled === true || m.local === true || (m.hist !== undefined && m.hist !== null)) return false
  if (m.ttl !== undefined && m.ttl !== null && m.ttl !== 0) return false
  return !(Array.isArray(m.whisper) && m.whisper.length > 0)
}

/** The last n shareable messages, oldest first. */
export function pickHistory(messages: readonly MessageRecord[], n: number): MessageRecord[] {
  const count = Math.floor(Math.min(HISTORY_MAX_MSGS, Math.max(0, finite(n) ? n : 0)))
  if (count === 0) return []
  return messages.filter(shareable).sort((a, b) => a.ts - b.ts).slice(-count)
}

function historyRecord(m: MessageRecord, groupId: string): Record<string, unknown> {
  const r: Record<string, unknown> = {
    t: 'msg',
    id: m.id,
    conv: 'g:' + groupId,
    sender: m.sender_user,
    sender_device: isText(m.sender_device) ? m.sender_device : '',
    type: m.type,
    body: m.body,
    ts: m.ts,
    status: 'received',
  }
  if (m.fwd === true) r.fwd = true
  if (m.edited === true) r.edited_ts = finite(m.edited_ts) ? m.edited_ts : m.ts
  return r
}

export interface HistoryFileInput {
  groupId: string
  user: string
  device: string
  created: number
  messages: readonly MessageRecord[]
}

/**
 * The history file's bytes. The oldest messages are dropped until the file fits 4,194,304 bytes,
 * since every receiver refuses a larger one.
 */
export function buildHistoryFile(o: HistoryFileInput): { bytes: Uint8Array; count: number } {
  const records = o.messages.map((m) => JSON.stringify(historyRecord(m, o.groupId)))
  const sizes = records.map((r) => new TextEncoder().encode(r).length + 1)
  let total = sizes.reduce((a, b) => a + b, 0)
  let from = 0
  const frame = (count: number) =>
    JSON.stringify({ t: 'meta', v: 1, kind: 'group_history', group: o.groupId, user: o.user, device: o.device, created: o.created, msgs: count })
  const overhead = (count: number) => new TextEncoder().encode(`{"r":[${frame(count)},{"t":"end","msgs":${count}}]}`).length
  while (from < records.length && total + overhead(records.length - from) > HISTORY_FILE_MAX) total -= sizes[from++]!
  const kept = records.slice(from)
  const text = `{"r":[${[frame(kept.length), ...kept, JSON.stringify({ t: 'end', msgs: kept.length })].join(',')}]}`
  return { bytes: new TextEncoder().encode(text), count: kept.length }
}

/** The notice for this group, or null when a member fails its check. */
export function parseHistoryNotice(v: unknown, groupId: string): HistoryNotice | null {
  if (!isObject(v) || v.group_id !== groupId || !isObject(v.file)) return null
  const f = v.file
  if (!isText(f.file_id) || !FILE_ID.test(f.file_id) || !isText(f.key) || !isText(f.iv) || !isText(f.sha256)) return null
  if (!finite(f.size) || f.size <= 0 || f.size > HISTORY_FILE_MAX) return null
  const n = Number.isInteger(v.n) && (v.n as number) >= 0 ? Math.min(HISTORY_MAX_MSGS, v.n as number) : 0
  return { group_id: groupId, file: { file_id: f.file_id, key: f.key, iv: f.iv, sha256: f.sha256, size: f.size }, n }
}

export interface ReadContext {
  groupId: string
  sharer: string
  me: string
  joinedAt: number
}

/** The messages of a history file as they are stored; empty when the file is refused whole. */
export function readHistoryFile(bytes: Uint8Array, c: ReadContext): MessageRecord[] {
  if (bytes.length > HISTORY_FILE_MAX) return []
  let parsed: unknown
  try {
    parsed = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes))
  } catch {
    return []
  }
  const r = isObject(parsed) ? parsed.r : undefined
  if (!Array.isArray(r) || r.length < 2) return []
  const meta: unknown = r[0]
  const end: unknown = r[r.length - 1]
  const count = r.length - 2
  if (!isObject(meta) || meta.t !== 'meta' || meta.v !== 1 || meta.kind !== 'group_history') return []
  if (meta.group !== c.groupId || meta.user !== c.sharer) return []
  if (!isObject(end) || end.t !== 'end' || end.msgs !== count || count > HISTORY_MAX_MSGS) return []
  const conv = 'g:' + c.groupId
  const out: MessageRecord[] = []
  for (const rec of r.slice(1, -1) as unknown[]) {
    if (!isObject(rec) || rec.t !== 'msg') continue
    const { id, type, sender, ts, body } = rec
    if (!isText(id) || id === '' || id.length > MAX_ID || rec.conv !== conv) continue
    if (!isText(type) || !MSG_TYPES.has(type) || !isText(sender) || sender === '' || sender === c.me) continue
    if (!isText(rec.sender_device) || !finite(ts) || ts <= 0 || ts >= c.joinedAt || !isObject(body)) continue
    const kept = checkedBody(type, body)
    if (!kept) continue
    const m: MessageRecord = {
      id,
      conv_id: conv,
      sender_user: sender,
      sender_device: rec.sender_device,
      type,
      body: kept,
      ts,
      status: 'received',
      hist: c.sharer,
    }
    const replyTo = isObject(kept.reply_to) ? kept.reply_to.id : undefined
    if (isText(replyTo)) m.reply_to = replyTo
    if (rec.fwd === true) m.fwd = true
    if (finite(rec.edited_ts)) {
      m.edited = true
      m.edited_ts = rec.edited_ts
    }
    out.push(m)
  }
  return out
}

export interface HistoryGroup {
  history_n: number
  /** The signed-in user's join time, NaN when unknown. */
  joinedAt: number
  members: string[]
}

/** What sharing and receiving need from the rest of the client; tests put their own. */
export interface HistoryDeps {
  me(): string | null
  deviceId(): string
  db(): {
    messagesFor(conv: string): Promise<MessageRecord[]>
    putNewMessages(list: readonly MessageRecord[], o?: { history?: boolean }): Promise<MessageRecord[]>
    markSeen(key: string): Promise<void>
    getKV<T = unknown>(key: string): Promise<T | undefined>
    setKV(key: string, value: unknown): Promise<void>
  } | null
  engineReady(): boolean
  /** The group as the server has it now, else the local copy; null when unknown. */
  group(groupId: string): Promise<HistoryGroup | null>
  /** Takes this device's grants for the users; answers the users it held grants for. */
  takeGrants(groupId: string, userIds: string[]): string[]
  upload(bytes: Uint8Array): Promise<{ file_id: string; key: string; iv: string; sha256: string; size: number }>
  download(ref: HistoryNotice['file']): Promise<Uint8Array>
  send(groupId: string, userIds: string[], notice: HistoryNotice): Promise<void>
  serial<T>(job: () => Promise<T>): Promise<T>
  seenKey(m: MessageRecord): string
  /** Makes sure the group's chat exists, takes in the messages stored, and reloads the chat list. */
  reloadChat(conv: string, stored: MessageRecord[]): Promise<void>
  now(): number
}

/** Packs the group's last n messages and sends them to the users. */
export async function shareHistory(deps: HistoryDeps, groupId: string, userIds: string[], n: number): Promise<number> {
  const db = deps.db()
  const me = deps.me()
  if (!db || !me) return 0
  const picked = pickHistory(await db.messagesFor('g:' + groupId), n)
  if (!picked.length) return 0
  const file = buildHistoryFile({ groupId, user: me, device: deps.deviceId(), created: deps.now(), messages: picked })
  if (!file.count) return 0
  const ref = await deps.upload(file.bytes)
  await deps.send(groupId, userIds, {
    group_id: groupId,
    file: { file_id: ref.file_id, key: ref.key, iv: ref.iv, sha256: ref.sha256, size: ref.size },
    n: file.count,
  })
  return file.count
}

/** On `group_members_added`: only the device that added the users shares, within its grant. */
export async function onMembersAdded(deps: HistoryDeps, event: Record<string, unknown>): Promise<number> {
  const groupId = event.group_id
  const me = deps.me()
  if (!isText(groupId) || !finite(event.history_n) || event.history_n <= 0) return 0
  if (!me || !deps.db() || !deps.engineReady()) return 0
  const group = await deps.group(groupId)
  if (!group || !(group.history_n > 0)) return 0
  const ids = Array.isArray(event.user_ids) ? event.user_ids.filter((u): u is string => isText(u) && u !== me) : []
  if (!ids.length || event.by !== me) return 0
  const kept = deps.takeGrants(groupId, ids)
  if (!kept.length) return 0
  return shareHistory(deps, groupId, kept, Math.min(event.history_n, group.history_n))
}

/** Checks a received notice and imports its file; answers the number of messages stored. */
export async function receiveHistory(deps: HistoryDeps, groupId: string, sharer: string, notice: unknown, ts: number): Promise<number> {
  const db = deps.db()
  const me = deps.me()
  if (!db || !me) return 0
  const checked = parseHistoryNotice(notice, groupId)
  if (!checked) return 0
  const group = await deps.group(groupId)
  if (!group || !group.history_n) return 0
  if (!group.members.includes(me) || !group.members.includes(sharer)) return 0
  if (!Number.isFinite(group.joinedAt) || Math.max(deps.now(), ts) - group.joinedAt > JOIN_WINDOW_MS) return 0
  const seen = (await db.getKV<Record<string, unknown>>(HISTORY_SEEN_KV)) ?? {}
  const list = Array.isArray(seen[groupId]) ? (seen[groupId] as unknown[]).filter(isText) : []
  if (list.includes(sharer) || list.length >= HISTORY_MAX_SHARERS) return 0
  await db.setKV(HISTORY_SEEN_KV, { ...seen, [groupId]: [...list, sharer] })
  const bytes = await deps.download(checked.file)
  const messages = readHistoryFile(bytes, { groupId, sharer, me, joinedAt: group.joinedAt })
  if (!messages.length) return 0
  const stored = await deps.serial(async () => {
    const added = await db.putNewMessages(messages, { history: true })
    for (const m of added) await db.markSeen(deps.seenKey(m))
    return added
  })
  if (stored.length) await deps.reloadChat('g:' + groupId, stored)
  return stored.length
}
