import type { LocalDb } from '../../security/localDb'

/** Limits of a waiting list, per conversation. */
export interface ListCaps {
  /** Largest JSON text of one item, in UTF-8 bytes. */
  itemBytes: number
  count: number
  bytes: number
  /** Items that arrived longer ago than this are dropped when the list grows. */
  maxAgeMs?: number
}

export interface ListEntry<T> {
  key: string
  value: T
}

export interface AddResult {
  /** False when the item alone is larger than the item cap. */
  stored: boolean
  /** How many older items of the conversation made room for it. */
  dropped: number
}

const encoder = new TextEncoder()
const SEQ_TIME_DIGITS = 16

export const jsonBytes = (value: unknown): number => encoder.encode(JSON.stringify(value) ?? '').length

/**
 * A waiting list kept as one sealed `kv` record per item, so an append writes only that item. Keys
 * are `prefix/conversation/group/seq`: the group (a target id, or empty) lets a lookup open only the
 * items it needs, and `seq` (arrival time, counter, random, size in bytes) orders them and lets the
 * caps be kept from the keys alone.
 */
export class RecordList<T> {
  private lastTime = 0
  private counter = 0

  constructor(
    private readonly db: LocalDb,
    readonly prefix: string,
    readonly caps: ListCaps,
    private readonly now: () => number,
  ) {}

  /** Everything under this list, or under one conversation or group of it. */
  scope(conv?: string, group?: string): string {
    let p = this.prefix + '/'
    if (conv === undefined) return p
    p += encodeURIComponent(conv) + '/'
    return group === undefined ? p : p + encodeURIComponent(group) + '/'
  }

  private nextSeq(): string {
    const time = Math.max(Math.trunc(this.now()), this.lastTime)
    if (time !== this.lastTime) this.counter = 0
    this.lastTime = time
    const random = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0'))
    const count = String(this.counter++).padStart(6, '0')
    return `${String(time).padStart(SEQ_TIME_DIGITS, '0')}.${count}.${random.join('')}`
  }

  private async keys(conv?: string, group?: string): Promise<string[]> {
    return (await this.db.kvKeys(this.scope(conv, group))).sort((a, b) => seqOf(a).localeCompare(seqOf(b)))
  }

  /**
   * Appends an item; the oldest items of its conversation (and those past the age limit) make room
   * under the count and byte caps. An item larger than the item cap is not stored.
   */
  async add(conv: string, value: T, group = ''): Promise<AddResult> {
    const bytes = jsonBytes(value)
    if (bytes > this.caps.itemBytes) return { stored: false, dropped: 0 }
    const held = await this.keys(conv)
    const oldest = this.caps.maxAgeMs === undefined ? -Infinity : this.now() - this.caps.maxAgeMs
    let count = held.length
    let total = held.reduce((n, key) => n + bytesOf(key), 0)
    const drop: string[] = []
    for (const key of held) {
      if (timeOf(key) >= oldest && count + 1 <= this.caps.count && total + bytes <= this.caps.bytes) break
      drop.push(key)
      count--
      total -= bytesOf(key)
    }
    await this.db.setKV(`${this.scope(conv, group)}${this.nextSeq()}.${bytes}`, value)
    await this.db.delKVs(drop)
    return { stored: true, dropped: drop.length }
  }

  /** The items of the whole list, a conversation or a group, oldest first. */
  async entries(conv?: string, group?: string): Promise<ListEntry<T>[]> {
    const found = await this.db.kvEntries<T>(this.scope(conv, group))
    return found.sort((a, b) => seqOf(a.key).localeCompare(seqOf(b.key)))
  }

  async count(conv?: string, group?: string): Promise<number> {
    return (await this.db.kvKeys(this.scope(conv, group))).length
  }

  remove(keys: readonly string[]): Promise<void> {
    return this.db.delKVs(keys)
  }

  async removeScope(conv: string, group?: string): Promise<void> {
    await this.db.delKVs(await this.db.kvKeys(this.scope(conv, group)))
  }

  /** Rewrites an item in place, keeping its position. */
  put(key: string, value: T): Promise<void> {
    return this.db.setKV(key, value)
  }
}

const seqOf = (key: string): string => key.slice(key.lastIndexOf('/') + 1)
const timeOf = (key: string): number => Number(seqOf(key).slice(0, SEQ_TIME_DIGITS))
const bytesOf = (key: string): number => Number(seqOf(key).split('.')[3]) || 0
