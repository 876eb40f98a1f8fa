import { deleteDB, openDB, unwrap, type DBSchema, type IDBPDatabase, type IDBPTransaction } from 'idb'

import type {
  CryptoStore,
  DeviceKeys,
  InboundGroupSessionRecord,
  OlmSessionRecord,
  OutboundGroupSessionRecord,
} from './cryptoStore'
import { DbBlockedError } from './errors'
import { GroupedReads } from './groupedReads'
import { type HeldStates, HeldSessions } from './heldSessions'
import { openBytes, openValue, resealValue, sealBytes, sealValue, type SealedValue } from './sealed'

export const LOCAL_DB_NAME = 'quvo'
export const DESTROY_LIMIT_MS = 8_000

interface MessageMembers {
  id: string
  conv_id: string
  ts: number
  status: string
  sender_user: string
  [member: string]: unknown
}

/**
 * Members of a message that are sealed when present; `live_last` is a peer's exact position,
 * `reply_to` links a message to the one it answers.
 */
const SEALED_EXTRAS = ['reactions', 'frank', 'live_last', 'reply_to'] as const
type SealedExtra = (typeof SEALED_EXTRAS)[number]

/** A message as the rest of the client sees it. */
export interface MessageRecord extends MessageMembers {
  body: unknown
  reactions?: unknown
  frank?: unknown
  live_last?: unknown
  reply_to?: unknown
}

/**
 * A message as stored: `body` and the members above sealed, the rest in the clear. Records of
 * earlier versions hold `reply_to` as clear text; it is sealed when the record is next written.
 */
export interface StoredMessage extends MessageMembers {
  body: SealedValue
  reactions?: SealedValue
  frank?: SealedValue
  live_last?: SealedValue
  reply_to?: SealedValue | string
}

const isSealed = (v: unknown): v is SealedValue =>
  typeof v === 'object' && v !== null && (v as SealedValue).iv instanceof Uint8Array

export interface ConversationRecord {
  id: string
  last_preview?: string
  draft?: string
  [member: string]: unknown
}

/** A conversation as stored: `last_preview` and `draft` sealed together as `secret`. */
export interface StoredConversation {
  id: string
  secret: SealedValue
  [member: string]: unknown
}

interface ConversationSecret {
  last_preview?: string
  draft?: string
}

/**
 * Keeps the conversation rows in step with new messages: the rows it answers for the new
 * messages of a write are committed in the same transaction as those messages.
 */
export interface RowFollower {
  /**
   * The rows to commit: `rows` (written since the last commit, by id) as they are with every new
   * message taken so far, and the rows of the conversations of `messages` (new in this commit, in
   * the order they were written).
   */
  rowsFor(messages: readonly MessageRecord[], rows: ReadonlyMap<string, ConversationRecord>): ConversationRecord[]
  /** The transaction that carried them failed; they were not stored. */
  dropped(messages: readonly MessageRecord[]): void
  /** The row of one conversation as it is with these messages imported as shared history. */
  historyRow?(messages: readonly MessageRecord[]): ConversationRecord | null
}

/** Options of a message write. */
export interface PutOptions {
  /** A message not stored before: its conversation row is written with it. */
  fresh?: boolean
}

export interface ContactRecord {
  user_id: string
  [member: string]: unknown
}

export interface SeenRecord {
  id: string
  ts: number
}

export interface LocalSchema extends DBSchema {
  kv: { key: string; value: SealedValue }
  olm_sessions: {
    key: [string, string]
    value: OlmSessionRecord
    indexes: { device_id: string }
  }
  megolm_inbound: { key: string; value: InboundGroupSessionRecord }
  megolm_outbound: { key: string; value: OutboundGroupSessionRecord }
  device_keys: { key: string; value: DeviceKeys; indexes: { user_id: string } }
  contacts: { key: string; value: ContactRecord }
  conversations: { key: string; value: StoredConversation }
  messages: {
    key: string
    value: StoredMessage
    indexes: { conv_ts: [string, number]; status: string }
  }
  seen: { key: string; value: SeenRecord }
}

/** Where the page goes when another page upgrades or deletes the database under it. */
function leaveForLogin(): void {
  location.replace('/login')
}

/**
 * The client's encrypted database. Values of `kv`, message bodies, reactions and franking
 * records, and conversation previews and drafts are sealed with the data key.
 */
export class LocalDb {
  private cryptoAdapter: CryptoStore | null = null
  /** Sealed writes started and not yet settled; `rekey` lets them land before it reads. */
  private readonly pending = new Set<Promise<unknown>>()
  /** Set while re-sealing; sealed writes wait for it so none is lost or left under the old key. */
  private resealing: Promise<void> | null = null
  /** Message and seen writes gathering for the next commit. */
  private gathering: WriteBatch | null = null
  /** Runs while batches are being committed, one after another. */
  private draining: Promise<void> | null = null
  /** Messages written and not yet committed, the latest copy of each, answered by `getMessage`. */
  private readonly unstored = new Map<string, Promise<StoredMessage>>()
  private readonly seenUnstored = new Map<string, number>()
  private joinOrder: Promise<unknown> = Promise.resolve()
  private readonly joining = new Set<Promise<unknown>>()
  /** The message writes `putMessage` answered, to the state of their commit. */
  private readonly writeStates = new WeakMap<Promise<void>, WriteState>()
  /** Ids of messages written while an early lookup is open, and a count of deletions. */
  private readonly writtenSince = new Set<string>()
  private earlyOpen = 0
  private deletions = 0
  /** Early lookups waiting for the transaction they share. */
  private earlyGroup: {
    seenId: string
    msgId: string
    done: (r: { seen: boolean; stored: boolean }) => void
    fail: (err: unknown) => void
  }[] = []
  /** Olm session states taken after decryptions, written with the deliveries they decrypted. */
  private readonly held = new HeldSessions()
  /** Told of held states once they are stored. */
  private heldStored: ((states: HeldStates) => void) | null = null
  private rowFollower: RowFollower | null = null

  private constructor(
    readonly db: IDBPDatabase<LocalSchema>,
    private currentKey: CryptoKey,
  ) {}

  get key(): CryptoKey {
    return this.currentKey
  }

  /** Opens (creating when new) the database; the key is checked only when a value is read. */
  static async open(key: CryptoKey, name: string = LOCAL_DB_NAME): Promise<LocalDb> {
    const db = await openDB<LocalSchema>(name, 1, {
      upgrade(db) {
        db.createObjectStore('kv')
        db.createObjectStore('olm_sessions', { keyPath: ['device_id', 'session_id'] }).createIndex(
          'device_id',
          'device_id',
        )
        db.createObjectStore('megolm_inbound', { keyPath: 'session_id' })
        db.createObjectStore('megolm_outbound', { keyPath: 'group_id' })
        db.createObjectStore('device_keys', { keyPath: 'device_id' }).createIndex(
          'user_id',
          'user_id',
        )
        db.createObjectStore('contacts', { keyPath: 'user_id' })
        db.createObjectStore('conversations', { keyPath: 'id' })
        const messages = db.createObjectStore('messages', { keyPath: 'id' })
        messages.createIndex('conv_ts', ['conv_id', 'ts'])
        messages.createIndex('status', 'status')
        db.createObjectStore('seen', { keyPath: 'id' })
      },
      blocking(_current, _blocked, event) {
        ;(event.target as IDBDatabase).close()
        leaveForLogin()
      },
    })
    return new LocalDb(db, key)
  }

  /**
   * Deletes the database. Fails with `DbBlockedError` when the deletion has not completed within
   * `limitMs`; the request then stays pending and may still complete.
   */
  static async destroy(
    name: string = LOCAL_DB_NAME,
    limitMs: number = DESTROY_LIMIT_MS,
  ): Promise<void> {
    const deletion = deleteDB(name)
    deletion.catch(() => undefined)
    let timer: ReturnType<typeof setTimeout> | undefined
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new DbBlockedError()), limitMs)
    })
    try {
      await Promise.race([deletion, limit])
    } finally {
      clearTimeout(timer)
    }
  }

  close(): void {
    this.db.close()
  }

  /** Whether `key` opens the value under the smallest `kv` key; an empty `kv` counts as yes. */
  async keyWorks(key: CryptoKey): Promise<boolean> {
    const [first] = await this.db.getAllKeys('kv', undefined, 1)
    if (first === undefined) return true
    const sealed = await this.db.get('kv', first)
    if (!sealed) return true
    try {
      await openValue(key, sealed)
      return true
    } catch {
      return false
    }
  }

  /**
   * Re-seals every sealed value under `newKey` in one transaction and then switches to it. A value
   * that does not open ends the operation before anything is written.
   */
  async rekey(newKey: CryptoKey): Promise<void> {
    while (this.resealing) await this.resealing.catch(() => undefined)
    const run = this.reseal(newKey)
    this.resealing = run
    try {
      await run
    } finally {
      if (this.resealing === run) this.resealing = null
    }
  }

  private async reseal(newKey: CryptoKey): Promise<void> {
    await Promise.allSettled([...this.pending])
    const oldKey = this.currentKey
    const read = this.db.transaction(['kv', 'messages', 'conversations'])
    const [kvKeys, kvValues, messages, conversations] = await Promise.all([
      read.objectStore('kv').getAllKeys(),
      read.objectStore('kv').getAll(),
      read.objectStore('messages').getAll(),
      read.objectStore('conversations').getAll(),
    ])
    await read.done

    const again = (sealed: SealedValue) => resealValue(oldKey, newKey, sealed)
    const kv = await Promise.all(kvValues.map(again))
    const resealedMessages = await Promise.all(
      messages.map(async (m) => {
        const out: StoredMessage = { ...m, body: await again(m.body) }
        for (const member of SEALED_EXTRAS) {
          const sealed = m[member]
          if (isSealed(sealed)) out[member] = await again(sealed)
        }
        return out
      }),
    )
    const resealedConversations = await Promise.all(
      conversations.map(async (c) => ({ ...c, secret: await again(c.secret) })),
    )

    const write = this.db.transaction(['kv', 'messages', 'conversations'], 'readwrite')
    const kvStore = write.objectStore('kv')
    kv.forEach((value, i) => void kvStore.put(value, kvKeys[i]!))
    for (const m of resealedMessages) void write.objectStore('messages').put(m)
    for (const c of resealedConversations) void write.objectStore('conversations').put(c)
    await write.done
    this.currentKey = newKey
  }

  /** Runs a sealed write so that a concurrent `rekey` neither misses nor overwrites it. */
  private async guarded<T>(job: () => Promise<T>): Promise<T> {
    while (this.resealing) await this.resealing.catch(() => undefined)
    const run = job()
    this.pending.add(run)
    try {
      return await run
    } finally {
      this.pending.delete(run)
    }
  }

  async getKV<T = unknown>(key: string): Promise<T | undefined> {
    const sealed = await this.db.get('kv', key)
    return sealed === undefined ? undefined : openValue<T>(this.currentKey, sealed)
  }

  setKV(key: string, value: unknown): Promise<void> {
    return this.guarded(async () => {
      const sealed = await sealValue(this.currentKey, value)
      await this.db.put('kv', sealed, key)
    })
  }

  /** Bytes kept as they are (no JSON or Base64 copy); `getKVBytes` reads them. */
  setKVBytes(key: string, bytes: Uint8Array): Promise<void> {
    return this.guarded(async () => {
      const sealed = await sealBytes(this.currentKey, bytes)
      await this.db.put('kv', sealed, key)
    })
  }

  /** Bytes written by `setKVBytes`; undefined when absent or not a byte value. */
  async getKVBytes(key: string): Promise<Uint8Array | undefined> {
    const sealed = await this.db.get('kv', key)
    return sealed?.raw ? openBytes(this.currentKey, sealed) : undefined
  }

  delKV(key: string): Promise<void> {
    return this.guarded(() => this.db.delete('kv', key))
  }

  /** Keys of the `kv` entries under `prefix`, in key order, without reading their values. */
  kvKeys(prefix: string): Promise<string[]> {
    return this.db.getAllKeys('kv', prefixRange(prefix))
  }

  /** Keys and sealed sizes (bytes of the JSON text) of the `kv` entries under `prefix`, in key order. */
  async kvSizes(prefix: string): Promise<{ key: string; bytes: number }[]> {
    const tx = this.db.transaction('kv')
    const range = prefixRange(prefix)
    const [keys, values] = await Promise.all([tx.store.getAllKeys(range), tx.store.getAll(range)])
    await tx.done
    return keys.map((key, i) => ({ key, bytes: Math.max(0, values[i]!.ct.byteLength - SEAL_TAG_BYTES) }))
  }

  /** The opened `kv` entries under `prefix`, in key order. */
  async kvEntries<T = unknown>(prefix: string): Promise<{ key: string; value: T }[]> {
    const tx = this.db.transaction('kv')
    const range = prefixRange(prefix)
    const [keys, values] = await Promise.all([tx.store.getAllKeys(range), tx.store.getAll(range)])
    await tx.done
    const key = this.currentKey
    return Promise.all(keys.map(async (k, i) => ({ key: k, value: await openValue<T>(key, values[i]!) })))
  }

  /** Deletes the `kv` entries with these keys in one transaction. */
  delKVs(keys: readonly string[]): Promise<void> {
    if (!keys.length) return Promise.resolve()
    return this.guarded(async () => {
      const tx = this.db.transaction('kv', 'readwrite')
      for (const k of keys) void tx.store.delete(k)
      await tx.done
    })
  }

  /** The stored form of a message; an absent or null sealed extra is left out. */
  async packMsg(message: MessageRecord): Promise<StoredMessage> {
    const key = this.currentKey
    const { body, reactions, frank, live_last, reply_to, ...clear } = message
    const extras: Record<SealedExtra, unknown> = { reactions, frank, live_last, reply_to }
    const stored: StoredMessage = { ...clear, body: await sealValue(key, body) }
    for (const member of SEALED_EXTRAS) {
      const value = extras[member]
      if (value != null) stored[member] = await sealValue(key, value)
    }
    return stored
  }

  async unpackMsg(stored: StoredMessage): Promise<MessageRecord> {
    const key = this.currentKey
    const { body, reactions, frank, live_last, reply_to, ...clear } = stored
    const extras: Record<SealedExtra, SealedValue | string | undefined> = { reactions, frank, live_last, reply_to }
    const message: MessageRecord = { ...clear, body: await openValue(key, body) }
    for (const member of SEALED_EXTRAS) {
      const sealed = extras[member]
      if (isSealed(sealed)) message[member] = await openValue(key, sealed)
      else if (sealed !== undefined) message[member] = sealed
    }
    return message
  }

  private unpackAll(stored: StoredMessage[]): Promise<MessageRecord[]> {
    return Promise.all(stored.map((m) => this.unpackMsg(m)))
  }

  /**
   * Stores a message. The write is taken at once: `getMessage` answers it from now on, and writes
   * made meanwhile are committed with it in one transaction. Settles once it is committed; a
   * failed commit forgets the uncommitted copy.
   */
  putMessage(message: MessageRecord, o: PutOptions = {}): Promise<void> {
    const fresh = o.fresh === true ? message : undefined
    const state: WriteState = { failed: false }
    const packed = this.guarded(() => this.packMsg(message))
    // set before anything joins behind it
    packed.catch(() => (state.failed = true))
    this.unstored.set(message.id, packed)
    if (this.earlyOpen > 0) this.writtenSince.add(message.id)
    // writes join their batch in the order they were made, whichever is sealed first
    const joined = this.inOrder(() => packed.then((m) => ({ commit: this.batch().add(m, undefined, 0, fresh, state) })))
    const run = (async () => {
      try {
        await joined
      } finally {
        if (this.unstored.get(message.id) === packed) this.unstored.delete(message.id)
      }
    })()
    this.writeStates.set(run, state)
    // a re-seal waits for it: it may be sealed under the old key
    this.pending.add(run)
    void run.catch(() => {}).finally(() => this.pending.delete(run))
    return run
  }

  /**
   * Runs `join` once every write made before has joined its batch; settles as the batch it
   * joined commits.
   */
  private inOrder(join: () => Promise<{ commit: Promise<void> }>): Promise<void> {
    const joined = this.joinOrder.then(join)
    this.joinOrder = joined.catch(() => undefined)
    // the next batch waits for it to join, unless it waits for a re-seal that waits for that batch
    if (!this.resealing) {
      const join = this.joinOrder
      this.joining.add(join)
      void join.then(() => this.joining.delete(join))
    }
    return joined.then((j) => j.commit)
  }

  /**
   * Marks a delivery seen, committed together with the message writes before it. With
   * `cryptoMark` (what `cryptoMark` answered once the delivery was decrypted), the held session
   * states up to it are written in the same transaction. Marks are given in the order of the
   * deliveries, each once the delivery's own writes are taken; with `after` (those writes, as
   * `putMessage` answered them) the mark goes with them or later, and never when one of them
   * failed.
   */
  markSeen(id: string, time: number = Date.now(), cryptoMark = 0, after: readonly Promise<void>[] = []): Promise<void> {
    this.seenUnstored.set(id, time)
    const states = after.map((w) => this.writeStates.get(w) ?? foreignWrite(w))
    const record = { id, ts: time }
    return this.inOrder(async () => ({
      commit: this.batch().add(undefined, record, cryptoMark, undefined, undefined, states),
    }))
  }

  /** Writes the held session states up to `cryptoMark` with the batch of the writes made so far. */
  writeHeld(cryptoMark: number): Promise<void> {
    return this.inOrder(async () => ({ commit: this.batch().add(undefined, undefined, cryptoMark) }))
  }

  /** The number of the latest held session state. */
  cryptoMark(): number {
    return this.held.mark
  }

  /** Held session states not written yet. */
  get heldCount(): number {
    return this.held.size
  }

  /** Settles once every message and seen write taken so far is committed or has failed. */
  async settled(): Promise<void> {
    while (this.draining) await this.draining
  }

  private batch(): WriteBatch {
    this.gathering ??= new WriteBatch()
    this.draining ??= this.drain()
    return this.gathering
  }

  private async drain(): Promise<void> {
    do {
      // the messages written so far are sealed and join this batch
      await Promise.all([...this.joining])
      const batch = this.gathering
      if (!batch) break
      this.gathering = null
      await this.commit(batch)
    } while (this.gathering)
    this.draining = null
  }

  /** Has the rows of new messages written in their transaction (one follower at a time). */
  followRows(follower: RowFollower | null): void {
    this.rowFollower = follower
  }

  /** A follower that fails leaves the rows as written; the messages are stored all the same. */
  private rowsOf(batch: WriteBatch, follower: RowFollower | null): ConversationRecord[] {
    if (follower) {
      try {
        return follower.rowsFor(batch.fresh, batch.rows)
      } catch {
        follower.dropped(batch.fresh)
      }
    }
    return [...batch.rows.values()]
  }

  private async commit(batch: WriteBatch): Promise<void> {
    const follower = batch.fresh.length || batch.rows.size ? this.rowFollower : null
    // a mark whose message failed in an earlier commit stays out
    batch.dropMarksOfFailed()
    try {
      const plain = this.rowsOf(batch, follower)
      const rows = plain.length ? await this.sealRows(plain) : []
      // taken as the transaction opens: a direct session write made later replaces them
      const mark = batch.mark
      const states = this.held.take(mark)
      const stores: ('messages' | 'seen' | 'olm_sessions' | 'megolm_inbound' | 'conversations')[] = ['messages', 'seen']
      if (states.olm.length) stores.push('olm_sessions')
      if (states.groups.length) stores.push('megolm_inbound')
      if (rows.length) stores.push('conversations')
      const tx = this.db.transaction(stores, 'readwrite')
      const done = tx.done
      try {
        // plain requests: a put that fails aborts the transaction, which `done` reports
        const raw = unwrap(tx)
        const put = (store: (typeof stores)[number], values: readonly unknown[]) => {
          if (!values.length) return
          const os = raw.objectStore(store)
          for (const v of values) os.put(v)
        }
        put('conversations', rows)
        put('messages', [...batch.messages.values()])
        put('seen', batch.seen)
        put('olm_sessions', states.olm)
        put('megolm_inbound', states.groups)
      } catch (err) {
        done.catch(() => {})
        tx.abort()
        throw err
      }
      await done
      if (states.olm.length || states.groups.length) this.heldStored?.(states)
      this.held.written(mark)
      batch.settle(null)
    } catch (err) {
      if (follower) follower.dropped(batch.fresh)
      batch.fail()
      batch.settle({ err })
    } finally {
      for (const r of batch.allSeen()) if (this.seenUnstored.get(r.id) === r.ts) this.seenUnstored.delete(r.id)
    }
  }

  /**
   * Stores each message whose id is not stored yet, checked and written in one transaction;
   * answers the ones it stored. Nothing already stored is replaced. With `history` (messages of
   * one conversation shared from its history) their conversation's row goes with them when any
   * is stored.
   */
  putNewMessages(list: readonly MessageRecord[], o: { history?: boolean } = {}): Promise<MessageRecord[]> {
    return this.guarded(async () => {
      await this.settled()
      const packed = await Promise.all(list.map((m) => this.packMsg(m)))
      let row: ConversationRecord | null = null
      try {
        if (o.history && list.length) row = this.rowFollower?.historyRow?.(list) ?? null
      } catch {
        row = null
      }
      const sealedRow = row ? await this.packConversation(row) : null
      const tx = this.db.transaction(sealedRow ? ['messages', 'conversations'] : ['messages'], 'readwrite')
      const store = tx.objectStore('messages')
      const found = await Promise.all(packed.map((m) => store.getKey(m.id)))
      const writes = packed.filter((_, i) => found[i] === undefined).map((m) => store.put(m))
      if (sealedRow && writes.length) writes.push(tx.objectStore('conversations').put(sealedRow))
      await Promise.all([...writes, tx.done])
      return list.filter((_, i) => found[i] === undefined)
    })
  }

  deleteMessage(id: string): Promise<void> {
    this.deletions++
    return this.guarded(async () => {
      await this.settled()
      await this.db.delete('messages', id)
    })
  }

  async getMessage(id: string): Promise<MessageRecord | undefined> {
    const unstored = await this.unstored.get(id)?.catch(() => undefined)
    if (unstored) return this.unpackMsg(unstored)
    const stored = await this.db.get('messages', id)
    return stored === undefined ? undefined : this.unpackMsg(stored)
  }

  /** A conversation's messages in ascending `ts`. */
  async messagesFor(convId: string): Promise<MessageRecord[]> {
    await this.settled()
    const stored = await this.db.getAllFromIndex('messages', 'conv_ts', convRange(convId))
    return this.unpackAll(stored)
  }

  async messagesByStatus(status: string): Promise<MessageRecord[]> {
    await this.settled()
    return this.unpackAll(await this.db.getAllFromIndex('messages', 'status', status))
  }

  async countMessages(): Promise<number> {
    await this.settled()
    return this.db.count('messages')
  }

  /** Ids and senders of the messages with `status`, without opening their bodies. */
  async idsByStatus(status: string): Promise<{ id: string; sender_user: string }[]> {
    await this.settled()
    const stored = await this.db.getAllFromIndex('messages', 'status', status)
    return stored.map((m) => ({ id: m.id, sender_user: m.sender_user }))
  }

  async allMessages(): Promise<MessageRecord[]> {
    await this.settled()
    return this.unpackAll(await this.db.getAll('messages'))
  }

  deleteMessagesFor(convId: string): Promise<void> {
    this.deletions++
    return this.guarded(async () => {
      await this.settled()
      const tx = this.db.transaction('messages', 'readwrite')
      let cursor = await tx.store.index('conv_ts').openCursor(convRange(convId))
      while (cursor) {
        void cursor.delete()
        cursor = await cursor.continue()
      }
      await tx.done
    })
  }

  /**
   * Writes a conversation row, committed with the message writes around it, so that a row never
   * lands behind a newer one written with new messages.
   */
  putConversation(conversation: ConversationRecord): Promise<void> {
    return this.guarded(async () => {
      await this.batch().addRow({ ...conversation })
    })
  }

  private async packConversation(conversation: ConversationRecord): Promise<StoredConversation> {
    const { last_preview, draft, ...clear } = conversation
    const secret: ConversationSecret = { last_preview, draft }
    return { ...clear, secret: await sealValue(this.currentKey, secret) }
  }

  private sealRows(rows: ConversationRecord[]): Promise<StoredConversation[]> {
    return Promise.all(rows.map((r) => this.packConversation(r)))
  }

  /** Every conversation, with `draft` as the empty text when none was stored. */
  async conversations(): Promise<(ConversationRecord & { draft: string })[]> {
    const stored = await this.db.getAll('conversations')
    const key = this.currentKey
    return Promise.all(
      stored.map(async ({ secret, ...clear }) => {
        const open = await openValue<ConversationSecret>(key, secret)
        const out: ConversationRecord & { draft: string } = { ...clear, draft: open.draft ?? '' }
        if (open.last_preview !== undefined) out.last_preview = open.last_preview
        return out
      }),
    )
  }

  deleteConversation(id: string): Promise<void> {
    this.gathering?.rows.delete(id)
    return this.guarded(async () => {
      await this.settled()
      await this.db.delete('conversations', id)
    })
  }

  /** Replaces the whole contact list in one transaction. */
  async putContacts(list: ContactRecord[]): Promise<void> {
    const tx = this.db.transaction('contacts', 'readwrite')
    void tx.store.clear()
    for (const contact of list) void tx.store.put(contact)
    await tx.done
  }

  contacts(): Promise<ContactRecord[]> {
    return this.db.getAll('contacts')
  }

  /**
   * Looks up, in one transaction, whether `seenId` is marked seen and whether a message `msgId`
   * is stored, so that the lookups of a burst run side by side. `seen` answers what was stored
   * when the lookup began; `stored` also counts the writes made since. Call `done` once the
   * answers are no longer needed.
   */
  lookUpEarly(seenId: string, msgId: string): { seen: Promise<boolean>; stored: () => Promise<boolean>; done: () => void } {
    this.earlyOpen++
    const deletions = this.deletions
    const read = this.earlyRead(seenId, msgId)
    read.catch(() => {})
    let open = true
    return {
      seen: read.then((r) => r.seen || this.seenUnstored.has(seenId)),
      stored: async () => {
        if (this.unstored.has(msgId) || this.writtenSince.has(msgId)) return true
        const r = await read.catch(() => null)
        if (r && this.deletions === deletions) return r.stored || this.writtenSince.has(msgId)
        return (await this.db.getKey('messages', msgId)) !== undefined || this.unstored.has(msgId)
      },
      done: () => {
        if (!open) return
        open = false
        if (--this.earlyOpen === 0) this.writtenSince.clear()
      },
    }
  }

  /** The lookups made in one task share one transaction; each answers as its reads do. */
  private earlyRead(seenId: string, msgId: string): Promise<{ seen: boolean; stored: boolean }> {
    return new Promise((done, fail) => {
      const first = this.earlyGroup.length === 0
      this.earlyGroup.push({ seenId, msgId, done, fail })
      if (first) queueMicrotask(() => this.readEarlyGroup())
    })
  }

  private readEarlyGroup(): void {
    const group = this.earlyGroup.splice(0)
    let tx: IDBPTransaction<LocalSchema, ('seen' | 'messages')[], 'readonly'>
    try {
      tx = this.db.transaction(['seen', 'messages'])
    } catch (err) {
      for (const g of group) g.fail(err)
      return
    }
    tx.done.catch(() => {})
    // a seen key is a sender's device with the id: one range for each device
    const seenIds = group.map((g) => g.seenId)
    const seen = storedKeys(unwrap(tx.objectStore('seen')), seenIds, (k) => k.slice(0, k.lastIndexOf(',')))
    const messages = storedKeys(unwrap(tx.objectStore('messages')), group.map((g) => g.msgId), () => '')
    Promise.all([seen, messages]).then(
      ([s, m]) => {
        for (const g of group) g.done({ seen: s.has(g.seenId), stored: m.has(g.msgId) })
      },
      (err) => {
        for (const g of group) g.fail(err)
      },
    )
  }

  async hasSeen(id: string): Promise<boolean> {
    if (this.seenUnstored.has(id)) return true
    return (await this.db.getKey('seen', id)) !== undefined
  }

  cryptoStore(): CryptoStore {
    this.cryptoAdapter ??= cryptoStoreOver(this, {
      held: this.held,
      onStored: (fn) => (this.heldStored = fn),
    })
    return this.cryptoAdapter
  }
}

/** What the crypto store adapter uses of the held session states. */
interface HeldAccess {
  held: HeldSessions
  onStored(fn: (states: HeldStates) => void): void
}

/** Whether a message write's commit failed; `pending` while a write made elsewhere is unsettled. */
interface WriteState {
  failed: boolean
  pending?: boolean
}

/** The state of a write `putMessage` did not answer, which a mark waits on. */
function foreignWrite(write: Promise<void>): WriteState {
  const state: WriteState = { failed: false, pending: true }
  write.then(
    () => (state.pending = false),
    () => {
      state.failed = true
      state.pending = false
    },
  )
  return state
}

/** A seen mark with what it waits on. */
interface PendingMark {
  record: SeenRecord
  mark: number
  after: readonly WriteState[]
  waiter: Waiter
}

interface Waiter {
  done: () => void
  fail: (err: unknown) => void
}

/** Message, seen and conversation writes committed in one transaction; each settles with it. */
class WriteBatch {
  /** By id: a later write of a message replaces the earlier one. */
  readonly messages = new Map<string, StoredMessage>()
  private marks: PendingMark[] = []
  private readonly dropped: SeenRecord[] = []
  /** New messages as written (unsealed), whose conversation rows go with the batch. */
  readonly fresh: MessageRecord[] = []
  /** Conversation rows by id, unsealed; a later write replaces the earlier one. */
  readonly rows = new Map<string, ConversationRecord>()
  /** The held session states up to this mark go with the batch (the seen marks' own count too). */
  private heldMark = 0
  private readonly states: WriteState[] = []
  private readonly waiting: Waiter[] = []

  add(
    message: StoredMessage | undefined,
    seen: SeenRecord | undefined,
    mark = 0,
    fresh?: MessageRecord,
    state?: WriteState,
    after: readonly WriteState[] = [],
  ): Promise<void> {
    if (message) this.messages.set(message.id, message)
    if (fresh) this.fresh.push(fresh)
    if (state) this.states.push(state)
    if (!seen) {
      if (mark > this.heldMark) this.heldMark = mark
      return this.wait()
    }
    return new Promise((done, fail) => this.marks.push({ record: seen, mark, after, waiter: { done, fail } }))
  }

  addRow(row: ConversationRecord): Promise<void> {
    this.rows.set(row.id, row)
    return this.wait()
  }

  /** The seen records to store. */
  get seen(): SeenRecord[] {
    return this.marks.map((m) => m.record)
  }

  /** Every seen record taken, stored or not. */
  allSeen(): SeenRecord[] {
    return [...this.seen, ...this.dropped]
  }

  /** The held session states up to this mark go with the batch. */
  get mark(): number {
    let mark = this.heldMark
    for (const m of this.marks) if (m.mark > mark) mark = m.mark
    return mark
  }

  /** Fails the marks whose messages failed to commit before, or are not known stored: they are not stored. */
  dropMarksOfFailed(): void {
    const failed = this.marks.filter((m) => m.after.some((s) => s.failed || s.pending))
    if (!failed.length) return
    this.marks = this.marks.filter((m) => !failed.includes(m))
    for (const m of failed) {
      this.dropped.push(m.record)
      m.waiter.fail(new Error('the message of a seen mark was not stored'))
    }
  }

  /** Its message writes failed. */
  fail(): void {
    for (const s of this.states) s.failed = true
  }

  private wait(): Promise<void> {
    return new Promise((done, fail) => this.waiting.push({ done, fail }))
  }

  settle(failure: { err: unknown } | null): void {
    for (const w of [...this.waiting, ...this.marks.map((m) => m.waiter)]) {
      if (failure) w.fail(failure.err)
      else w.done()
    }
  }
}

/** Below this many keys a lookup asks for each key; from it on, for ranges of keys. */
const RANGE_LOOKUP_MIN = 4
/** How many ranges a lookup reads one after another before it asks for the keys left one by one. */
const RANGE_ROUNDS = 3

const request = <T>(r: IDBRequest<T>): Promise<T> =>
  new Promise((done, fail) => {
    r.onsuccess = () => done(r.result)
    r.onerror = () => fail(r.error)
  })

/**
 * Which of `keys` are stored in `store`. Keys with the same `cluster` are read as ranges, a burst
 * of ids costing a few requests instead of one each: a range read answers every key up to the
 * last key it returned, and the keys after that are read from there on.
 */
async function storedKeys(
  store: IDBObjectStore,
  keys: readonly string[],
  cluster: (key: string) => string,
): Promise<Set<string>> {
  const found = new Set<string>()
  const each = (list: readonly string[]) =>
    Promise.all(list.map(async (k) => void ((await request(store.getKey(k))) !== undefined && found.add(k))))
  const clusters = new Map<string, string[]>()
  for (const k of new Set(keys)) {
    const c = cluster(k)
    const list = clusters.get(c)
    if (list) list.push(k)
    else clusters.set(c, [k])
  }
  await Promise.all(
    [...clusters.values()].map(async (list) => {
      if (list.length < RANGE_LOOKUP_MIN) return each(list)
      let left = list.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
      for (let round = 0; round < RANGE_ROUNDS && left.length; round++) {
        const limit = 2 * left.length + 16
        const range = IDBKeyRange.bound(left[0]!, left[left.length - 1]!)
        const got = (await request(store.getAllKeys(range, limit))) as string[]
        const stored = new Set(got)
        // fewer than asked for: the range is read to its end
        const last = got.length < limit ? null : got[got.length - 1]!
        const after: string[] = []
        for (const k of left) {
          if (last !== null && k > last) after.push(k)
          else if (stored.has(k)) found.add(k)
        }
        left = after
      }
      return each(left)
    }),
  )
  return found
}

/** AES-GCM adds its 16-byte tag to every sealed text. */
const SEAL_TAG_BYTES = 16

function prefixRange(prefix: string): IDBKeyRange {
  return IDBKeyRange.bound(prefix, prefix + '\uffff')
}

function convRange(convId: string): IDBKeyRange {
  return IDBKeyRange.bound([convId, -Infinity], [convId, Infinity])
}

type RecordStore = 'olm_sessions' | 'device_keys'

/**
 * Puts into one store made in one task go in one transaction, and those that arrive while it
 * commits wait and go in the next, so a burst (sessions for a hundred devices) costs a commit or
 * two. Each put settles once its record is committed; when a gathered transaction fails, its
 * puts are tried one by one so that one bad record fails only its own caller.
 */
class GroupedPuts<S extends RecordStore> {
  private queue: { value: LocalSchema[S]['value']; done: () => void; fail: (err: unknown) => void }[] = []
  private busy = false

  constructor(
    private readonly db: IDBPDatabase<LocalSchema>,
    private readonly store: S,
  ) {}

  put(value: LocalSchema[S]['value']): Promise<void> {
    return new Promise((done, fail) => {
      this.queue.push({ value, done, fail })
      if (this.busy) return
      // the puts of the same task go in the first transaction together
      this.busy = true
      queueMicrotask(() => void this.drain())
    })
  }

  private async drain(): Promise<void> {
    while (this.queue.length) {
      const batch = this.queue.splice(0)
      try {
        await this.write(batch.map((b) => b.value))
        for (const b of batch) b.done()
      } catch (err) {
        if (batch.length === 1) {
          batch[0]!.fail(err)
          continue
        }
        for (const b of batch) await this.write([b.value]).then(b.done, b.fail)
      }
    }
    this.busy = false
  }

  private async write(values: LocalSchema[S]['value'][]): Promise<void> {
    const tx = this.db.transaction(this.store, 'readwrite')
    const done = tx.done
    try {
      // a put that fails later aborts the transaction, which `done` reports
      for (const v of values) tx.store.put(v).catch(() => {})
    } catch (err) {
      done.catch(() => {})
      tx.abort()
      throw err
    }
    await done
  }
}

/**
 * Crypto records answered from memory after their first read, the most recently used
 * `capacity` of them. A write replaces its record once stored; while two writes of one key
 * overlap, or a write fails, the key is read from the database again.
 */
class ReadCache<V> {
  private readonly map = new Map<string, V>()
  private readonly writing = new Map<string, { count: number; overlapped: boolean }>()
  private epoch = 0

  constructor(private readonly capacity: number) {}

  async get(key: string, read: () => Promise<V>): Promise<V> {
    if (this.map.has(key)) {
      const hit = this.map.get(key) as V
      this.remember(key, hit)
      return hit
    }
    const epoch = this.epoch
    const value = await read()
    // a write that began meanwhile may not be in what was read
    if (epoch === this.epoch) this.remember(key, value)
    return value
  }

  /** Runs `put`; then the key holds `next(known)`, or is forgotten when `next` answers undefined. */
  async write(key: string, put: () => Promise<void>, next: (known: V | undefined) => V | undefined): Promise<void> {
    this.epoch++
    const known = this.map.get(key)
    this.map.delete(key)
    const w = this.writing.get(key) ?? { count: 0, overlapped: false }
    if (w.count > 0) w.overlapped = true
    w.count++
    this.writing.set(key, w)
    let stored = false
    try {
      await put()
      stored = true
    } finally {
      this.epoch++
      w.count--
      if (w.count === 0) this.writing.delete(key)
      const value = stored && !w.overlapped ? next(known) : undefined
      if (value !== undefined) this.remember(key, value)
    }
  }

  /** Takes in a write stored by someone else; reads under way then do not keep what they read. */
  stored(key: string, next: (known: V) => V): void {
    this.epoch++
    // a write of the key under way would put back what it knew before: it forgets the key instead
    const w = this.writing.get(key)
    if (w) w.overlapped = true
    if (this.map.has(key)) this.remember(key, next(this.map.get(key) as V))
  }

  private remember(key: string, value: V): void {
    this.map.delete(key)
    this.map.set(key, value)
    if (this.map.size > this.capacity) this.map.delete(this.map.keys().next().value!)
  }
}

const CACHED_RECORDS = 2_000

/**
 * The keys of a store only this client writes, read once: a key never stored is known absent
 * without a read. Keys are added as they are written.
 */
class KnownKeys {
  private readonly keys = new Set<string>()
  private loading: Promise<void> | null = null
  private loaded = false

  constructor(private readonly load: () => Promise<string[]>) {}

  add(key: string): void {
    this.keys.add(key)
  }

  /** Whether the key may be stored; true while the keys cannot be read. */
  async has(key: string): Promise<boolean> {
    if (this.keys.has(key)) return true
    if (!this.loaded) {
      this.loading ??= this.load().then(
        (stored) => {
          for (const k of stored) this.keys.add(k)
          this.loaded = true
        },
        () => {
          this.loading = null
        },
      )
      await this.loading
      if (!this.loaded) return true
    }
    return this.keys.has(key)
  }
}

const withSession = (list: OlmSessionRecord[], record: OlmSessionRecord): OlmSessionRecord[] => [
  ...list.filter((r) => r.session_id !== record.session_id),
  record,
]

function cryptoStoreOver(local: LocalDb, access: HeldAccess): CryptoStore {
  const { held } = access
  const db = local.db
  const sessions = new GroupedPuts(db, 'olm_sessions')
  const deviceKeys = new GroupedPuts(db, 'device_keys')
  const sessionReads = new GroupedReads(db, 'olm_sessions')
  const keyReads = new GroupedReads(db, 'device_keys')
  // Only this store writes these records, so what it read or wrote last is what is stored.
  const sessionLists = new ReadCache<OlmSessionRecord[]>(CACHED_RECORDS)
  const keysById = new ReadCache<DeviceKeys | null>(CACHED_RECORDS)
  const inboundById = new ReadCache<InboundGroupSessionRecord | null>(CACHED_RECORDS)
  const inboundIds = new KnownKeys(() => db.getAllKeys('megolm_inbound'))
  const sessionDevices = new KnownKeys(async () => (await db.getAllKeys('olm_sessions')).map(([deviceId]) => deviceId))
  const keyedDevices = new KnownKeys(() => db.getAllKeys('device_keys'))
  access.onStored(({ olm, groups }) => {
    for (const r of olm) sessionLists.stored(r.device_id, (known) => withSession(known, r))
    for (const r of groups) inboundById.stored(r.session_id, () => r)
  })
  return {
    getAccount: () => local.getKV<string>('olm_account'),
    putAccount: (pickle) => local.setKV('olm_account', pickle),
    getOlmSessions: async (deviceId) => {
      // taken first: a held state written meanwhile may be missing from what is read
      const unwritten = held.latest(deviceId)
      // a device never given a session is known to have none without a read
      const stored = (await sessionDevices.has(deviceId))
        ? await sessionLists.get(deviceId, () => sessionReads.read((store) => store.index('device_id').getAll(deviceId)))
        : []
      return unwritten.reduce(withSession, [...stored])
    },
    putOlmSession: async (record) => {
      sessionDevices.add(record.device_id)
      // the states it follows go first, with the deliveries they decrypted; it replaces them
      await held.drain(record.device_id, record.session_id)
      await sessionLists.write(
        record.device_id,
        () => sessions.put(record),
        (known) => known && withSession(known, record),
      )
    },
    holdOlmSession: (record) => {
      sessionDevices.add(record.device_id)
      held.hold(record)
    },
    getInboundGroup: async (sessionId) => {
      const unwritten = held.latestGroup(sessionId)
      if (unwritten) return unwritten
      // a new room key's session is known to be absent without a read behind the writes under way
      if (!(await inboundIds.has(sessionId))) return undefined
      return (await inboundById.get(sessionId, async () => (await db.get('megolm_inbound', sessionId)) ?? null)) ?? undefined
    },
    putInboundGroup: async (record) => {
      inboundIds.add(record.session_id)
      await held.drainGroup(record.session_id)
      await inboundById.write(
        record.session_id,
        async () => void (await db.put('megolm_inbound', record)),
        () => record,
      )
    },
    holdInboundGroup: (record) => {
      inboundIds.add(record.session_id)
      held.holdGroup(record)
    },
    getOutboundGroup: (groupId) => db.get('megolm_outbound', groupId),
    putOutboundGroup: async (record) => void (await db.put('megolm_outbound', record)),
    deleteOutboundGroup: (groupId) => db.delete('megolm_outbound', groupId),
    getDeviceKeys: async (deviceId) => {
      // a device whose keys were never stored needs no read
      if (!(await keyedDevices.has(deviceId))) return undefined
      const read = async () => (await keyReads.read((store) => store.get(deviceId))) ?? null
      return (await keysById.get(deviceId, read)) ?? undefined
    },
    putDeviceKeys: (record) => {
      keyedDevices.add(record.device_id)
      return keysById.write(
        record.device_id,
        () => deviceKeys.put(record),
        () => record,
      )
    },
    listDeviceKeys: (userId) => keyReads.read((store) => store.index('user_id').getAll(userId)),
  }
}
