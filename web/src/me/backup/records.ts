// What goes into a backup and how a restore merges it into the local database. A restore only
// adds: existing messages and verified keys are never replaced.
import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { parseLiveLocation } from '../../messaging/bodies'
import { MAX_CIPHERTEXT_CHARS } from '../../messaging/delivery'
import { MAX_ENVELOPE_DEPTH, nestsWithin } from '../../messaging/envelope'
import { isAttachmentRef, type AttachmentRef } from '../../messaging/attachmentRef'
import type { ConversationRecord, MessageRecord } from '../../security/localDb'
import { BackupError, type BackupRecord, decryptPayload, payloadToRecords, type ReadHeader } from './codec'

export const VERIFIED_KEYS_KV = 'verified_keys'

/** The parts of the local database that backups read and write. */
export interface BackupDb {
  conversations(): Promise<ConversationRecord[]>
  allMessages(): Promise<MessageRecord[]>
  getMessage(id: string): Promise<MessageRecord | undefined>
  putMessage(message: MessageRecord): Promise<void>
  putNewMessages(list: readonly MessageRecord[]): Promise<MessageRecord[]>
  putConversation(conversation: ConversationRecord): Promise<void>
  getKV<T = unknown>(key: string): Promise<T | undefined>
  setKV(key: string, value: unknown): Promise<void>
  getKVBytes(key: string): Promise<Uint8Array | undefined>
  setKVBytes(key: string, bytes: Uint8Array): Promise<void>
}

export interface VerifiedKey {
  ed25519: string
  how: 'qr' | 'manual'
  at: number
}

export interface BackupPrefs {
  read_receipts?: boolean
  locale?: string
}

/** Downloads, decrypts and checks an attachment; null when that fails. */
export type AttachmentFetcher = (ref: AttachmentRef) => Promise<Uint8Array | null>

export interface CollectOptions {
  userId: string
  db: BackupDb
  client: string
  time?: number
  prefs?: { read_receipts: boolean; locale: string }
  fetchAttachment?: AttachmentFetcher | null
  onProgress?: (done: number, total: number) => void
}

const KEPT_STATUS = new Set(['sent', 'delivered', 'read', 'failed', 'received'])
const CONV_ID = /^[ug]:[A-Za-z0-9_-]{1,64}$/
const MAX_WHISPER = 50
const MAX_TITLE = 200
const MAX_PREVIEW = 500

/** Messages looked up and written together while restoring. */
const WRITE_BATCH = 200
// multiple of 3, so that the pieces join without padding in between
const B64_PIECE = 3 * 10_240

/** Base64 of large data through the platform's encoder, piece by piece. */
export function dataToBase64(bytes: Uint8Array): string {
  const parts: string[] = []
  for (let i = 0; i < bytes.length; i += B64_PIECE) {
    parts.push(btoa(String.fromCharCode(...bytes.subarray(i, i + B64_PIECE))))
  }
  return parts.join('')
}

/** The bytes of standard Base64 text; throws on anything else. */
export function base64ToData(text: string): Uint8Array {
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new Error('base64: invalid')
  const out = new Uint8Array((text.length / 4) * 3 - (text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0))
  const step = (B64_PIECE / 3) * 4
  let at = 0
  for (let i = 0; i < text.length; i += step) {
    const bin = atob(text.slice(i, i + step))
    for (let j = 0; j < bin.length; j++) out[at++] = bin.charCodeAt(j)
  }
  return out
}

const isText = (v: unknown): v is string => typeof v === 'string'
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

function eligible(m: MessageRecord): boolean {
  if (finite(m.ttl) && m.ttl > 0) return false
  if (m.expires_at !== undefined && m.expires_at !== null) return false
  return m.type !== 'undecryptable' && m.status !== 'undecryptable'
}

function writtenStatus(status: string): string {
  if (status === 'sending') return 'failed'
  return KEPT_STATUS.has(status) ? status : 'sent'
}

/** A view-once item is never written with its file key, opened or not. */
function writtenBody(m: MessageRecord): unknown {
  if (m.type !== 'view_once') return m.body
  const kind = isObject(m.body) ? m.body.kind : undefined
  return isText(kind) ? { kind } : {}
}

function attachmentRefs(m: MessageRecord): AttachmentRef[] {
  if (m.recalled) return []
  if (m.type === 'attachment') return isAttachmentRef(m.body) ? [m.body] : []
  if (m.type === 'album' && isObject(m.body) && Array.isArray(m.body.items)) {
    return m.body.items.filter(isAttachmentRef)
  }
  return []
}

function msgRecord(m: MessageRecord): BackupRecord {
  const r: BackupRecord = {
    t: 'msg',
    id: m.id,
    conv: m.conv_id,
    sender: m.sender_user,
    sender_device: m.sender_device,
    type: m.type,
    body: writtenBody(m),
    ts: m.ts,
    status: writtenStatus(m.status),
  }
  if (m.reply_to !== undefined) r.reply_to = m.reply_to
  if (m.recalled) r.recalled = true
  if (m.edited) r.edited_ts = finite(m.edited_ts) ? m.edited_ts : m.ts
  if (isObject(m.reactions) && Object.keys(m.reactions).length) r.reactions = m.reactions
  if (m.fwd) r.fwd = true
  if (m.local) r.local = true
  if (Array.isArray(m.whisper) && m.whisper.length) r.whisper = m.whisper
  return r
}

function convRecord(c: ConversationRecord): BackupRecord {
  const r: BackupRecord = { t: 'conv', id: c.id, title: c.title ?? '', last_ts: c.last_ts ?? 0 }
  if (c.last_preview !== undefined) r.last_preview = c.last_preview
  if (c.pinned === true) r.pinned = true
  if (c.muted === true) r.muted = true
  if (c.draft) r.draft = c.draft
  if (c.left === true) r.left = true
  if (c.ttl !== undefined) r.ttl = c.ttl
  if (c.ttl_ts !== undefined) r.ttl_ts = c.ttl_ts
  return r
}

/** The records of a new backup, produced one at a time. */
export async function* collectRecords(o: CollectOptions): AsyncGenerator<BackupRecord> {
  const time = o.time ?? Date.now()
  yield { t: 'meta', v: 1, user_id: o.userId, created: time, client: o.client }
  for (const c of await o.db.conversations()) yield convRecord(c)
  const messages = (await o.db.allMessages()).filter(eligible).sort((a, b) => a.ts - b.ts)
  const fetched = new Set<string>()
  let done = 0
  for (const m of messages) {
    yield msgRecord(m)
    if (o.fetchAttachment) {
      for (const ref of attachmentRefs(m)) {
        if (fetched.has(ref.file_id)) continue
        fetched.add(ref.file_id)
        const data = await o.fetchAttachment(ref).catch(() => null)
        if (data) yield { t: 'att', file_id: ref.file_id, sha256: ref.sha256 ?? '', data: dataToBase64(data) }
      }
    }
    o.onProgress?.(++done, messages.length)
  }
  const verified = (await o.db.getKV<Record<string, VerifiedKey>>(VERIFIED_KEYS_KV)) ?? {}
  for (const [user_id, v] of Object.entries(verified)) {
    yield { t: 'verify', user_id, ed25519: v.ed25519, how: v.how, at: v.at }
  }
  if (o.prefs) yield { t: 'pref', read_receipts: o.prefs.read_receipts, locale: o.prefs.locale }
}

// ---- restore ----

export interface RestoreStats {
  messages: number
  conversations: number
  skipped: number
  verified: number
  attachments: number
  prefs: BackupPrefs
  client: string
  created: number
}

/**
 * Keeps the copy of an attachment that matched its reference, as the ciphertext the server would
 * hand out for it.
 */
export type AttachmentKeeper = (ref: AttachmentRef, ciphertext: Uint8Array) => Promise<void>

const COPY_KV_PREFIX = 'att_copy:'

/** A keeper that seals the copies in the local database's kv store. */
export function keepCopiesIn(db: BackupDb): AttachmentKeeper {
  return (ref, ciphertext) => db.setKVBytes(COPY_KV_PREFIX + ref.file_id, ciphertext)
}

/** The ciphertext of an attachment restored from a backup, to use before asking the server. */
export async function localAttachmentCopy(db: BackupDb, fileId: string): Promise<Uint8Array | null> {
  const key = COPY_KV_PREFIX + fileId
  try {
    const bytes = await db.getKVBytes(key)
    if (bytes) return bytes
    // copies kept by earlier versions, as Base64 text
    const text = await db.getKV<string>(key)
    return typeof text === 'string' ? base64ToData(text) : null
  } catch {
    return null
  }
}

/**
 * The body to store for a restored message, or null when the message is left out. The file is
 * outside input: it gets the receiver's limits, and a view-once item never keeps its file key.
 */
export function restoredBody(
  type: string,
  body: Record<string, unknown>,
  conv: string,
  ts: number,
): Record<string, unknown> | null {
  if (!nestsWithin(body, MAX_ENVELOPE_DEPTH)) return null
  if (JSON.stringify(body).length > MAX_CIPHERTEXT_CHARS) return null
  switch (type) {
    case 'chat_theme':
      return conv.startsWith('u:') ? body : null
    case 'view_once':
      return isText(body.kind) ? { kind: body.kind } : {}
    case 'live_location':
      return parseLiveLocation(body, ts) ? body : {}
    default:
      return body
  }
}

function restoredStatus(status: unknown, own: boolean): string {
  if (!own) return 'received'
  const s = isText(status) && KEPT_STATUS.has(status) ? status : 'sent'
  return s === 'received' ? 'sent' : s
}

function restoredMessage(r: BackupRecord, me: string): MessageRecord | null {
  const { id, conv, sender, type, ts, body } = r
  if (!isText(id) || !isText(conv) || !isText(sender) || !isText(type) || !CONV_ID.test(conv)) return null
  if (!finite(ts) || !isObject(body) || type === 'undecryptable') return null
  if (type === 'call_log' && !id.startsWith('call:')) return null
  const checked = restoredBody(type, body, conv, ts)
  if (!checked) return null
  const m: MessageRecord = {
    id,
    conv_id: conv,
    sender_user: sender,
    sender_device: isText(r.sender_device) ? r.sender_device : '',
    type,
    body: checked,
    ts,
    status: restoredStatus(r.status, sender === me),
  }
  if (isText(r.reply_to)) m.reply_to = r.reply_to
  if (r.recalled === true) m.recalled = true
  if (Array.isArray(r.whisper)) m.whisper = r.whisper.filter(isText).slice(0, MAX_WHISPER)
  if (finite(r.edited_ts)) {
    m.edited = true
    m.edited_ts = r.edited_ts
  }
  if (isObject(r.reactions)) {
    const kept: Record<string, { e: string; ts: number }> = {}
    for (const [user, e] of Object.entries(r.reactions)) {
      if (isObject(e) && isText(e.e) && finite(e.ts)) kept[user] = { e: e.e, ts: e.ts }
    }
    if (Object.keys(kept).length) m.reactions = kept
  }
  if (r.fwd === true) m.fwd = true
  if (r.local === true) m.local = true
  return m
}

function restoredConv(r: BackupRecord): ConversationRecord | null {
  if (!isText(r.id) || !CONV_ID.test(r.id)) return null
  const c: ConversationRecord = {
    id: r.id,
    kind: r.id.startsWith('g:') ? 'group' : 'direct',
    title: isText(r.title) ? r.title.slice(0, MAX_TITLE) : '',
    last_ts: finite(r.last_ts) ? r.last_ts : 0,
    unread: 0,
    pinned: r.pinned === true,
    muted: r.muted === true,
    draft: isText(r.draft) ? r.draft : '',
  }
  if (isText(r.last_preview)) c.last_preview = r.last_preview.slice(0, MAX_PREVIEW)
  if (r.left === true) c.left = true
  if (finite(r.ttl) && r.ttl > 0) c.ttl = r.ttl
  if (finite(r.ttl_ts)) c.ttl_ts = r.ttl_ts
  return c
}

function metaOf(r: BackupRecord | undefined, me: string): { client: string; created: number } {
  if (!r || r.t !== 'meta' || !isText(r.user_id)) throw new BackupError('corrupt', 'missing meta record')
  if (r.user_id !== me) throw new BackupError('wrong_account', 'backup of another account')
  return { client: isText(r.client) ? r.client : '', created: finite(r.created) ? r.created : 0 }
}

/**
 * Reads a whole record stream without writing anything: it fails as applying would on a broken
 * file or another account's backup.
 */
export async function checkRecords(records: AsyncIterable<BackupRecord>, me: string): Promise<void> {
  let first = true
  for await (const r of records) {
    if (first) metaOf(r, me)
    first = false
  }
  if (first) metaOf(undefined, me)
}

/**
 * Keeps the file of an `att` record when it matches its reference. The record lets go of its
 * data once read and each copy lives only as long as it is needed.
 */
async function keepCopy(r: BackupRecord, ref: AttachmentRef, keep: AttachmentKeeper): Promise<boolean> {
  let data: Uint8Array | null
  try {
    data = r.data instanceof Uint8Array ? r.data : base64ToData(r.data as string)
  } catch {
    return false
  } finally {
    r.data = null
  }
  let copy = await sealedCopy(ref, data)
  data = null
  if (!copy) return false
  const kept = keep(ref, copy)
  copy = null
  await kept
  return true
}

async function sealedCopy(ref: AttachmentRef, data: Uint8Array): Promise<Uint8Array | null> {
  try {
    const raw = base64ToBytes(ref.key)
    const iv = base64ToBytes(ref.iv)
    if (raw.length !== 32 || iv.length !== 12) return null
    const key = await crypto.subtle.importKey('raw', raw as Uint8Array<ArrayBuffer>, 'AES-GCM', false, ['encrypt'])
    raw.fill(0)
    const sealed = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: iv as Uint8Array<ArrayBuffer> },
      key,
      data as Uint8Array<ArrayBuffer>,
    )
    const digest = bytesToBase64(new Uint8Array(await crypto.subtle.digest('SHA-256', sealed)))
    return digest === ref.sha256 ? new Uint8Array(sealed) : null
  } catch {
    return null
  }
}

/** Applies records for the signed-in user `me`; see `checkRecords` for what must hold first. */
export async function applyRecords(
  records: AsyncIterable<BackupRecord>,
  me: string,
  db: BackupDb,
  keepAttachment?: AttachmentKeeper | null,
): Promise<RestoreStats> {
  const it = records[Symbol.asyncIterator]()
  const first = await it.next()
  const meta = metaOf(first.done ? undefined : first.value, me)
  const stats: RestoreStats = {
    messages: 0,
    conversations: 0,
    skipped: 0,
    verified: 0,
    attachments: 0,
    prefs: {},
    ...meta,
  }
  const convs = new Map((await db.conversations()).map((c) => [c.id, c]))
  const changed = new Set<string>()
  const verified = { ...((await db.getKV<Record<string, VerifiedKey>>(VERIFIED_KEYS_KV)) ?? {}) }
  let verifiedAdded = false
  // references of the restored messages, for the copies that follow them
  const refs = new Map<string, AttachmentRef>()
  let batch: MessageRecord[] = []

  const addConvFor = (m: MessageRecord): void => {
    if (convs.has(m.conv_id)) return
    convs.set(m.conv_id, {
      id: m.conv_id,
      kind: m.conv_id.startsWith('g:') ? 'group' : 'direct',
      title: '',
      last_ts: m.ts,
      unread: 0,
      pinned: false,
      muted: false,
      draft: '',
    })
    changed.add(m.conv_id)
    stats.conversations++
  }

  // Stores the waiting messages that are new; the first of an id repeated in the file wins.
  const flush = async (): Promise<void> => {
    const waiting = batch
    batch = []
    const fresh = await db.putNewMessages(waiting)
    stats.messages += fresh.length
    for (const m of fresh) addConvFor(m)
  }

  for (let next = await it.next(); !next.done; next = await it.next()) {
    const r = next.value
    switch (r.t) {
      case 'conv': {
        const c = restoredConv(r)
        if (!c) {
          stats.skipped++
          break
        }
        const local = convs.get(c.id)
        if (!local) {
          convs.set(c.id, c)
          changed.add(c.id)
          stats.conversations++
          break
        }
        if (!local.title && c.title) {
          local.title = c.title
          changed.add(c.id)
        }
        if ((c.last_ts as number) > ((local.last_ts as number) ?? 0)) {
          local.last_ts = c.last_ts
          if (c.last_preview !== undefined) local.last_preview = c.last_preview
          changed.add(c.id)
        }
        break
      }
      case 'msg': {
        const m = restoredMessage(r, me)
        if (!m) {
          stats.skipped++
          break
        }
        for (const ref of attachmentRefs(m)) refs.set(ref.file_id, ref)
        if (batch.some((b) => b.id === m.id)) break
        batch.push(m)
        if (batch.length >= WRITE_BATCH) await flush()
        break
      }
      case 'att': {
        const ref = isText(r.file_id) ? refs.get(r.file_id) : undefined
        if (!keepAttachment || !ref || !(isText(r.data) || r.data instanceof Uint8Array) || r.sha256 !== ref.sha256) break
        if (await keepCopy(r, ref, keepAttachment)) stats.attachments++
        break
      }
      case 'verify': {
        if (!isText(r.user_id) || !isText(r.ed25519) || verified[r.user_id]) break
        verified[r.user_id] = { ed25519: r.ed25519, how: r.how === 'qr' ? 'qr' : 'manual', at: finite(r.at) ? r.at : 0 }
        verifiedAdded = true
        stats.verified++
        break
      }
      case 'pref': {
        const prefs: BackupPrefs = {}
        if (typeof r.read_receipts === 'boolean') prefs.read_receipts = r.read_receipts
        if (isText(r.locale)) prefs.locale = r.locale
        stats.prefs = prefs
        break
      }
    }
  }
  await flush()
  for (const id of changed) await db.putConversation(convs.get(id)!)
  if (verifiedAdded) await db.setKV(VERIFIED_KEYS_KV, verified)
  return stats
}

/**
 * Restores a file whose key is known. Every chunk is authenticated, decompressed and parsed in a
 * first pass that writes nothing; only a file that checks out all through is applied.
 */
export async function restoreFile(
  file: Blob,
  read: ReadHeader,
  key: Uint8Array,
  me: string,
  db: BackupDb,
  keepAttachment?: AttachmentKeeper | null,
): Promise<RestoreStats> {
  await checkRecords(payloadToRecords(decryptPayload(file, read, key)), me)
  return applyRecords(payloadToRecords(decryptPayload(file, read, key)), me, db, keepAttachment)
}
