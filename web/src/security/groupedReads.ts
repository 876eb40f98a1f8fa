import type { IDBPDatabase, IDBPObjectStore, StoreNames } from 'idb'

import type { LocalSchema } from './localDb'

type Name = StoreNames<LocalSchema>
type ReadStore<S extends Name> = IDBPObjectStore<LocalSchema, [S], S, 'readonly'>

interface Waiting<S extends Name> {
  read: (store: ReadStore<S>) => Promise<unknown>
  done: (value: unknown) => void
  fail: (err: unknown) => void
}

/**
 * Reads of one store asked for in the same task share one transaction, so a burst (the sessions
 * of a hundred devices) opens one instead of a hundred. Each read answers as its own request
 * does; one whose request cannot be made fails alone.
 */
export class GroupedReads<S extends Name> {
  private queue: Waiting<S>[] = []

  constructor(
    private readonly db: IDBPDatabase<LocalSchema>,
    private readonly name: S,
  ) {}

  read<T>(read: (store: ReadStore<S>) => Promise<T>): Promise<T> {
    return new Promise<T>((done, fail) => {
      this.queue.push({ read, done: done as (value: unknown) => void, fail })
      if (this.queue.length === 1) queueMicrotask(() => this.flush())
    })
  }

  private flush(): void {
    const batch = this.queue.splice(0)
    let store: ReadStore<S>
    try {
      const tx = this.db.transaction(this.name)
      tx.done.catch(() => {})
      store = tx.store
    } catch (err) {
      for (const w of batch) w.fail(err)
      return
    }
    for (const w of batch) {
      let answer: Promise<unknown>
      try {
        answer = w.read(store)
      } catch (err) {
        w.fail(err)
        continue
      }
      answer.then(w.done, w.fail)
    }
  }
}
