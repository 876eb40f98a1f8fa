import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { describe, expect, it } from 'vitest'

import type { OlmSessionRecord } from './cryptoStore'
import { LocalDb } from './localDb'

let count = 0

async function open() {
  const name = 'held-' + ++count
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, name)
  const onDisk = async () => {
    const r = await openDB(name)
    const all = (await r.getAll('olm_sessions')) as OlmSessionRecord[]
    r.close()
    return all.map((s) => `${s.session_id}:${s.pickle}`).sort()
  }
  return { db, store: db.cryptoStore(), onDisk }
}

const state = (session: string, pickle: string, device = 'd1'): OlmSessionRecord => ({
  device_id: device,
  session_id: session,
  pickle,
  updated_at: 1,
})
const read = async (store: ReturnType<LocalDb['cryptoStore']>, device = 'd1') =>
  (await store.getOlmSessions(device)).map((s) => `${s.session_id}:${s.pickle}`).sort()

describe('held Olm session states', () => {
  it('are read back at once and written only with a batch that reaches their mark', async () => {
    const { db, store, onDisk } = await open()
    await store.putOlmSession(state('s', 'v1'))
    store.holdOlmSession!(state('s', 'v2'))
    const second = db.cryptoMark()
    store.holdOlmSession!(state('s', 'v3'))
    store.holdOlmSession!(state('t', 't1', 'd2'))
    const third = db.cryptoMark()
    expect(await read(store)).toEqual(['s:v3'])
    expect(await read(store, 'd2')).toEqual(['t:t1'])
    expect(await onDisk()).toEqual(['s:v1'])

    // a seen mark without a crypto mark writes nothing held
    await db.markSeen('x')
    expect(await onDisk()).toEqual(['s:v1'])
    // the state at the mark, not the latest one
    await db.markSeen('y', 1, second)
    expect(await onDisk()).toEqual(['s:v2'])
    expect(await read(store)).toEqual(['s:v3'])
    expect(db.heldCount).toBe(2)
    await db.writeHeld(third)
    expect(await onDisk()).toEqual(['s:v3', 't:t1'])
    expect(db.heldCount).toBe(0)
    // read from the cache and from the disk alike after they are let go
    expect(await read(store)).toEqual(['s:v3'])
    db.close()
  })

  it('hold room keys the same way', async () => {
    const { db, store } = await open()
    const room = (pickle: string) => ({ session_id: 'r', group_id: 'G', sender_user: 'a', sender_device: 'a1', pickle })
    const raw = async () => {
      const r = await openDB(db.db.name)
      const v = await r.get('megolm_inbound', 'r')
      r.close()
      return v?.pickle
    }
    store.holdInboundGroup!(room('k1'))
    const mark = db.cryptoMark()
    expect((await store.getInboundGroup('r'))?.pickle).toBe('k1')
    expect(await raw()).toBeUndefined()
    const direct = store.putInboundGroup(room('k2'))
    await db.markSeen('m', 1, mark)
    await direct
    expect(await raw()).toBe('k2')
    expect((await store.getInboundGroup('r'))?.pickle).toBe('k2')
    db.close()
  })

  it('a failed batch keeps them for the next one', async () => {
    const { db, store, onDisk } = await open()
    store.holdOlmSession!(state('s', 'v1'))
    const mark = db.cryptoMark()
    // a message that cannot be stored fails its whole batch
    const bad = { id: 'm', conv_id: 'u:a', ts: 1, status: 'received', sender_user: 'a', body: {}, bad: () => 1 }
    await expect(Promise.all([db.putMessage(bad), db.markSeen('m', 1, mark)])).rejects.toThrow()
    expect(await onDisk()).toEqual([])
    expect(await read(store)).toEqual(['s:v1'])
    await db.markSeen('n', 1, mark)
    expect(await onDisk()).toEqual(['s:v1'])
    db.close()
  })

  it('a direct write of a session waits for its held states and is never overwritten by them', async () => {
    const { db, store, onDisk } = await open()
    store.holdOlmSession!(state('s', 'held'))
    const mark = db.cryptoMark()
    let written = false
    const direct = store.putOlmSession(state('s', 'direct')).then(() => (written = true))
    await new Promise((r) => setTimeout(r, 20))
    expect(written).toBe(false)
    await db.markSeen('m', 1, mark)
    await direct
    expect(await onDisk()).toEqual(['s:direct'])
    // a later batch through the same mark has nothing left to write
    await db.writeHeld(mark)
    expect(await onDisk()).toEqual(['s:direct'])
    expect(await read(store)).toEqual(['s:direct'])
    db.close()
  })
})
