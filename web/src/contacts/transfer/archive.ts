// The records of a transfer archive: written from the local database, checked and merged back
// into another one. An import only adds; live data that arrives meanwhile is never overwritten.
import { LOCALES } from '../../app/locales'
import { isAttachmentRef } from '../../messaging/attachmentRef'
import { albumItems, isStickerBody } from '../../messaging/bodies'
import { MAX_CIPHERTEXT_CHARS } from '../../messaging/delivery'
import { MAX_ENVELOPE_DEPTH, nestsWithin } from '../../messaging/envelope'
import type { ConversationRecord, MessageRecord } from '../../security/localDb'
import { TransferError, type TransferRecord } from './code'

export const VERIFIED_KEYS_KV = 'verified_keys'
export const MSG_TYPES: ReadonlySet<string> = new Set(['text', 'reply', 'attachment', 'album', 'sticker'])
const MSG_STATUS: ReadonlySet<string> = new Set(['sent', 'delivered', 'read', 'received'])
const CONV_ID = /^[ug]:[A-Za-z0-9-]{1,64}$/
const MAX_ID = 64
const MAX_HIST = 64
const MAX_TITLE = 200
const MAX_WHISPER = 50
const MAX_EMOJI = 32
const THEMES = new Set(['system', 'light', 'dark'])
const LOCALE_CODES = new Set(LOCALES.map((l) => l.code))

export type TransferKind = 'migrate' | 'history'

/** The parts of the local database a transfer reads and writes. */
export interface TransferDb {
  conversations(): Promise<ConversationRecord[]>
  messagesFor(convId: string): Promise<MessageRecord[]>
  putNewMessages(list: readonly MessageRecord[]): Promise<MessageRecord[]>
  putConversation(conversation: ConversationRecord): Promise<void>
  getKV<T = unknown>(key: string): Promise<T | undefined>
  setKV(key: string, value: unknown): Promise<void>
}

export interface VerifiedKey {
  ed25519: string
  how: 'qr' | 'manual'
  at: number
}

export interface TransferSettings {
  read_receipts?: boolean
  share_tz?: boolean
  theme?: string
  locale?: string
}

const isText = (v: unknown): v is string => typeof v === 'string'
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)
const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v)

/** Whether a stored message may travel in an archive that leaves out messages before `since`. */
export function isEligible(m: MessageRecord, since: number): boolean {
  if (m.local === true || !isText(m.type) || !MSG_TYPES.has(m.type) || !MSG_STATUS.has(m.status)) return false
  if (m.ttl !== undefined && m.ttl !== null && m.ttl !== 0) return false
  if (m.expires_at !== undefined && m.expires_at !== null) return false
  return finite(m.ts) && m.ts >= since
}

export function msgRecord(m: MessageRecord): TransferRecord {
  const r: TransferRecord = {
    t: 'msg',
    id: m.id,
    conv: m.conv_id,
    sender: m.sender_user,
    sender_device: isText(m.sender_device) ? m.sender_device : '',
    type: m.type,
    body: m.recalled === true ? {} : m.body,
    ts: m.ts,
    status: m.status,
  }
  if (m.fwd === true) r.fwd = true
  if (m.recalled === true) r.recalled = true
  if (m.edited === true) r.edited_ts = finite(m.edited_ts) ? m.edited_ts : m.ts
  if (isObject(m.reactions) && Object.keys(m.reactions).length) r.reactions = m.reactions
  if (Array.isArray(m.whisper) && m.whisper.length) r.whisper = m.whisper
  if (isText(m.hist) && m.hist) r.hist = m.hist
  return r
}

function convRecord(c: ConversationRecord): TransferRecord {
  const r: TransferRecord = {
    t: 'conv',
    id: c.id,
    title: isText(c.title) ? c.title : '',
    last_ts: finite(c.last_ts) ? c.last_ts : 0,
    pinned: c.pinned === true,
    muted: c.muted === true,
  }
  if (finite(c.ttl) && c.ttl > 0) {
    r.ttl = c.ttl
    r.ttl_ts = finite(c.ttl_ts) ? c.ttl_ts : 0
  }
  return r
}

export interface WriterOptions {
  kind: TransferKind
  user: string
  device: string
  since: number
  settings?: TransferSettings
  created?: number
}

const byTsAsc = (a: MessageRecord, b: MessageRecord) => a.ts - b.ts

/** The records of an archive, reading one conversation's messages at a time. */
export async function* writeArchive(db: TransferDb, o: WriterOptions): AsyncGenerator<TransferRecord> {
  const convs = (await db.conversations()).sort(
    (a, b) => (finite(b.last_ts) ? b.last_ts : 0) - (finite(a.last_ts) ? a.last_ts : 0),
  )
  const everyConv = o.kind === 'migrate' && o.since === 0
  const counts = new Map<string, number>()
  let msgs = 0
  for (const c of convs) {
    const n = (await db.messagesFor(c.id)).filter((m) => isEligible(m, o.since)).length
    if (n > 0 || everyConv) {
      counts.set(c.id, n)
      msgs += n
    }
  }
  yield {
    t: 'meta',
    v: 1,
    kind: o.kind,
    user: o.user,
    device: o.device,
    created: o.created ?? Date.now(),
    since: o.since,
    convs: counts.size,
    msgs,
  }
  let written = 0
  for (const c of convs) {
    if (!counts.has(c.id)) continue
    yield convRecord(c)
    const list = (await db.messagesFor(c.id)).filter((m) => isEligible(m, o.since)).sort(byTsAsc)
    for (const m of list) {
      written++
      yield msgRecord(m)
    }
  }
  const verified = (await db.getKV<Record<string, VerifiedKey>>(VERIFIED_KEYS_KV)) ?? {}
  for (const [user_id, v] of Object.entries(verified)) yield { t: 'contact', user_id, verified: v }
  if (o.kind === 'migrate' && o.settings) {
    for (const k of ['read_receipts', 'share_tz', 'theme', 'locale'] as const) {
      const v = o.settings[k]
      if (v !== undefined && v !== null) yield { t: 'setting', k, v }
    }
  }
  yield { t: 'end', msgs: written }
}

/** A received setting's value when it passes its check, else undefined. */
export function checkedSetting(k: unknown, v: unknown): [keyof TransferSettings, unknown] | undefined {
  switch (k) {
    case 'read_receipts':
    case 'share_tz':
      return typeof v === 'boolean' ? [k, v] : undefined
    case 'theme':
      return isText(v) && THEMES.has(v) ? [k, v] : undefined
    case 'locale':
      return isText(v) && LOCALE_CODES.has(v) ? [k, v] : undefined
    default:
      return undefined
  }
}

/** The body of a received message of one of the carried kinds, or null when it fails its checks. */
export function checkedBody(type: string, body: Record<string, unknown>): Record<string, unknown> | null {
  if (!nestsWithin(body, MAX_ENVELOPE_DEPTH)) return null
  if (JSON.stringify(body).length > MAX_CIPHERTEXT_CHARS) return null
  switch (type) {
    case 'text':
      return isText(body.text) && body.text !== '' ? body : null
    case 'reply':
      return isText(body.text) && body.text !== '' && isObject(body.reply_to) ? body : null
    case 'attachment':
      return isAttachmentRef(body) ? body : null
    case 'album':
      return albumItems(body).length ? body : null
    case 'sticker':
      return isStickerBody(body) ? body : null
    default:
      return null
  }
}

function checkedReactions(v: unknown): Record<string, { e: string; ts: number }> | undefined {
  if (!isObject(v)) return undefined
  const kept: Record<string, { e: string; ts: number }> = {}
  for (const [user, r] of Object.entries(v)) {
    if (isObject(r) && isText(r.e) && r.e.length <= MAX_EMOJI && finite(r.ts)) kept[user] = { e: r.e, ts: r.ts }
  }
  return Object.keys(kept).length ? kept : undefined
}

/** The local message a `msg` record stands for, or null when a check fails. */
export function importedMessage(r: TransferRecord, me: string): MessageRecord | null {
  const { id, conv, sender, ts, type, body, status } = r
  if (!isText(id) || id === '' || id.length > MAX_ID || !isText(conv) || !CONV_ID.test(conv)) return null
  if (!isText(sender) || !finite(ts) || !isText(type) || !MSG_TYPES.has(type)) return null
  if (!isObject(body) || !isText(status) || !MSG_STATUS.has(status)) return null
  const recalled = r.recalled === true
  const kept = recalled ? {} : checkedBody(type, body)
  if (!kept) return null
  const own = sender === me
  const m: MessageRecord = {
    id,
    conv_id: conv,
    sender_user: sender,
    sender_device: isText(r.sender_device) ? r.sender_device : '',
    type,
    body: kept,
    ts,
    status: own ? (status === 'received' ? 'delivered' : status) : 'received',
  }
  const replyTo = isObject(kept.reply_to) ? kept.reply_to.id : undefined
  if (isText(replyTo)) m.reply_to = replyTo
  if (r.fwd === true) m.fwd = true
  if (recalled) m.recalled = true
  if (Array.isArray(r.whisper) && r.whisper.every(isText)) m.whisper = r.whisper.slice(0, MAX_WHISPER)
  if (finite(r.edited_ts)) {
    m.edited = true
    m.edited_ts = r.edited_ts
  }
  const reactions = checkedReactions(r.reactions)
  if (reactions) m.reactions = reactions
  if (isText(r.hist) && r.hist !== '' && r.hist.length <= MAX_HIST) m.hist = r.hist
  return m
}

function isVerifiedKey(v: unknown): v is VerifiedKey {
  return isObject(v) && isText(v.ed25519) && (v.how === 'qr' || v.how === 'manual') && finite(v.at)
}

export interface ImportProgress {
  total: number
  done: number
  imported: number
}

export interface ImporterOptions {
  kind: TransferKind
  /** The chat list's preview text of a stored message. */
  preview?: (m: MessageRecord) => string
  /** Runs a database change in turn with the message engine's own changes. */
  serial?: <T>(work: () => Promise<T>) => Promise<T>
}

interface Owned {
  /** The conversation as the import would create it. */
  create?: ConversationRecord
  /** A `last_ts` from the archive, used while the conversation has no last message. */
  lastTs?: number
  last?: { ts: number; id: string; preview: string }
}

export class ArchiveImporter {
  readonly progress: ImportProgress = { total: 0, done: 0, imported: 0 }
  finished = false
  readonly settings: TransferSettings = {}
  private started = false
  private convs: Map<string, ConversationRecord> | null = null
  private readonly owned = new Map<string, Owned>()
  private verified: Record<string, VerifiedKey> | null = null
  private verifiedChanged = false
  private readonly preview: (m: MessageRecord) => string
  private readonly serial: <T>(work: () => Promise<T>) => Promise<T>

  constructor(
    private readonly db: TransferDb,
    private readonly me: string,
    private readonly device: string,
    private readonly o: ImporterOptions,
  ) {
    this.preview = o.preview ?? (() => '')
    this.serial = o.serial ?? ((work) => work())
  }

  /** The conversations of the local database as the import sees them. */
  async convMap(): Promise<Map<string, ConversationRecord>> {
    if (!this.convs) this.convs = new Map((await this.db.conversations()).map((c) => [c.id, c]))
    return this.convs
  }

  async ensureConv(id: string, r?: TransferRecord): Promise<void> {
    const map = await this.convMap()
    const known = map.get(id)
    const owned = this.owned.get(id) ?? {}
    if (!known) {
      const c: ConversationRecord = {
        id,
        kind: id.startsWith('g:') ? 'group' : 'direct',
        title: r && isText(r.title) ? r.title.slice(0, MAX_TITLE) : '',
        last_ts: 0,
        unread: 0,
        pinned: r?.pinned === true,
        muted: r?.muted === true,
        draft: '',
      }
      if (r && finite(r.ttl) && r.ttl > 0) {
        c.ttl = r.ttl
        c.ttl_ts = finite(r.ttl_ts) ? r.ttl_ts : 0
      }
      map.set(id, c)
      owned.create = c
    }
    if (r && finite(r.last_ts)) owned.lastTs = Math.max(owned.lastTs ?? 0, r.last_ts)
    this.owned.set(id, owned)
  }

  /** Handles one chunk's records in order, then writes what changed. */
  async apply(records: readonly TransferRecord[]): Promise<void> {
    let batch: MessageRecord[] = []
    const write = async () => {
      if (batch.length) await this.store(batch)
      batch = []
    }
    for (const r of records) {
      if (this.finished) throw new TransferError('bad_archive')
      if (!this.started) {
        if (r.t !== 'meta') throw new TransferError('bad_archive')
        this.readMeta(r)
        continue
      }
      switch (r.t) {
        case 'meta':
          throw new TransferError('bad_archive')
        case 'conv':
          if (isText(r.id) && CONV_ID.test(r.id)) await this.ensureConv(r.id, r)
          break
        case 'msg': {
          const m = this.check(r)
          if (m) batch.push(m)
          break
        }
        case 'contact':
          await this.applyContact(r)
          break
        case 'setting':
          if (this.o.kind === 'migrate') {
            const kept = checkedSetting(r.k, r.v)
            if (kept) (this.settings as Record<string, unknown>)[kept[0]] = kept[1]
          }
          break
        case 'end':
          await write()
          await this.flush()
          this.finished = true
          break
      }
    }
    await write()
    await this.flush()
  }

  /** Imports one `msg` record on its own. */
  async applyMsg(r: TransferRecord): Promise<void> {
    const m = this.check(r)
    if (m) await this.store([m])
  }

  async applyContact(r: TransferRecord): Promise<void> {
    if (!isText(r.user_id) || !isVerifiedKey(r.verified)) return
    if (!this.verified) this.verified = { ...((await this.db.getKV<Record<string, VerifiedKey>>(VERIFIED_KEYS_KV)) ?? {}) }
    if (Object.prototype.hasOwnProperty.call(this.verified, r.user_id)) return
    const v = r.verified
    this.verified[r.user_id] = { ed25519: v.ed25519, how: v.how, at: v.at }
    this.verifiedChanged = true
  }

  /** Writes every created or changed conversation, re-read so that live changes are kept. */
  async flush(): Promise<void> {
    const owned = [...this.owned.entries()]
    const verified = this.verifiedChanged ? this.verified : null
    this.verifiedChanged = false
    if (!owned.length && !verified) return
    await this.serial(async () => {
      if (owned.length) {
        const current = new Map((await this.db.conversations()).map((c) => [c.id, c]))
        for (const [id, o] of owned) {
          const base = current.get(id) ?? o.create
          if (!base) continue
          const next = { ...base }
          const hasLast = isText(base.last_msg_id) && base.last_msg_id !== ''
          const baseTs = finite(base.last_ts) ? base.last_ts : 0
          if (o.last && (!hasLast || o.last.ts >= baseTs)) {
            next.last_ts = o.last.ts
            next.last_msg_id = o.last.id
            next.last_preview = o.last.preview
          } else if (!hasLast && !o.last && o.lastTs !== undefined && o.lastTs > baseTs) {
            next.last_ts = o.lastTs
          }
          if (current.has(id) && !o.last && next.last_ts === base.last_ts) continue
          await this.db.putConversation(next)
          this.convs?.set(id, next)
        }
        this.owned.clear()
      }
      if (verified) {
        const stored = (await this.db.getKV<Record<string, VerifiedKey>>(VERIFIED_KEYS_KV)) ?? {}
        await this.db.setKV(VERIFIED_KEYS_KV, { ...verified, ...stored })
      }
    })
  }

  private readMeta(r: TransferRecord): void {
    if (r.v !== 1 || r.user !== this.me || r.device !== this.device) throw new TransferError('wrong_account')
    if (r.kind !== this.o.kind) throw new TransferError('bad_archive')
    this.progress.total = finite(r.msgs) && r.msgs > 0 ? r.msgs : 0
    this.started = true
  }

  private check(r: TransferRecord): MessageRecord | null {
    this.progress.done++
    return importedMessage(r, this.me)
  }

  private async store(list: MessageRecord[]): Promise<void> {
    for (const m of list) await this.ensureConv(m.conv_id)
    const stored = await this.serial(() => this.db.putNewMessages(list))
    this.progress.imported += stored.length
    for (const m of stored) {
      const o = this.owned.get(m.conv_id) ?? {}
      if (!o.last || m.ts >= o.last.ts) o.last = { ts: m.ts, id: m.id, preview: this.preview(m) }
      this.owned.set(m.conv_id, o)
    }
  }
}
