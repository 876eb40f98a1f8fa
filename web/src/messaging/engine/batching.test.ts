import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { afterEach, describe, expect, it, vi } from 'vitest'

import { newId } from '../../app/ids'
import { LocalDb } from '../../security/localDb'
import type { Envelope } from '../envelope'
import { FakeCrypto, olmText, ScriptedTransport } from '../fakeCrypto'
import { MessageEngine, type FrameData } from '../messageEngine'
import type { Message } from '../records'

const T0 = 1_800_000_000_000
let dbCount = 0

/** One device of "me" over the database `name`, as after a start of the page. */
async function device(name: string, key: CryptoKey) {
  const db = await LocalDb.open(key, name)
  const fake = new FakeCrypto('me', 'm1')
  fake.devices.set('bob', ['b1'])
  const transport = new ScriptedTransport()
  const announced: { m: Message; isNew: boolean }[] = []
  const engine = new MessageEngine({
    userId: 'me',
    deviceId: 'm1',
    engine: fake,
    transport,
    db,
    groups: { memberIds: async () => ['me', 'bob'], roleOf: () => 'member' },
    callbacks: { onMessage: (m, isNew) => announced.push({ m: structuredClone(m), isNew }) },
    ackDelay: 1,
    now: () => T0,
  })
  const acked = () => transport.frames.filter((f) => f.kind === 'ack').flatMap((f) => f.data.ids as string[])
  const deliver = async (frames: FrameData[]) => {
    for (const d of frames) engine.handleFrame({ t: 'deliver', d })
    await engine.idle()
    await new Promise((r) => setTimeout(r, 10))
  }
  return { db, engine, transport, announced, acked, deliver }
}

let qid = 0
/** Bob's Olm delivery of `env` to this device. */
function frame(env: Partial<Envelope> & { type: string }): FrameData {
  const ts = T0 + ++qid
  const full: Envelope = { v: 1, id: newId(ts), conv: 'u:me', sender: 'bob', sender_device: 'b1', body: {}, ts, ...env }
  return {
    qid: 'q' + qid,
    msg_id: full.id,
    conv: 'u:bob',
    from_user: 'bob',
    from_device: 'b1',
    alg: 'olm.v1',
    ciphertext: olmText('m1', JSON.stringify(full)),
    ts,
  }
}

const texts = (n: number) => Array.from({ length: n }, (_, i) => frame({ type: 'text', body: { text: 'm' + i } }))

async function setup() {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return { name: 'batching-' + ++dbCount, key }
}

afterEach(() => vi.restoreAllMocks())

describe('inbound writes in batches', () => {
  it('a crash before the batch is committed acknowledges nothing; the copies sent again are stored once', async () => {
    const { name, key } = await setup()
    const first = await device(name, key)
    const frames = texts(20)
    // from here nothing more reaches the disk, as when the page dies before its writes land
    const open = IDBDatabase.prototype.transaction
    vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, stores, mode, o) {
      if (mode === 'readwrite') throw new DOMException('gone', 'InvalidStateError')
      return open.call(this, stores, mode, o)
    })
    await first.deliver(frames)
    expect(first.acked()).toEqual([])
    first.engine.stop()
    first.db.close()
    vi.restoreAllMocks()

    const again = await device(name, key)
    await again.deliver([...frames, frames[3]!])
    expect(new Set(again.acked())).toEqual(new Set(frames.map((f) => f.qid)))
    const stored = await again.db.messagesFor('u:bob')
    expect(stored.map((m) => (m.body as { text: string }).text)).toEqual(frames.map((_, i) => 'm' + i))
    expect(again.announced.filter((a) => a.isNew)).toHaveLength(20)
    again.db.close()
  })

  it('announces a new message only once it is stored, and once though its first batch failed', async () => {
    const { name, key } = await setup()
    const d = await device(name, key)
    const open = IDBDatabase.prototype.transaction
    let failed = 0
    vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, stores, mode, o) {
      if (mode === 'readwrite' && [stores].flat().includes('messages') && failed++ === 0) {
        throw new DOMException('quota', 'QuotaExceededError')
      }
      return open.call(this, stores, mode, o)
    })
    const [f] = texts(1)
    await d.deliver([f!])
    expect(d.announced).toEqual([])
    await d.engine.retryKept()
    await d.engine.idle()
    expect(d.announced.map((a) => [a.m.id, a.isNew])).toEqual([[f!.msg_id, true]])
    expect((await d.db.getMessage(f!.msg_id as string))?.id).toBe(f!.msg_id)
    d.db.close()
  })

  it.each([
    ['every commit works', 0],
    ['the first commit fails', 1],
  ])('stores a seen mark in its message\'s transaction, never without it (%s)', async (_, failing) => {
    const { name, key } = await setup()
    const d = await device(name, key)
    const txOf = new Map<string, IDBTransaction>()
    const put = IDBObjectStore.prototype.put
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, k) {
      const v = value as { id: string }
      if (this.name === 'messages') txOf.set('m' + v.id, this.transaction)
      if (this.name === 'seen') txOf.set('s' + (JSON.parse(v.id) as string[])[2], this.transaction)
      return put.call(this, value, k)
    })
    const open = IDBDatabase.prototype.transaction
    let left = failing
    vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, stores, mode, o) {
      const tx = open.call(this, stores, mode, o)
      if (mode === 'readwrite' && [stores].flat().includes('messages') && left-- > 0) queueMicrotask(() => tx.abort())
      return tx
    })
    const frames = texts(30)
    await d.deliver(frames)
    vi.restoreAllMocks()
    const onDisk = async () => {
      const r = await openDB(name)
      const out = await Promise.all(
        frames.map(async (f) => {
          const id = f.msg_id as string
          const m = (await r.getKey('messages', id)) !== undefined
          return { m, seen: (await r.getKey('seen', JSON.stringify(['bob', 'b1', id]))) !== undefined }
        }),
      )
      r.close()
      return out
    }
    const first = await onDisk()
    // a mark without its message would drop the copy the relay sends again
    expect(first.filter((x) => x.seen && !x.m)).toEqual([])
    expect(new Set(d.acked())).toEqual(new Set(frames.map((f) => f.qid)))
    if (!failing) {
      expect(first.every((x) => x.m && x.seen)).toBe(true)
      for (const f of frames) expect(txOf.get('s' + f.msg_id)).toBe(txOf.get('m' + f.msg_id))
    } else {
      expect(first.some((x) => !x.m)).toBe(true)
      // acknowledged as kept for another try, which stores them
      await d.engine.retryKept()
      expect((await onDisk()).every((x) => x.m && x.seen)).toBe(true)
    }
    const stored = await d.db.messagesFor('u:bob')
    expect(stored.map((m) => (m.body as { text: string }).text)).toEqual(frames.map((_, i) => 'm' + i))
    d.db.close()
  })

  it('handles a long burst, with the page let in between, in order and each message once', async () => {
    const { name, key } = await setup()
    const d = await device(name, key)
    const burst = texts(300)
    // copies of earlier deliveries on both sides of the page's turns
    const again = [0, 127, 128, 129, 250].map((i) => ({ ...burst[i]!, qid: 'again-' + i }))
    const frames = [...burst.slice(0, 130), again[0]!, again[1]!, ...burst.slice(130), ...again.slice(2)]
    await d.deliver(frames)
    expect(new Set(d.acked())).toEqual(new Set(frames.map((f) => f.qid)))
    const stored = await d.db.messagesFor('u:bob')
    expect(stored.map((m) => (m.body as { text: string }).text)).toEqual(burst.map((_, i) => 'm' + i))
    expect(d.announced.filter((a) => a.isNew).map((a) => a.m.id)).toEqual(burst.map((f) => f.msg_id))
    d.db.close()
  })

  it('keeps the order of a burst across batches and acknowledges each delivery only once it is stored', async () => {
    const { name, key } = await setup()
    const d = await device(name, key)
    const r = await openDB(name)
    // deliveries acknowledged before the disk held their seen mark, or their message
    const unstoredAtAck: string[] = []
    const send = d.transport.send.bind(d.transport)
    const byQid = new Map<string, string>()
    d.transport.send = (kind, data) => {
      if (kind === 'ack') {
        for (const q of data.ids as string[]) {
          const id = byQid.get(q)!
          void Promise.all([r.getKey('messages', id), r.getKey('seen', JSON.stringify(['bob', 'b1', id]))]).then(
            ([m, s]) => (s === undefined || (m === undefined && id !== edit.msg_id)) && unstoredAtAck.push(id),
          )
        }
      }
      return send(kind, data)
    }
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    const burst = texts(60)
    const target = burst[0]!.msg_id as string
    // an edit and a repeated copy of the first message arrive far behind it, in a later batch
    const edit = frame({ type: 'edit', body: { target, text: 'edited' } })
    const frames = [...burst, edit, { ...burst[0]!, qid: 'q-again' }]
    for (const f of frames) byQid.set(f.qid as string, f.msg_id as string)
    await d.deliver(frames)
    const batches = opened.mock.calls.filter(([s, mode]) => mode === 'readwrite' && [s].flat().includes('messages')).length
    expect(batches).toBeGreaterThan(1)
    expect(batches).toBeLessThan(frames.length)
    await new Promise((done) => setTimeout(done, 20))
    expect(unstoredAtAck).toEqual([])
    expect(new Set(d.acked())).toEqual(new Set(frames.map((f) => f.qid)))
    const stored = await d.db.messagesFor('u:bob')
    expect(stored.map((m) => (m.body as { text: string }).text)).toEqual(['edited', ...burst.slice(1).map((_, i) => 'm' + (i + 1))])
    expect(d.announced.filter((a) => a.isNew).map((a) => a.m.id)).toEqual(burst.map((f) => f.msg_id))
    r.close()
    d.db.close()
  })
})
