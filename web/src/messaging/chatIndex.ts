import {
  computed,
  type ComputedRef,
  type EffectScope,
  reactive,
  type ShallowRef,
  shallowRef,
  toRaw,
  triggerRef,
  type WatchStopHandle,
  watchSyncEffect,
} from 'vue'

import type { Conversation } from './records'

// The chat list's order and the unread totals follow single records: each record has a small
// watcher of the fields they read, and a change names that record to every reader, so a new
// message moves one row and adjusts the totals by one record instead of re-reading them all.

/** The record fields the list order, its filters and the totals read. */
function readListFields(c: Conversation): void {
  void c.kind
  void c.pinned
  void c.last_ts
  void c.unread
  void c.mentions
  void c.muted
}

interface Reader {
  dirty: Set<string>
  signal: ShallowRef<number>
}

export interface ChangeReader {
  /**
   * Ids of the records added, changed, replaced or removed since the last call (all of them on the
   * first); inside a computed it also tracks further changes.
   */
  take(): Set<string>
  /** Where the record stands among the others, as its key does in the record map. */
  seqOf(id: string): number
}

export class RecordChanges {
  private stops = new Map<string, WatchStopHandle>()
  private seq = new Map<string, number>()
  private gone = new Set<string>()
  private moved = new Set<string>()
  private next = 0
  private readers: Reader[] = []
  private quiet = false
  // The key list is read again only after a key came or went (the proxy checks every key per read).
  private readonly keys: ComputedRef<string[]>

  constructor(
    private readonly records: Record<string, Conversation>,
    private readonly scope: EffectScope,
  ) {
    this.keys = scope.run(() => computed(() => Reflect.ownKeys(records) as string[]))!
  }

  reader(): ChangeReader {
    const r: Reader = { dirty: new Set(), signal: shallowRef(0) }
    this.readers.push(r)
    for (const id of this.stops.keys()) r.dirty.add(id)
    return {
      take: () => {
        void r.signal.value
        this.sync()
        const out = r.dirty
        r.dirty = new Set()
        return out
      },
      seqOf: (id) => this.seq.get(id) ?? -1,
    }
  }

  private note(id: string): void {
    for (const r of this.readers) {
      r.dirty.add(id)
      if (!this.quiet) triggerRef(r.signal)
    }
  }

  /** Starts watchers for new keys and ends those of removed ones; tracks the set of keys. */
  private sync(): void {
    const keys = this.keys.value
    const raw = toRaw(this.records)
    this.quiet = true
    try {
      for (const id of this.gone) {
        if (id in raw) continue
        this.stops.get(id)?.()
        this.stops.delete(id)
        this.seq.delete(id)
        this.gone.delete(id)
      }
      if (keys.length === this.stops.size && this.moved.size === 0) return
      // keys set since the last look, new or set again after a removal, stand last in key order
      for (const id of keys) {
        if (!this.stops.has(id)) this.watch(id)
        else if (this.moved.has(id)) this.seq.set(id, this.next++)
      }
      this.moved.clear()
    } finally {
      this.quiet = false
    }
  }

  private watch(id: string): void {
    this.seq.set(id, this.next++)
    const stop = this.scope.run(() =>
      watchSyncEffect(() => {
        const c = this.records[id]
        if (c) {
          // a key removed and set again moves to the end of the map
          if (this.gone.delete(id)) this.moved.add(id)
          readListFields(c)
        } else this.gone.add(id)
        this.note(id)
      }),
    )
    if (stop) this.stops.set(id, stop)
  }
}

export interface SortRow {
  c: Conversation
  rank: number
  ts: number
  at: number
}

export const bySortKey = (a: SortRow, b: SortRow) => a.rank - b.rank || b.ts - a.ts || a.at - b.at

/** Rows kept in list order; one record's row is moved by a binary search. */
export class SortedRows {
  private rows: SortRow[] = []
  private byId = new Map<string, SortRow>()
  private list: Conversation[] = []
  private stale = false
  /** What the rows were built for (filters, hidden chats, me); another context rebuilds them. */
  context: string | null = null

  reset(rows: SortRow[], context: string | null): void {
    rows.sort(bySortKey)
    this.rows = rows
    this.byId = new Map(rows.map((r) => [toRaw(r.c).id, r]))
    this.context = context
    this.stale = true
  }

  /** Puts a record's row in its place; null takes it out. */
  set(id: string, row: SortRow | null): void {
    const old = this.byId.get(id)
    if (old && row && old.c === row.c && bySortKey(old, row) === 0) return
    if (old) {
      this.rows.splice(this.lowerBound(old), 1)
      this.byId.delete(id)
      this.stale = true
    }
    if (row) {
      this.rows.splice(this.lowerBound(row), 0, row)
      this.byId.set(id, row)
      this.stale = true
    }
  }

  private lowerBound(row: SortRow): number {
    let lo = 0
    let hi = this.rows.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (bySortKey(this.rows[mid]!, row) < 0) lo = mid + 1
      else hi = mid
    }
    return lo
  }

  /** The records in order; the same array until a row moves, comes or goes. */
  records(): Conversation[] {
    if (this.stale) {
      this.list = this.rows.map((r) => r.c)
      this.stale = false
    }
    return this.list
  }
}

/** The reactive form of a stored record, without tracking the map's key. */
export const proxyOf = (raw: Conversation): Conversation => reactive(raw) as Conversation
