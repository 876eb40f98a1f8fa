import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { newId } from '../app/ids'
import { DbBlockedError } from './errors'
import { LocalDb, type MessageRecord, type StoredMessage } from './localDb'
import type { SealedValue } from './sealed'

const SECRET = 'marker-7f3a'

function aesKey(): Promise<CryptoKey> {
  return crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
}

function message(over: Partial<MessageRecord> & { id: string }): MessageRecord {
  return {
    conv_id: 'u:alice',
    ts: 1_000,
    status: 'received',
    sender_user: 'alice',
    sender_device: 'dev1',
    type: 'text',
    body: { text: `hello ${SECRET}` },
    ...over,
  }
}

/** Every byte and text of a stored record, to search for plaintext. */
function clearText(value: unknown): string {
  if (value instanceof ArrayBuffer) return new TextDecoder('latin1').decode(value)
  if (ArrayBuffer.isView(value)) return new TextDecoder('latin1').decode(value)
  if (value && typeof value === 'object') {
    return Object.entries(value)
      .map(([k, v]) => k + ':' + clearText(v))
      .join(',')
  }
  return String(value)
}

function expectSealed(value: unknown): void {
  const sealed = value as SealedValue
  expect(sealed.iv).toBeInstanceOf(Uint8Array)
  expect(sealed.iv.length).toBe(12)
  expect(sealed.ct).toBeInstanceOf(ArrayBuffer)
}

async function raw(name: string) {
  return openDB(name)
}

let name: string
let key: CryptoKey
let db: LocalDb

beforeEach(async () => {
  name = 'quvo-' + newId()
  key = await aesKey()
  db = await LocalDb.open(key, name)
})

afterEach(() => db.close())

describe('schema', () => {
  it('creates the nine stores with their keys and four indexes', async () => {
    const r = await raw(name)
    const shape = Object.fromEntries(
      [...r.objectStoreNames].map((s) => {
        const store = r.transaction(s).objectStore(s)
        const indexes = Object.fromEntries(
          [...store.indexNames].map((i) => [i, store.index(i).keyPath]),
        )
        return [s, { keyPath: store.keyPath, indexes }]
      }),
    )
    r.close()
    expect(shape).toEqual({
      kv: { keyPath: null, indexes: {} },
      olm_sessions: { keyPath: ['device_id', 'session_id'], indexes: { device_id: 'device_id' } },
      megolm_inbound: { keyPath: 'session_id', indexes: {} },
      megolm_outbound: { keyPath: 'group_id', indexes: {} },
      device_keys: { keyPath: 'device_id', indexes: { user_id: 'user_id' } },
      contacts: { keyPath: 'user_id', indexes: {} },
      conversations: { keyPath: 'id', indexes: {} },
      messages: { keyPath: 'id', indexes: { conv_ts: ['conv_id', 'ts'], status: 'status' } },
      seen: { keyPath: 'id', indexes: {} },
    })
  })
})

describe('kv', () => {
  it('round-trips JSON values and stores them sealed', async () => {
    await db.setKV('session', { user: { id: 'me' }, token: SECRET, gone: undefined })
    expect(await db.getKV('session')).toEqual({ user: { id: 'me' }, token: SECRET })
    expect(await db.getKV('missing')).toBeUndefined()

    const r = await raw(name)
    const stored = await r.get('kv', 'session')
    r.close()
    expectSealed(stored)
    expect(clearText(stored)).not.toContain(SECRET)

    await db.delKV('session')
    expect(await db.getKV('session')).toBeUndefined()
  })

  it('uses a fresh nonce for every seal', async () => {
    await db.setKV('a', 'same')
    await db.setKV('b', 'same')
    const r = await raw(name)
    const [a, b] = (await r.getAll('kv')) as SealedValue[]
    r.close()
    expect(a!.iv).not.toEqual(b!.iv)
  })

  it('fails to read a damaged value and leaves it as stored', async () => {
    await db.setKV('k', 'v')
    const r = await raw(name)
    const stored = (await r.get('kv', 'k')) as SealedValue
    const ct = new Uint8Array(stored.ct.slice(0))
    ct[0]! ^= 1
    await r.put('kv', { iv: stored.iv, ct: ct.buffer }, 'k')
    await expect(db.getKV('k')).rejects.toThrow()
    expect(new Uint8Array(((await r.get('kv', 'k')) as SealedValue).ct)).toEqual(ct)
    r.close()
  })
})

describe('messages', () => {
  const reactions = { bob: { e: '👍', ts: 5 }, carol: { e: SECRET, ts: 6 } }
  const frank = { p: `{"body":"${SECRET}"}`, c: 'commit-tag', s: 'server-tag', ts: 7 }
  const live_last = { lat: 52.520008, lng: 13.404954, ts: 8 }

  it.each([
    ['plain', {}],
    ['with reactions', { reactions }],
    ['with frank', { frank }],
    ['with both', { reactions, frank }],
    ['with a live position', { live_last }],
    ['with a reply target', { reply_to: 'REPLIED-TO-ID' }],
  ])('round-trips a message %s and stores sealed members only sealed', async (_, extra) => {
    const m = message({ id: 'm1', ...extra })
    await db.putMessage(m)
    expect(await db.getMessage('m1')).toEqual(m)

    const r = await raw(name)
    const stored = (await r.get('messages', 'm1')) as StoredMessage
    r.close()
    expectSealed(stored.body)
    for (const member of ['reactions', 'frank', 'live_last', 'reply_to'] as const) {
      if (member in extra) expectSealed(stored[member])
      else expect(member in stored).toBe(false)
    }
    const text = clearText(stored)
    for (const secret of [SECRET, 'commit-tag', 'server-tag', '52.520008', 'REPLIED-TO-ID']) expect(text).not.toContain(secret)
    expect(stored).toMatchObject({ id: 'm1', conv_id: 'u:alice', ts: 1_000, sender_user: 'alice' })
  })

  it('reads a reply target an earlier version stored in the clear, and seals it when written again', async () => {
    const r = await raw(name)
    const sealed = await db.packMsg(message({ id: 'm1' }))
    await r.put('messages', { ...sealed, reply_to: 'OLD-ID' })
    const back = await db.getMessage('m1')
    expect(back?.reply_to).toBe('OLD-ID')
    await db.putMessage(back!)
    expectSealed(((await r.get('messages', 'm1')) as StoredMessage).reply_to)
    r.close()
  })

  it('stores only messages whose id is new, in one go, and answers those', async () => {
    await db.putMessage(message({ id: 'm1', body: { text: 'live copy' } }))
    const stored = await db.putNewMessages([message({ id: 'm1', body: { text: 'older copy' } }), message({ id: 'm2' })])
    expect(stored.map((m) => m.id)).toEqual(['m2'])
    expect((await db.getMessage('m1'))!.body).toEqual({ text: 'live copy' })
    expect(await db.getMessage('m2')).toEqual(message({ id: 'm2' }))
    expect(await db.putNewMessages([])).toEqual([])
  })

  it('leaves out reactions and frank that are null or undefined', async () => {
    await db.putMessage(message({ id: 'm1', reactions: null, frank: undefined }))
    const back = await db.getMessage('m1')
    expect(back && 'reactions' in back).toBe(false)
    expect(back && 'frank' in back).toBe(false)
  })

  it('lists a conversation in ascending ts, apart from ids that share its prefix', async () => {
    await db.putMessage(message({ id: 'a3', conv_id: 'u:1', ts: 300 }))
    await db.putMessage(message({ id: 'a1', conv_id: 'u:1', ts: 100 }))
    await db.putMessage(message({ id: 'b1', conv_id: 'u:10', ts: 150 }))
    await db.putMessage(message({ id: 'a2', conv_id: 'u:1', ts: 200 }))
    await db.putMessage(message({ id: 'c1', conv_id: 'u:', ts: 50 }))

    expect((await db.messagesFor('u:1')).map((m) => m.id)).toEqual(['a1', 'a2', 'a3'])
    expect((await db.messagesFor('u:10')).map((m) => m.id)).toEqual(['b1'])
    expect(await db.messagesFor('u:2')).toEqual([])

    await db.deleteMessagesFor('u:1')
    expect((await db.allMessages()).map((m) => m.id).sort()).toEqual(['b1', 'c1'])
  })

  it('finds messages by status, and ids by status without their bodies', async () => {
    await db.putMessage(message({ id: 'm1', status: 'sending', sender_user: 'me' }))
    await db.putMessage(message({ id: 'm2', status: 'sent' }))
    await db.putMessage(message({ id: 'm3', status: 'sending', sender_user: 'me' }))

    expect((await db.messagesByStatus('sending')).map((m) => m.body)).toEqual([
      { text: `hello ${SECRET}` },
      { text: `hello ${SECRET}` },
    ])
    expect(await db.idsByStatus('sending')).toEqual([
      { id: 'm1', sender_user: 'me' },
      { id: 'm3', sender_user: 'me' },
    ])
    expect(await db.countMessages()).toBe(3)
    await db.deleteMessage('m2')
    expect(await db.getMessage('m2')).toBeUndefined()
    expect(await db.countMessages()).toBe(2)
  })
})

describe('conversations', () => {
  it('seals preview and draft together and reads a missing draft as empty', async () => {
    await db.putConversation({ id: 'u:bob', title: 'Bob', unread: 2, last_preview: SECRET })
    await db.putConversation({ id: 'u:eve', title: 'Eve', draft: `draft ${SECRET}` })
    expect(await db.conversations()).toEqual([
      { id: 'u:bob', title: 'Bob', unread: 2, last_preview: SECRET, draft: '' },
      { id: 'u:eve', title: 'Eve', draft: `draft ${SECRET}` },
    ])

    const r = await raw(name)
    const stored = await r.getAll('conversations')
    r.close()
    expect(stored.map((c) => Object.keys(c).sort())).toEqual([
      ['id', 'secret', 'title', 'unread'],
      ['id', 'secret', 'title'],
    ])
    for (const c of stored) {
      expectSealed(c.secret)
      expect(clearText(c)).not.toContain(SECRET)
    }

    await db.deleteConversation('u:bob')
    expect((await db.conversations()).map((c) => c.id)).toEqual(['u:eve'])
  })
})

describe('contacts and seen', () => {
  it('replaces the whole contact list', async () => {
    await db.putContacts([{ user_id: 'a' }, { user_id: 'b' }])
    await db.putContacts([{ user_id: 'c', name: 'Cee' }])
    expect(await db.contacts()).toEqual([{ user_id: 'c', name: 'Cee' }])
  })

  it('records seen message ids', async () => {
    expect(await db.hasSeen('m1')).toBe(false)
    await db.markSeen('m1', 42)
    expect(await db.hasSeen('m1')).toBe(true)
    const r = await raw(name)
    expect(await r.get('seen', 'm1')).toEqual({ id: 'm1', ts: 42 })
    r.close()
  })
})

describe('crypto store', () => {
  it('keeps the account sealed in kv and the session records by their indexes', async () => {
    const store = db.cryptoStore()
    expect(db.cryptoStore()).toBe(store)
    await store.putAccount(`pickle ${SECRET}`)
    expect(await store.getAccount()).toBe(`pickle ${SECRET}`)
    expect(await db.getKV('olm_account')).toBe(`pickle ${SECRET}`)

    const session = (device_id: string, session_id: string) => ({
      device_id,
      session_id,
      pickle: 'p',
      updated_at: 1,
    })
    await store.putOlmSession(session('d1', 's1'))
    await store.putOlmSession(session('d1', 's2'))
    await store.putOlmSession(session('d2', 's1'))
    expect((await store.getOlmSessions('d1')).map((s) => s.session_id)).toEqual(['s1', 's2'])

    const keys = (user_id: string, device_id: string) => ({
      user_id,
      device_id,
      curve25519: 'c',
      ed25519: 'e',
    })
    await store.putDeviceKeys(keys('bob', 'd1'))
    await store.putDeviceKeys(keys('bob', 'd2'))
    await store.putDeviceKeys(keys('bobby', 'd3'))
    expect((await store.listDeviceKeys('bob')).map((k) => k.device_id)).toEqual(['d1', 'd2'])
    expect(await store.getDeviceKeys('d3')).toEqual(keys('bobby', 'd3'))

    const inbound = {
      session_id: 's9',
      group_id: 'g1',
      sender_user: 'bob',
      sender_device: 'd1',
      pickle: 'p',
    }
    await store.putInboundGroup(inbound)
    expect(await store.getInboundGroup('s9')).toEqual(inbound)
    const outbound = {
      group_id: 'g1',
      session_id: 's8',
      pickle: 'p',
      created_at: 1,
      message_count: 0,
      shared_with: [],
      member_ids: ['me'],
    }
    await store.putOutboundGroup(outbound)
    expect(await store.getOutboundGroup('g1')).toEqual(outbound)
    await store.deleteOutboundGroup('g1')
    expect(await store.getOutboundGroup('g1')).toBeUndefined()
  })
})

describe('crypto store writes in bursts', () => {
  const session = (device_id: string, updated_at = 1) => ({ device_id, session_id: 's', pickle: 'p', updated_at })

  it('gathers puts that arrive during a commit into one transaction, each settling once stored', async () => {
    const store = db.cryptoStore()
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    await Promise.all(Array.from({ length: 100 }, (_, i) => store.putOlmSession(session('d' + i))))
    const writes = opened.mock.calls.filter(([, mode]) => mode === 'readwrite').length
    opened.mockRestore()
    expect(writes).toBeLessThanOrEqual(3)
    for (let i = 0; i < 100; i++) expect(await store.getOlmSessions('d' + i)).toEqual([session('d' + i)])
    // the same record twice in one burst: the later put wins, as when written one after another
    await Promise.all([store.putOlmSession(session('d0', 2)), store.putOlmSession(session('d0', 3))])
    expect((await store.getOlmSessions('d0'))[0]!.updated_at).toBe(3)
  })

  it('answers records again from memory and never an older copy than the last write', async () => {
    const store = db.cryptoStore()
    const keys = (curve25519: string) => ({ user_id: 'bob', device_id: 'd1', curve25519, ed25519: 'e' })
    await store.putOlmSession(session('d1', 1))
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    expect(await store.getOlmSessions('d1')).toEqual([session('d1', 1)])
    expect(await store.getOlmSessions('d1')).toEqual([session('d1', 1)])
    await store.putOlmSession({ ...session('d1', 2), session_id: 's2' })
    await store.putOlmSession(session('d1', 3))
    expect(await store.getDeviceKeys('d1')).toBeUndefined()
    const reads = () => opened.mock.calls.filter(([, mode]) => mode !== 'readwrite').length
    const before = reads()
    expect((await store.getOlmSessions('d1')).map((r) => r.updated_at).sort()).toEqual([2, 3])
    expect(await store.getDeviceKeys('d1')).toBeUndefined()
    expect(reads()).toBe(before)
    // a read that began before a write does not leave its older answer behind
    const early = store.getDeviceKeys('d1')
    await store.putDeviceKeys(keys('c1'))
    await early
    expect(await store.getDeviceKeys('d1')).toEqual(keys('c1'))
    // a failed write leaves the record to be read from the database
    const put = vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementationOnce(() => {
      throw new DOMException('quota', 'QuotaExceededError')
    })
    await expect(store.putDeviceKeys(keys('c2'))).rejects.toThrow()
    put.mockRestore()
    opened.mockRestore()
    expect(await store.getDeviceKeys('d1')).toEqual(keys('c1'))
  })

  it('fails only the put whose record is refused', async () => {
    const store = db.cryptoStore()
    const bad = { ...session('x'), device_id: undefined } as unknown as ReturnType<typeof session>
    const results = await Promise.allSettled([
      store.putDeviceKeys({ user_id: 'bob', device_id: 'd0', curve25519: 'c', ed25519: 'e' }),
      store.putOlmSession(session('d1')),
      store.putOlmSession(bad),
      store.putOlmSession(session('d2')),
    ])
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'fulfilled', 'rejected', 'fulfilled'])
    expect((await store.getOlmSessions('d2')).length).toBe(1)
    expect(await store.getDeviceKeys('d0')).toBeDefined()
  })

  it('shares one transaction among the reads of one task, each answering its own record', async () => {
    const store = db.cryptoStore()
    const keys = (i: number) => ({ user_id: 'u' + (i % 3), device_id: 'd' + i, curve25519: 'c' + i, ed25519: 'e' })
    await Promise.all(Array.from({ length: 60 }, (_, i) => store.putDeviceKeys(keys(i))))
    await Promise.all(Array.from({ length: 60 }, (_, i) => store.putOlmSession(session('d' + i, i))))
    // a new store object reads everything from the database
    const other = await LocalDb.open(key, name)
    const fresh = other.cryptoStore()
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    const ids = Array.from({ length: 100 }, (_, i) => 'd' + i)
    const [sessions, devices, lists, refused] = await Promise.all([
      Promise.all(ids.map((id) => fresh.getOlmSessions(id))),
      Promise.all(ids.map((id) => fresh.getDeviceKeys(id))),
      Promise.all(['u0', 'u1', 'u2', 'nobody'].map((u) => fresh.listDeviceKeys(u))),
      // a key IndexedDB cannot take fails its own read only
      fresh.listDeviceKeys(NaN as unknown as string).then(
        () => 'answered',
        (err: Error) => err.name,
      ),
    ])
    const reads = () => opened.mock.calls.filter(([, mode]) => mode !== 'readwrite').length
    // which devices have sessions and which keys, then the sessions, the keys and the lists
    expect(reads()).toBe(5)
    expect(refused).toBe('DataError')
    expect(sessions).toEqual(ids.map((id, i) => (i < 60 ? [session(id, i)] : [])))
    expect(devices).toEqual(ids.map((_, i) => (i < 60 ? keys(i) : undefined)))
    expect(lists.map((l) => l.length)).toEqual([20, 20, 20, 0])
    expect(lists[1]!.every((k) => k.user_id === 'u1')).toBe(true)
    // a device never given a session or keys needs no read, until it is given them
    const before = reads()
    const unknown = ids.slice(60)
    expect(await Promise.all(unknown.map((id) => fresh.getOlmSessions(id)))).toEqual(unknown.map(() => []))
    expect(await Promise.all(unknown.map((id) => fresh.getDeviceKeys(id)))).toEqual(unknown.map(() => undefined))
    expect(reads()).toBe(before)
    await fresh.putOlmSession(session('d99', 5))
    await fresh.putDeviceKeys(keys(99))
    expect(await fresh.getOlmSessions('d99')).toEqual([session('d99', 5)])
    expect(await fresh.getDeviceKeys('d99')).toEqual(keys(99))
    opened.mockRestore()
    other.close()
  })
})

describe('keyWorks', () => {
  it('answers yes on an empty kv for any key', async () => {
    await db.putMessage(message({ id: 'm1' }))
    expect(await db.keyWorks(await aesKey())).toBe(true)
  })

  it('tries only the value under the smallest key', async () => {
    const other = await aesKey()
    const second = await LocalDb.open(other, name)
    await second.setKV('b', 2)
    second.close()
    await db.setKV('a', 1)
    expect(await db.keyWorks(key)).toBe(true)
    expect(await db.keyWorks(other)).toBe(false)
  })
})

describe('rekey', () => {
  async function fill(target: LocalDb) {
    await target.setKV('prefs', { typing: true })
    await target.setKV('session', { token: SECRET })
    await target.putMessage(message({ id: 'm1', reactions: { bob: { e: 'x', ts: 1 } } }))
    await target.putMessage(
      message({ id: 'm2', frank: { p: 'p', c: 'c', s: 's', ts: 2 }, live_last: { lat: 1, lng: 2, ts: 3 } }),
    )
    await target.putConversation({ id: 'u:alice', draft: 'hi' })
    await target.setKVBytes('copy', new Uint8Array([0, 1, 254, 255]))
  }

  async function readAll(target: LocalDb) {
    return {
      copy: await target.getKVBytes('copy'),
      prefs: await target.getKV('prefs'),
      session: await target.getKV('session'),
      messages: await target.allMessages(),
      conversations: await target.conversations(),
    }
  }

  async function rawSnapshot() {
    const r = await raw(name)
    const snap = {
      kv: await r.getAll('kv'),
      messages: await r.getAll('messages'),
      conversations: await r.getAll('conversations'),
    }
    r.close()
    return snap
  }

  it('re-seals everything under the new key and none opens with the old', async () => {
    await fill(db)
    const before = await readAll(db)
    const next = await aesKey()
    await db.rekey(next)
    expect(db.key).toBe(next)
    expect(await readAll(db)).toEqual(before)

    const withNew = await LocalDb.open(next, name)
    expect(await readAll(withNew)).toEqual(before)
    withNew.close()
    const withOld = await LocalDb.open(key, name)
    await expect(withOld.getKV('prefs')).rejects.toThrow()
    await expect(withOld.getKVBytes('copy')).rejects.toThrow()
    await expect(withOld.getKV('session')).rejects.toThrow()
    await expect(withOld.getMessage('m1')).rejects.toThrow()
    await expect(withOld.getMessage('m2')).rejects.toThrow()
    await expect(withOld.conversations()).rejects.toThrow()
    withOld.close()
  })

  it('writes nothing and keeps the old key when a value does not open', async () => {
    await fill(db)
    const before = await readAll(db)
    const r = await raw(name)
    const m2 = (await r.get('messages', 'm2')) as StoredMessage
    const ct = new Uint8Array(m2.body.ct.slice(0))
    ct[3]! ^= 0x80
    await r.put('messages', { ...m2, body: { iv: m2.body.iv, ct: ct.buffer } })
    r.close()
    const snapshot = await rawSnapshot()

    await expect(db.rekey(await aesKey())).rejects.toThrow()
    expect(db.key).toBe(key)
    expect(await rawSnapshot()).toEqual(snapshot)
    expect(await db.getKV('prefs')).toEqual(before.prefs)
    expect(await db.getMessage('m1')).toEqual(before.messages[0])
    expect(await db.conversations()).toEqual(before.conversations)
  })

  it('loses no write made while it runs', async () => {
    await fill(db)
    const next = await aesKey()
    const early = db.setKV('early', 'before the reads')
    // The other writes start once the re-sealing has read everything and opens the first value.
    let late: Promise<void>[] = []
    const decrypt = crypto.subtle.decrypt.bind(crypto.subtle)
    const spy = vi.spyOn(crypto.subtle, 'decrypt').mockImplementation((...args) => {
      if (late.length === 0) {
        late = [
          db.setKV('prefs', { typing: false }),
          db.putMessage(message({ id: 'm3', ts: 3 })),
          db.deleteMessage('m1'),
          db.putConversation({ id: 'u:alice', draft: 'newer' }),
        ]
      }
      return decrypt(...args)
    })
    await db.rekey(next)
    spy.mockRestore()
    await Promise.all([early, ...late])

    const withNew = await LocalDb.open(next, name)
    expect(await withNew.getKV('early')).toBe('before the reads')
    expect(await withNew.getKV('prefs')).toEqual({ typing: false })
    expect((await withNew.allMessages()).map((m) => m.id)).toEqual(['m2', 'm3'])
    expect((await withNew.conversations())[0]!.draft).toBe('newer')
    withNew.close()
  })
})

describe('destroy', () => {
  it('fails with local_db_blocked while a connection ignores the close notice', async () => {
    db.close()
    const holdout = await raw(name)
    const error = await LocalDb.destroy(name, 50).catch((e: unknown) => e)
    expect(error).toBeInstanceOf(DbBlockedError)
    expect(error).toMatchObject({
      code: 'local_db_blocked',
      message: 'local_db_blocked',
      name: 'Error',
    })
    holdout.close()
  })

  it('makes an open LocalDb close and leave for /login, then deletes', async () => {
    location.replace('/chats')
    await db.setKV('a', 1)
    await LocalDb.destroy(name, 1_000)
    expect(location.pathname).toBe('/login')
    const fresh = await LocalDb.open(key, name)
    expect(await fresh.getKV('a')).toBeUndefined()
    fresh.close()
  })
})

describe('message and seen writes in batches', () => {
  const readwrites = (opened: { mock: { calls: unknown[][] } }) =>
    opened.mock.calls.filter(([, mode]) => mode === 'readwrite').length

  it('commits the writes of one turn together, answering them before the commit, the latest write of an id winning', async () => {
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    const writes = [
      db.putMessage(message({ id: 'a', body: { text: 'first' } })),
      db.putMessage(message({ id: 'a', body: { text: 'second' } })),
      db.putMessage(message({ id: 'b' })),
      db.markSeen('s1', 5),
    ]
    expect((await db.getMessage('a'))?.body).toEqual({ text: 'second' })
    expect(await db.hasSeen('s1')).toBe(true)
    await Promise.all(writes)
    expect(readwrites(opened)).toBe(1)
    opened.mockRestore()
    const r = await raw(name)
    expect(await r.getAllKeys('messages')).toEqual(['a', 'b'])
    expect(await r.get('seen', 's1')).toEqual({ id: 's1', ts: 5 })
    r.close()
    expect((await db.getMessage('a'))?.body).toEqual({ text: 'second' })
  })

  it('fails every write of a batch whose commit fails and answers the stored copy again', async () => {
    await db.putMessage(message({ id: 'a', body: { text: 'kept' } }))
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementationOnce(() => {
      throw new DOMException('quota', 'QuotaExceededError')
    })
    const results = await Promise.allSettled([
      db.putMessage(message({ id: 'a', body: { text: 'lost' } })),
      db.markSeen('s1'),
    ])
    vi.restoreAllMocks()
    expect(results.map((x) => x.status)).toEqual(['rejected', 'rejected'])
    expect((await db.getMessage('a'))?.body).toEqual({ text: 'kept' })
    expect(await db.hasSeen('s1')).toBe(false)
    // the next batch is not held up by the failed one
    await db.markSeen('s1')
    expect(await db.hasSeen('s1')).toBe(true)
  })

  it('stores a seen mark given with a message write only with it, and none once that write failed', async () => {
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementationOnce(() => {
      throw new DOMException('quota', 'QuotaExceededError')
    })
    const lost = db.putMessage(message({ id: 'a' }))
    const withIt = db.markSeen('s-with', 5, 0, [lost])
    await lost.catch(() => {})
    // taken after the failure, so in a later batch
    const after = db.markSeen('s-after', 6, 0, [lost])
    const kept = db.putMessage(message({ id: 'b' }))
    const withKept = db.markSeen('s-kept', 7, 0, [kept])
    const results = await Promise.allSettled([withIt, after, kept, withKept])
    vi.restoreAllMocks()
    expect(results.map((x) => x.status)).toEqual(['rejected', 'rejected', 'fulfilled', 'fulfilled'])
    for (const [id, seen] of [['s-with', false], ['s-after', false], ['s-kept', true]] as const) {
      expect(await db.hasSeen(id)).toBe(seen)
    }
    const r = await raw(name)
    expect(await r.getAllKeys('seen')).toEqual(['s-kept'])
    r.close()
  })

  it('counts in an early lookup the writes and deletions made after it began', async () => {
    await db.putMessage(message({ id: 'gone' }))
    const early = db.lookUpEarly('s1', 'new')
    const before = db.lookUpEarly('s1', 'gone')
    await Promise.all([early.seen, before.seen])
    await db.putMessage(message({ id: 'new' }))
    await db.deleteMessage('gone')
    expect(await early.stored()).toBe(true)
    expect(await before.stored()).toBe(false)
    early.done()
    before.done()
    expect(await db.lookUpEarly('s1', 'none').stored()).toBe(false)
  })
})

describe('early lookups of a burst', () => {
  const idOf = (i: number) => 'm' + String(i).padStart(4, '0')
  const seenOf = (device: string, i: number) => JSON.stringify(['alice', device, idOf(i)])

  it('answers every key as its own read would, across devices, gaps and ranges too long for one read', async () => {
    // every third id of device d1 stored, and a long run of d2's with none asked for in between
    const r = await raw(name)
    const tx = r.transaction(['seen', 'messages'], 'readwrite')
    for (let i = 0; i < 600; i += 3) {
      void tx.objectStore('seen').put({ id: seenOf('d1', i), ts: 1 })
      void tx.objectStore('messages').put({ id: idOf(i), conv_id: 'u:alice', ts: i, status: 'received' })
    }
    for (let i = 0; i < 400; i++) void tx.objectStore('seen').put({ id: seenOf('d2', i), ts: 1 })
    await tx.done
    r.close()
    const asked: [string, string][] = [
      ...[0, 1, 2, 3, 299, 300, 301, 597, 598, 599, 1000].map((i): [string, string] => [seenOf('d1', i), idOf(i)]),
      ...[0, 200, 399, 400].map((i): [string, string] => [seenOf('d2', i), 'x' + i]),
      [seenOf('d3', 1), 'm0003'],
      [seenOf('d1', 3), 'm0003'],
    ]
    const lookups = asked.map(([s, m]) => db.lookUpEarly(s, m))
    const answers = await Promise.all(lookups.map(async (l) => [await l.seen, await l.stored()]))
    for (const l of lookups) l.done()
    const want = asked.map(([s, m]) => {
      const [, device, id] = JSON.parse(s) as string[]
      const i = Number(id!.slice(1))
      const seen = device === 'd1' ? i % 3 === 0 && i < 600 : device === 'd2' && i < 400
      const n = Number(m.slice(1))
      return [seen, m.startsWith('m') && n % 3 === 0 && n < 600]
    })
    expect(answers).toEqual(want)
  })
})

describe('message writes around a key change', () => {
  it('neither loses nor blocks a write made while the key changes, nor one made just before', async () => {
    const next = await aesKey()
    const before = db.putMessage(message({ id: 'before' }))
    const rekey = db.rekey(next)
    const during = db.putMessage(message({ id: 'during' }))
    const seen = db.markSeen('s1')
    await Promise.all([before, rekey, during, seen])
    db.close()
    db = await LocalDb.open(next, name)
    for (const id of ['before', 'during']) expect((await db.getMessage(id))?.body).toEqual({ text: `hello ${SECRET}` })
    expect(await db.hasSeen('s1')).toBe(true)
  })
})
