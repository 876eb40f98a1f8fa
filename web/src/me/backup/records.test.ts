// @vitest-environment node
import 'fake-indexeddb/auto'

import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

import { decryptBlob, encryptBlob } from '../../messaging/attachmentCipher'
import type { AttachmentRef } from '../../messaging/attachmentRef'
import { LocalDb, type MessageRecord } from '../../security/localDb'
import {
  type BackupRecord,
  deriveKey,
  type KeyRecord,
  readHeader,
  recordsToPayload,
  writeBackup,
} from './codec'
import { base64ToData, collectRecords, dataToBase64, keepCopiesIn, localAttachmentCopy, restoreFile, VERIFIED_KEYS_KV } from './records'
import { bytesToBase64 } from '../../app/base64'
import { tinyKdf, tinyRunner } from './testing/tinyKdf'

const ME = 'me'
let key: KeyRecord
let n = 0
let db: LocalDb

beforeAll(async () => {
  key = await deriveKey('passphrase', 'correct horse battery', tinyKdf(), tinyRunner)
})

async function freshDb(): Promise<LocalDb> {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return LocalDb.open(k, `backup-test-${n++}`)
}

beforeEach(async () => {
  db = await freshDb()
})
afterEach(() => db.close())

function msg(over: Partial<MessageRecord> & { id: string }): MessageRecord {
  return {
    conv_id: 'u:bob',
    ts: 1000,
    status: 'received',
    sender_user: 'bob',
    sender_device: 'bd',
    type: 'text',
    body: { text: 'hi' },
    ...over,
  }
}

async function all<T>(it: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = []
  for await (const x of it) out.push(x)
  return out
}

async function fileOf(records: BackupRecord[] | AsyncIterable<BackupRecord>): Promise<Blob> {
  return writeBackup(key, recordsToPayload(records), { chunk: 1024 })
}

async function restore(file: Blob, into: LocalDb = db, me = ME, keep?: Parameters<typeof restoreFile>[5]) {
  return restoreFile(file, await readHeader(file), key.key, me, into, keep)
}

const meta = (user = ME): BackupRecord => ({ t: 'meta', v: 1, user_id: user, created: 7, client: 'web' })

describe('collect', () => {
  it('writes eligible messages oldest first with their written forms', async () => {
    await db.putConversation({ id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: 5, unread: 3, pinned: true, muted: false, draft: '', ttl: 0 })
    for (const m of [
      msg({ id: 'c', ts: 30, sender_user: ME, status: 'sending' }),
      msg({ id: 'a', ts: 10, status: 'received', edited: true, reactions: {} }),
      msg({ id: 'b', ts: 20, sender_user: ME, status: 'queued', whisper: [] }),
      msg({ id: 'ttl', ts: 1, ttl: 30 }),
      msg({ id: 'exp', ts: 1, expires_at: 99 }),
      msg({ id: 'und', ts: 1, status: 'undecryptable' }),
      msg({ id: 'und2', ts: 1, type: 'undecryptable' }),
      msg({ id: 'vo', ts: 40, type: 'view_once', body: { kind: 'image', file_id: 'f', key: 'k', iv: 'i', sha256: 's', thumb: 't' } }),
    ]) {
      await db.putMessage(m)
    }
    await db.setKV(VERIFIED_KEYS_KV, { bob: { ed25519: 'E', how: 'qr', at: 3 } })
    const progress = vi.fn()
    const records = await all(
      collectRecords({ userId: ME, db, client: 'web', time: 9, prefs: { read_receipts: false, locale: 'fr' }, onProgress: progress }),
    )
    expect(records).toEqual([
      { t: 'meta', v: 1, user_id: ME, created: 9, client: 'web' },
      { t: 'conv', id: 'u:bob', title: 'Bob', last_ts: 5, pinned: true, ttl: 0 },
      { t: 'msg', id: 'a', conv: 'u:bob', sender: 'bob', sender_device: 'bd', type: 'text', body: { text: 'hi' }, ts: 10, status: 'received', edited_ts: 10 },
      { t: 'msg', id: 'b', conv: 'u:bob', sender: ME, sender_device: 'bd', type: 'text', body: { text: 'hi' }, ts: 20, status: 'sent' },
      { t: 'msg', id: 'c', conv: 'u:bob', sender: ME, sender_device: 'bd', type: 'text', body: { text: 'hi' }, ts: 30, status: 'failed' },
      { t: 'msg', id: 'vo', conv: 'u:bob', sender: 'bob', sender_device: 'bd', type: 'view_once', body: { kind: 'image' }, ts: 40, status: 'received' },
      { t: 'verify', user_id: 'bob', ed25519: 'E', how: 'qr', at: 3 },
      { t: 'pref', read_receipts: false, locale: 'fr' },
    ])
    expect(progress.mock.calls.at(-1)).toEqual([4, 4])
  })

  it('adds each attachment once after its message, skipping recalled ones and failures', async () => {
    const ref = (file_id: string): AttachmentRef => ({ file_id, name: 'n', mime: 'image/png', size: 1, sha256: 'S' + file_id, key: 'k', iv: 'i', kind: 'image' })
    await db.putMessage(msg({ id: '1', ts: 1, type: 'attachment', body: { ...ref('f1') } }))
    await db.putMessage(msg({ id: '2', ts: 2, type: 'album', body: { items: [ref('f1'), ref('f2'), ref('bad')] } }))
    await db.putMessage(msg({ id: '3', ts: 3, type: 'attachment', body: { ...ref('f3') }, recalled: true }))
    const fetch = vi.fn(async (r: AttachmentRef) => (r.file_id === 'bad' ? null : new Uint8Array([1, 2])))
    const records = await all(collectRecords({ userId: ME, db, client: 'web', fetchAttachment: fetch }))
    expect(records.filter((r) => r.t === 'msg' || r.t === 'att').map((r) => r.t === 'att' ? `att:${r.file_id}:${r.sha256}:${r.data}` : `msg:${r.id}`)).toEqual([
      'msg:1', 'att:f1:Sf1:AQI=', 'msg:2', 'att:f2:Sf2:AQI=', 'msg:3',
    ])
    expect(fetch).toHaveBeenCalledTimes(3)
  })
})

describe('restore', () => {
  it('round trips a history into another database, and a second time adds nothing', async () => {
    await db.putConversation({ id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: 50, unread: 0, pinned: false, muted: true, draft: 'later', last_preview: 'hi' })
    await db.putMessage(msg({ id: 'm1', ts: 10, reactions: { bob: { e: '👍', ts: 11 } } }))
    await db.putMessage(msg({ id: 'm2', ts: 20, sender_user: ME, status: 'read', reply_to: 'm1' }))
    await db.putMessage(msg({ id: 'm3', conv_id: 'g:team', ts: 30 }))
    await db.setKV(VERIFIED_KEYS_KV, { bob: { ed25519: 'E', how: 'qr', at: 3 } })
    const file = await fileOf(collectRecords({ userId: ME, db, client: 'web', time: 77, prefs: { read_receipts: true, locale: 'de' } }))

    const target = await freshDb()
    await target.setKV(VERIFIED_KEYS_KV, { carol: { ed25519: 'C', how: 'manual', at: 1 } })
    const first = await restore(file, target)
    expect(first).toEqual({ messages: 3, conversations: 2, skipped: 0, verified: 1, attachments: 0, prefs: { read_receipts: true, locale: 'de' }, client: 'web', created: 77 })
    expect(await target.getMessage('m1')).toMatchObject({ reactions: { bob: { e: '👍', ts: 11 } }, status: 'received' })
    expect(await target.getMessage('m2')).toMatchObject({ reply_to: 'm1', status: 'read', sender_user: ME })
    const convs = Object.fromEntries((await target.conversations()).map((c) => [c.id, c]))
    expect(convs['u:bob']).toMatchObject({ title: 'Bob', muted: true, draft: 'later', last_preview: 'hi', unread: 0 })
    expect(convs['g:team']).toMatchObject({ kind: 'group', title: '', last_ts: 30 })
    expect(await target.getKV(VERIFIED_KEYS_KV)).toEqual({ carol: { ed25519: 'C', how: 'manual', at: 1 }, bob: { ed25519: 'E', how: 'qr', at: 3 } })

    expect(await restore(file, target)).toMatchObject({ messages: 0, conversations: 0, verified: 0 })
    expect(await target.countMessages()).toBe(3)
    target.close()
  })

  it('merges conversations without losing local state', async () => {
    await db.putConversation({ id: 'u:bob', kind: 'direct', title: '', last_ts: 100, unread: 4, pinned: true, muted: false, draft: 'mine', last_preview: 'local' })
    await db.putConversation({ id: 'u:eve', kind: 'direct', title: 'Eve', last_ts: 100, unread: 0, pinned: false, muted: false, draft: '', last_preview: 'local' })
    const file = await fileOf([
      meta(),
      { t: 'conv', id: 'u:bob', title: 'Bob', last_ts: 50, last_preview: 'old', pinned: false },
      { t: 'conv', id: 'u:eve', title: 'Other', last_ts: 200, last_preview: 'newer' },
      { t: 'conv', id: 'g:new', title: 'x'.repeat(300), last_ts: 'soon', pinned: 'yes', last_preview: 'p'.repeat(600) },
      { t: 'conv', id: 'x:bad' },
      { t: 'conv', id: `u:${'a'.repeat(65)}` },
    ])
    expect(await restore(file)).toMatchObject({ conversations: 1, skipped: 2 })
    const convs = Object.fromEntries((await db.conversations()).map((c) => [c.id, c]))
    expect(convs['u:bob']).toMatchObject({ title: 'Bob', last_ts: 100, unread: 4, pinned: true, draft: 'mine', last_preview: 'local' })
    expect(convs['u:eve']).toMatchObject({ title: 'Eve', last_ts: 200, last_preview: 'newer' })
    expect(convs['g:new']).toMatchObject({ kind: 'group', last_ts: 0, pinned: false })
    expect((convs['g:new']!.title as string).length).toBe(200)
    expect(convs['g:new']!.last_preview!.length).toBe(500)
  })

  it('checks restored messages like received ones', async () => {
    let deep: Record<string, unknown> = { text: 'x' }
    for (let i = 0; i < 80; i++) deep = { n: deep }
    const base = { t: 'msg', conv: 'u:bob', sender: 'bob', type: 'text', body: { text: 'ok' }, ts: 5 }
    const file = await fileOf([
      meta(),
      { ...base, id: 'ok', status: 'delivered' },
      { ...base, id: 'mine', sender: ME, status: 'received' },
      { ...base, id: 'mine2', sender: ME, status: 'weird' },
      { ...base, id: 'deep', body: deep },
      { ...base, id: 'huge', body: { text: 'x'.repeat(1_100_000) } },
      { ...base, id: 'arr', body: [1] },
      { ...base, id: 'und', type: 'undecryptable' },
      { ...base, id: 'conv', conv: 'bob' },
      { ...base, id: 'ts', ts: 'now' },
      { ...base, id: 'theme', conv: 'g:team', type: 'chat_theme', body: { theme: 'x', bg: 'y' } },
      { ...base, id: 'vo', type: 'view_once', body: { kind: 'video', file_id: 'f', key: 'k', iv: 'i', sha256: 's' } },
      { ...base, id: 'live', type: 'live_location', body: { lat: 500, lng: 0, until: 10 } },
      { ...base, id: 'wh', whisper: ['a', 3, ...Array.from({ length: 60 }, (_, i) => `u${i}`)], reactions: { a: { e: 'x', ts: 1 }, b: { e: 2, ts: 1 } }, edited_ts: 9, recalled: 'yes' },
      { t: 'verify', user_id: 'bob', ed25519: 7 },
      { t: 'unknown' },
    ])
    expect(await restore(file)).toMatchObject({ messages: 6, skipped: 7, verified: 0 })
    expect(await db.getMessage('ok')).toMatchObject({ status: 'received' })
    expect(await db.getMessage('mine')).toMatchObject({ status: 'sent' })
    expect(await db.getMessage('mine2')).toMatchObject({ status: 'sent' })
    expect((await db.getMessage('vo'))!.body).toEqual({ kind: 'video' })
    expect((await db.getMessage('live'))!.body).toEqual({})
    const wh = (await db.getMessage('wh'))! as MessageRecord & { whisper: string[] }
    expect(wh.whisper).toHaveLength(50)
    expect(wh.whisper[0]).toBe('a')
    expect(wh.reactions).toEqual({ a: { e: 'x', ts: 1 } })
    expect(wh).toMatchObject({ edited: true, edited_ts: 9 })
    expect(wh.recalled).toBeUndefined()
  })

  it('writes nothing from another account or a broken file', async () => {
    const put = vi.spyOn(db, 'putMessage')
    const putNew = vi.spyOn(db, 'putNewMessages')
    const putConv = vi.spyOn(db, 'putConversation')
    const setKV = vi.spyOn(db, 'setKV')
    const body = [{ t: 'conv', id: 'u:bob', title: 'B', last_ts: 1 }, { t: 'msg', id: 'x', conv: 'u:bob', sender: 'bob', type: 'text', body: {}, ts: 1 }]
    const other = await fileOf([meta('someone-else'), ...body])
    await expect(restore(other)).rejects.toMatchObject({ name: 'BackupError', code: 'wrong_account' })
    await expect(restore(await fileOf([...body]))).rejects.toMatchObject({ code: 'corrupt', message: 'missing meta record' })
    await expect(restore(await fileOf([]))).rejects.toMatchObject({ code: 'corrupt', message: 'missing meta record' })
    // a good start and a broken last chunk: the first pass finds it before anything is written
    const many = Array.from({ length: 400 }, (_, i) => ({ t: 'msg', id: `m${i}`, conv: 'u:bob', sender: 'bob', type: 'text', body: { text: crypto.randomUUID() }, ts: i }))
    const good = new Uint8Array(await (await fileOf([meta(), ...many])).arrayBuffer())
    good[good.length - 3]! ^= 1
    await expect(restore(new Blob([good]))).rejects.toMatchObject({ code: 'corrupt' })
    expect([put, putNew, putConv, setKV].map((spy) => spy.mock.calls.length)).toEqual([0, 0, 0, 0])
  })

  it('keeps attachment copies that match their reference', async () => {
    const plain = new Uint8Array([5, 6, 7, 8])
    const sealed = await encryptBlob(plain)
    const ref = { kind: 'image', file_id: 'f1', name: 'a.png', mime: 'image/png', size: 4, sha256: sealed.sha256, key: sealed.key, iv: sealed.iv }
    const file = await fileOf([
      meta(),
      { t: 'att', file_id: 'f1', sha256: sealed.sha256, data: 'BQYHCA==' }, // before its message: unknown
      { t: 'msg', id: 'a', conv: 'u:bob', sender: 'bob', type: 'attachment', body: ref, ts: 1 },
      { t: 'att', file_id: 'f1', sha256: sealed.sha256, data: 'AAAAAA==' }, // wrong bytes
      { t: 'att', file_id: 'f1', sha256: sealed.sha256, data: 'BQYHCA==' },
      { t: 'att', file_id: 'f2', sha256: sealed.sha256, data: 'BQYHCA==' },
    ])
    const keep = vi.fn(keepCopiesIn(db))
    expect(await restore(file, db, ME, keep)).toMatchObject({ messages: 1, attachments: 1 })
    expect(keep).toHaveBeenCalledOnce()
    const copy = await localAttachmentCopy(db, 'f1')
    expect(copy).toEqual(sealed.ciphertext)
    expect(await decryptBlob(copy!, ref)).toEqual(plain)
    expect(await localAttachmentCopy(db, 'f2')).toBeNull()
    // kept as bytes, not as text; copies earlier versions kept as Base64 text still open
    expect(await db.getKV('att_copy:f1').catch(() => 'not json')).toBe('not json')
    await db.setKV('att_copy:f3', dataToBase64(sealed.ciphertext))
    expect(await localAttachmentCopy(db, 'f3')).toEqual(sealed.ciphertext)
  })
})

describe('attachment data', () => {
  it.each([0, 1, 2, 3, 30_719, 30_720, 30_721, 100_000])('encodes and decodes %i bytes like the plain encoder', (size) => {
    const data = new Uint8Array(size).map((_, i) => (i * 131 + 7) % 256)
    const text = dataToBase64(data)
    expect(text).toBe(bytesToBase64(data))
    expect(base64ToData(text)).toEqual(data)
  })

  it.each(['abc', 'ab=c', 'a*bc', 'AAAA AAAA'])('refuses %j', (text) => {
    expect(() => base64ToData(text)).toThrow()
  })
})

it('stores a message repeated in one file once', async () => {
  const m = { t: 'msg', id: 'dup', conv: 'u:bob', sender: 'bob', type: 'text', body: { text: 'first' }, ts: 1 }
  const file = await fileOf([meta(), m, { ...m, body: { text: 'second' } }])
  expect(await restore(file)).toMatchObject({ messages: 1, conversations: 1 })
  expect((await db.getMessage('dup'))!.body).toEqual({ text: 'first' })
})
