import 'fake-indexeddb/auto'

import { describe, expect, it } from 'vitest'

import { LocalDb } from '../../security/localDb'
import { type ListCaps, RecordList } from './recordList'

let n = 0

async function list(caps: Partial<ListCaps> = {}) {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'record-list-' + ++n)
  const clock = { now: 1_000 }
  const l = new RecordList<{ v: number; pad?: string }>(db, 'wait', { itemBytes: 1_000, count: 3, bytes: 10_000, ...caps }, () => clock.now)
  const values = async (conv?: string, group?: string) => (await l.entries(conv, group)).map((e) => e.value.v)
  return { db, clock, l, values }
}

describe('waiting list of records', () => {
  it('keeps one record per item, in arrival order, also within one millisecond', async () => {
    const { db, l, values } = await list({ count: 100 })
    for (let v = 0; v < 20; v++) await l.add('g:a', { v }, v % 2 ? 'odd' : 'even')
    expect(await values('g:a')).toEqual([...Array(20).keys()])
    expect(await values('g:a', 'odd')).toEqual([1, 3, 5, 7, 9, 11, 13, 15, 17, 19])
    expect((await db.kvSizes('wait/')).length).toBe(20)
  })

  it.each<[string, Partial<ListCaps>, { v: number; pad?: string }[], number[], number]>([
    ['the count cap drops the oldest', { count: 3 }, [{ v: 1 }, { v: 2 }, { v: 3 }, { v: 4 }], [2, 3, 4], 1],
    ['the byte cap drops the oldest', { bytes: 250 }, [{ v: 1, pad: 'x'.repeat(100) }, { v: 2, pad: 'x'.repeat(100) }, { v: 3, pad: 'x'.repeat(100) }], [2, 3], 1],
    ['an item over the item cap is not stored', { itemBytes: 50 }, [{ v: 1 }, { v: 2, pad: 'x'.repeat(60) }], [1], 0],
  ])('%s', async (_name, caps, items, kept, dropped) => {
    const { l, values } = await list(caps)
    let last = { stored: true, dropped: 0 }
    for (const item of items) last = await l.add('g:a', item)
    expect(await values()).toEqual(kept)
    expect(last.dropped).toBe(dropped)
    expect(last.stored).toBe(kept.includes(items.at(-1)!.v))
  })

  it('caps each conversation on its own and drops items past the age limit', async () => {
    const { clock, l, values } = await list({ count: 2, maxAgeMs: 100 })
    await l.add('g:a', { v: 1 })
    await l.add('g:b', { v: 2 })
    clock.now += 101
    await l.add('g:b', { v: 3 })
    await l.add('g:a', { v: 4 })
    await l.add('g:a', { v: 5 })
    expect(await values('g:a')).toEqual([4, 5])
    expect(await values('g:b')).toEqual([3])
  })

  it('keeps conversations whose ids share a beginning apart', async () => {
    const { l, values } = await list()
    await l.add('u:a', { v: 1 })
    await l.add('u:a/b', { v: 2 }, 'x')
    await l.removeScope('u:a')
    expect(await values()).toEqual([2])
  })
})
