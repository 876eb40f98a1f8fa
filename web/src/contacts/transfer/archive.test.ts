// @vitest-environment node
import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { LocalDb, type MessageRecord } from '../../security/localDb'
import { ArchiveImporter, type TransferKind, VERIFIED_KEYS_KV, writeArchive } from './archive'
import type { TransferRecord } from './code'

const ME = 'me'
const DEV = 'dev-old'
let n = 0
let src: LocalDb
let dst: LocalDb

async function freshDb(): Promise<LocalDb> {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return LocalDb.open(k, `transfer-test-${n++}`)
}

beforeEach(async () => {
  src = await freshDb()
  dst = await freshDb()
})
afterEach(() => {
  src.close()
  dst.close()
})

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

const conv = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  kind: id.startsWith('g:') ? 'group' : 'direct',
  title: id,
  last_ts: 0,
  unread: 0,
  pinned: false,
  muted: false,
  draft: '',
  ...over,
})

async function all<T>(it: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = []
  for await (const x of it) out.push(x)
  return out
}

const meta = (over: Record<string, unknown> = {}): TransferRecord => ({
  t: 'meta', v: 1, kind: 'migrate', user: ME, device: DEV, created: 1, since: 0, convs: 1, msgs: 1, ...over,
})
const end = (msgs = 0): TransferRecord => ({ t: 'end', msgs })
const rec = (m: MessageRecord): TransferRecord => ({
  t: 'msg', id: m.id, conv: m.conv_id, sender: m.sender_user, sender_device: m.sender_device, type: m.type,
  body: m.body, ts: m.ts, status: m.status,
})

const importer = (kind: TransferKind = 'migrate', db = dst) =>
  new ArchiveImporter(db, ME, DEV, { kind, preview: (m) => `p:${m.id}` })

describe('archive writer', () => {
  it('writes the eligible messages per conversation, newest conversation first', async () => {
    await src.putConversation(conv('u:bob', { last_ts: 50, pinned: true, ttl: 0 }))
    await src.putConversation(conv('g:team', { last_ts: 90, title: 'Team', ttl: 3600 }))
    await src.putConversation(conv('u:empty', { last_ts: 10 }))
    for (const m of [
      msg({ id: 'b2', ts: 30 }),
      msg({ id: 'b1', ts: 20, sender_user: ME, status: 'read', edited: true }),
      msg({ id: 'rc', ts: 25, recalled: true, body: { text: 'secret' } }),
      msg({ id: 'h', ts: 26, hist: 'carol' }),
      msg({ id: 'ttl', ts: 1, ttl: 30 }),
      msg({ id: 'exp', ts: 1, expires_at: 99 }),
      msg({ id: 'loc', ts: 1, local: true }),
      msg({ id: 'call', ts: 1, type: 'call_log' }),
      msg({ id: 'fail', ts: 1, sender_user: ME, status: 'failed' }),
      msg({ id: 'g1', conv_id: 'g:team', ts: 40, whisper: ['x'], reactions: { bob: { e: '👍', ts: 2 } } }),
    ]) {
      await src.putMessage(m)
    }
    await src.setKV(VERIFIED_KEYS_KV, { bob: { ed25519: 'K', how: 'qr', at: 5 } })
    const records = await all(
      writeArchive(src, {
        kind: 'migrate', user: ME, device: DEV, since: 0, created: 7,
        settings: { read_receipts: false, theme: 'dark', locale: undefined },
      }),
    )
    expect(records.map((r) => (r.t === 'msg' || r.t === 'conv' ? `${r.t}:${r.id as string}` : r.t))).toEqual([
      'meta', 'conv:g:team', 'msg:g1', 'conv:u:bob', 'msg:b1', 'msg:rc', 'msg:h', 'msg:b2', 'conv:u:empty',
      'contact', 'setting', 'setting', 'end',
    ])
    expect(records[0]).toEqual({ t: 'meta', v: 1, kind: 'migrate', user: ME, device: DEV, created: 7, since: 0, convs: 3, msgs: 5 })
    expect(records[1]).toMatchObject({ title: 'Team', ttl: 3600, ttl_ts: 0 })
    expect(records[3]).not.toHaveProperty('ttl')
    expect(records[2]).toMatchObject({ whisper: ['x'], reactions: { bob: { e: '👍', ts: 2 } } })
    expect(records[4]).toMatchObject({ status: 'read', edited_ts: 20 })
    expect(records[5]).toMatchObject({ recalled: true, body: {} })
    expect(records[6]).toMatchObject({ hist: 'carol' })
    expect(records.slice(-3)).toEqual([
      { t: 'setting', k: 'read_receipts', v: false },
      { t: 'setting', k: 'theme', v: 'dark' },
      { t: 'end', msgs: 5 },
    ])
  })

  it('for history leaves out older messages and conversations with nothing to send', async () => {
    await src.putConversation(conv('u:bob', { last_ts: 50 }))
    await src.putConversation(conv('u:old', { last_ts: 5 }))
    await src.putMessage(msg({ id: 'new', ts: 100 }))
    await src.putMessage(msg({ id: 'edge', ts: 50 }))
    await src.putMessage(msg({ id: 'old', conv_id: 'u:old', ts: 49 }))
    const records = await all(writeArchive(src, { kind: 'history', user: ME, device: DEV, since: 50, settings: { theme: 'dark' } }))
    expect(records.map((r) => r.t)).toEqual(['meta', 'conv', 'msg', 'msg', 'end'])
    expect(records[0]).toMatchObject({ kind: 'history', since: 50, convs: 1, msgs: 2 })
  })
})

describe('ArchiveImporter', () => {
  it('imports an archive once: a second import adds nothing and keeps local titles, pins and mutes', async () => {
    await src.putConversation(conv('g:team', { last_ts: 40, title: 'Team', pinned: true, muted: true }))
    await src.putMessage(msg({ id: 'g1', conv_id: 'g:team', ts: 40, hist: 'carol' }))
    await src.putMessage(msg({ id: 'mine', conv_id: 'g:team', ts: 30, sender_user: ME, status: 'received' }))
    await src.putMessage(msg({ id: 'rc', conv_id: 'g:team', ts: 35, recalled: true, body: { text: 'gone' } }))
    const records = await all(writeArchive(src, { kind: 'migrate', user: ME, device: DEV, since: 0 }))
    const first = importer()
    await first.apply(records)
    expect(first.finished).toBe(true)
    expect(first.progress).toEqual({ total: 3, done: 3, imported: 3 })
    const c = (await dst.conversations())[0]!
    expect(c).toMatchObject({ id: 'g:team', kind: 'group', title: 'Team', pinned: true, muted: true, unread: 0, last_msg_id: 'g1', last_ts: 40, last_preview: 'p:g1' })
    expect(await dst.getMessage('mine')).toMatchObject({ status: 'delivered', sender_user: ME })
    expect(await dst.getMessage('g1')).toMatchObject({ status: 'received', hist: 'carol' })
    expect(await dst.getMessage('rc')).toMatchObject({ recalled: true, body: {} })

    await dst.putConversation({ ...c, title: 'Renamed', pinned: false, muted: false })
    const again = importer()
    await again.apply(records)
    expect(again.progress.imported).toBe(0)
    expect((await dst.conversations())[0]).toMatchObject({ title: 'Renamed', pinned: false, muted: false })
    expect(await dst.allMessages()).toHaveLength(3)
  })

  it.each([
    ['a conv before meta', [{ t: 'conv', id: 'u:bob' }], 'bad_archive'],
    ['a second meta', [meta(), meta()], 'bad_archive'],
    ['a record after end', [meta(), end(), { t: 'contact' }], 'bad_archive'],
    ['another kind', [meta({ kind: 'history' })], 'bad_archive'],
    ['another user', [meta({ user: 'mallory' })], 'wrong_account'],
    ['another device', [meta({ device: 'dev-x' })], 'wrong_account'],
    ['another version', [meta({ v: 2 })], 'wrong_account'],
  ])('stops at %s', async (_name, records, code) => {
    await expect(importer().apply(records as TransferRecord[])).rejects.toMatchObject({ name: 'TransferError', code })
  })

  it('skips messages that fail their checks and keeps the valid ones', async () => {
    const ok = msg({ id: 'ok' })
    const bad: [string, Record<string, unknown>][] = [
      ['empty id', { id: '' }],
      ['long id', { id: 'x'.repeat(65) }],
      ['bad conv', { conv: 'x:bob' }],
      ['conv with dot', { conv: 'u:bo.b' }],
      ['number sender', { sender: 5 }],
      ['text ts', { ts: '5' }],
      ['call log', { type: 'call_log' }],
      ['array body', { body: [] }],
      ['status queued', { status: 'queued' }],
      ['text without text', { body: { caption: 'x' } }],
      ['broken attachment', { type: 'attachment', body: { file_id: 'a' } }],
      ['unknown sticker', { type: 'sticker', body: { pack: '../x', id: '1' } }],
    ]
    const records = [
      meta({ msgs: -4 }),
      { t: 'conv', id: 'u:bob' },
      rec(ok),
      ...bad.map(([name, over], i) => ({ ...rec(msg({ id: `bad${i}` })), ...over, name })),
      { t: 'mystery' },
      end(1),
    ]
    const imp = importer()
    await imp.apply(records)
    expect(imp.progress).toEqual({ total: 0, done: bad.length + 1, imported: 1 })
    expect((await dst.allMessages()).map((m) => m.id)).toEqual(['ok'])
  })

  it('keeps what arrived meanwhile: stored messages, unread counts and newer previews', async () => {
    await dst.putConversation(conv('u:bob', { last_ts: 500, last_msg_id: 'live', last_preview: 'live!', unread: 2 }))
    await dst.putMessage(msg({ id: 'same', ts: 100, body: { text: 'local copy' } }))
    const imp = importer()
    await imp.apply([meta(), { t: 'conv', id: 'u:bob', title: 'Bob', last_ts: 900 }])
    // a live message lands between two chunks
    await dst.putConversation(conv('u:bob', { last_ts: 600, last_msg_id: 'live2', last_preview: 'later', unread: 3 }))
    await imp.apply([
      { ...rec(msg({ id: 'same', ts: 100, body: { text: 'archived copy' } })) },
      rec(msg({ id: 'older', ts: 200 })),
      end(2),
    ])
    expect(imp.progress.imported).toBe(1)
    expect(await dst.getMessage('same')).toMatchObject({ body: { text: 'local copy' } })
    expect((await dst.conversations())[0]).toMatchObject({ title: 'u:bob', last_ts: 600, last_msg_id: 'live2', last_preview: 'later', unread: 3 })
  })

  it('adds verified keys only where none is stored, and keeps only valid settings for migrate', async () => {
    await dst.setKV(VERIFIED_KEYS_KV, { bob: { ed25519: 'LOCAL', how: 'manual', at: 1 } })
    const imp = importer()
    await imp.apply([
      meta(),
      { t: 'contact', user_id: 'bob', verified: { ed25519: 'REMOTE', how: 'qr', at: 2 } },
      { t: 'contact', user_id: 'carol', verified: { ed25519: 'C', how: 'qr', at: 3, extra: 1 } },
      { t: 'contact', user_id: 'dave', verified: { ed25519: 'D', how: 'guess', at: 3 } },
      { t: 'setting', k: 'theme', v: 'dark' },
      { t: 'setting', k: 'locale', v: 'xx' },
      { t: 'setting', k: 'read_receipts', v: 'yes' },
      { t: 'setting', k: 'share_tz', v: false },
      { t: 'setting', k: 'passcode', v: '1234' },
      end(),
    ])
    expect(await dst.getKV(VERIFIED_KEYS_KV)).toEqual({
      bob: { ed25519: 'LOCAL', how: 'manual', at: 1 },
      carol: { ed25519: 'C', how: 'qr', at: 3 },
    })
    expect(imp.settings).toEqual({ theme: 'dark', share_tz: false })

    const hist = new ArchiveImporter(dst, ME, DEV, { kind: 'history' })
    await hist.apply([meta({ kind: 'history' }), { t: 'setting', k: 'theme', v: 'light' }, end()])
    expect(hist.settings).toEqual({})
  })

  it('writes the messages through the serial queue', async () => {
    const order: string[] = []
    const imp = new ArchiveImporter(dst, ME, DEV, {
      kind: 'migrate',
      serial: async (work) => {
        order.push('in')
        const out = await work()
        order.push('out')
        return out
      },
    })
    await imp.apply([meta(), rec(msg({ id: 'a' })), end(1)])
    expect(order.length).toBeGreaterThanOrEqual(4)
    expect(order.join()).toMatch(/^(in,out,?)+$/)
  })
})
