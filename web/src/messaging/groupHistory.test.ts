// @vitest-environment node
import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { LocalDb, type MessageRecord } from '../security/localDb'
import {
  buildHistoryFile,
  HISTORY_FILE_MAX,
  HISTORY_SEEN_KV,
  type HistoryDeps,
  type HistoryGroup,
  type HistoryNotice,
  onMembersAdded,
  parseHistoryNotice,
  readHistoryFile,
  receiveHistory,
} from './groupHistory'

const NOW = 1_800_000_000_000
const G = 'team'
let n = 0
let db: LocalDb

beforeEach(async () => {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  db = await LocalDb.open(k, `history-test-${n++}`)
})
afterEach(() => db.close())

const msg = (i: number, over: Partial<MessageRecord> = {}): MessageRecord => ({
  id: `m${i}`,
  conv_id: 'g:' + G,
  sender_user: 'bob',
  sender_device: 'bd',
  type: 'text',
  body: { text: `hello ${i}` },
  ts: NOW - 100_000 + i,
  status: 'received',
  ...over,
})

const FILE = { file_id: 'file-1', key: 'k', iv: 'i', sha256: 's', size: 10 }

interface Fake {
  deps: HistoryDeps
  uploads: Uint8Array[]
  sent: { to: string[]; notice: HistoryNotice }[]
  grants: Map<string, string[]>
  group: HistoryGroup
  file: Uint8Array
  reloads: number
}

function fake(me: string): Fake {
  const f: Fake = {
    uploads: [],
    sent: [],
    grants: new Map(),
    group: { history_n: 10, joinedAt: NOW - 60_000, members: ['ann', 'bob', 'cyd', 'dan', 'eve', 'fay'] },
    file: new Uint8Array(),
    reloads: 0,
    deps: null as never,
  }
  f.deps = {
    me: () => me,
    deviceId: () => `${me}-dev`,
    db: () => db,
    engineReady: () => true,
    group: async () => f.group,
    takeGrants: (groupId, ids) => {
      const held = f.grants.get(groupId) ?? []
      f.grants.set(groupId, held.filter((u) => !ids.includes(u)))
      return ids.filter((u) => held.includes(u))
    },
    upload: async (bytes) => {
      f.uploads.push(bytes)
      return { ...FILE, size: bytes.length }
    },
    download: async () => f.file,
    send: async (_g, to, notice) => {
      f.sent.push({ to, notice })
    },
    serial: (job) => job(),
    seenKey: (m) => `seen:${m.id}`,
    reloadChat: async () => {
      f.reloads++
    },
    now: () => NOW,
  }
  return f
}

const added = (over: Record<string, unknown> = {}) => ({ kind: 'group_members_added', group_id: G, history_n: 25, user_ids: ['cyd'], by: 'ann', ...over })
const records = (bytes: Uint8Array) => (JSON.parse(new TextDecoder().decode(bytes)) as { r: Record<string, unknown>[] }).r

describe('sharing', () => {
  it('only the device holding the grant shares, with the smaller of the two settings', async () => {
    const f = fake('ann')
    for (let i = 0; i < 30; i++) await db.putMessage(msg(i))
    expect(await onMembersAdded(f.deps, added())).toBe(0)
    f.grants.set(G, ['cyd'])
    expect(await onMembersAdded(f.deps, added({ by: 'bob' }))).toBe(0)
    expect(await onMembersAdded(f.deps, added({ user_ids: ['ann'] }))).toBe(0)
    expect(await onMembersAdded(f.deps, added())).toBe(10)
    expect(f.sent).toHaveLength(1)
    expect(f.sent[0]!.to).toEqual(['cyd'])
    expect(f.sent[0]!.notice).toEqual({ group_id: G, file: { ...FILE, size: f.uploads[0]!.length }, n: 10 })
    const r = records(f.uploads[0]!)
    expect(r[0]).toEqual({ t: 'meta', v: 1, kind: 'group_history', group: G, user: 'ann', device: 'ann-dev', created: NOW, msgs: 10 })
    expect(r.slice(1, -1).map((x) => x.id)).toEqual([...Array(10).keys()].map((i) => `m${i + 20}`))
    expect(r.at(-1)).toEqual({ t: 'end', msgs: 10 })
    // the grant is used once
    expect(await onMembersAdded(f.deps, added())).toBe(0)
  })

  it('leaves out recalled, timed, whispered, local and shared-history messages', async () => {
    const f = fake('ann')
    f.grants.set(G, ['cyd'])
    f.group.history_n = 100
    for (let i = 0; i < 3; i++) await db.putMessage(msg(i, { edited: true, fwd: true }))
    for (let i = 3; i < 43; i++) {
      const kinds = [{ recalled: true }, { ttl: 30 }, { whisper: ['x'] }, { local: true }, { hist: 'zed' }, { type: 'call_log' }, { status: 'failed' }, { type: 'poll' }]
      await db.putMessage(msg(i, kinds[i % kinds.length]))
    }
    expect(await onMembersAdded(f.deps, added({ history_n: 100 }))).toBe(3)
    const r = records(f.uploads[0]!)
    expect(r[1]).toMatchObject({ id: 'm0', status: 'received', fwd: true, edited_ts: msg(0).ts, conv: 'g:' + G })
  })

  it('drops the oldest messages until the file fits the limit', () => {
    const big = 'x'.repeat(1_000_000)
    const messages = [0, 1, 2, 3, 4].map((i) => msg(i, { body: { text: big } }))
    const file = buildHistoryFile({ groupId: G, user: 'ann', device: 'd', created: 1, messages })
    expect(file.count).toBe(4)
    expect(file.bytes.length).toBeLessThanOrEqual(HISTORY_FILE_MAX)
    const r = records(file.bytes)
    expect(r.slice(1, -1).map((x) => x.id)).toEqual(['m1', 'm2', 'm3', 'm4'])
    expect(r.at(-1)).toEqual({ t: 'end', msgs: 4 })
  })
})

function fileOf(msgs: Record<string, unknown>[], meta: Record<string, unknown> = {}, endMsgs = msgs.length): Uint8Array {
  const r = [{ t: 'meta', v: 1, kind: 'group_history', group: G, user: 'ann', device: 'ad', created: 1, msgs: msgs.length, ...meta }, ...msgs, { t: 'end', msgs: endMsgs }]
  return new TextEncoder().encode(JSON.stringify({ r }))
}
const rec = (i: number, over: Record<string, unknown> = {}) => ({
  t: 'msg', id: `h${i}`, conv: 'g:' + G, sender: 'bob', sender_device: 'bd', type: 'text', body: { text: `old ${i}` }, ts: NOW - 500_000 + i, status: 'received', ...over,
})
const ctx = { groupId: G, sharer: 'ann', me: 'cyd', joinedAt: NOW - 60_000 }

describe('reading a history file', () => {
  it('keeps only valid messages from others sent before the join', () => {
    const out = readHistoryFile(
      fileOf([
        rec(1, { fwd: true, edited_ts: 5, status: 'read', body: { text: 'hi', reply_to: { id: 'h0' } } }),
        rec(2, { sender: 'cyd' }),
        rec(3, { ts: NOW - 60_000 }),
        rec(4, { conv: 'g:other' }),
        rec(5, { type: 'poll' }),
        rec(6, { body: [] }),
        rec(7, { ts: 0 }),
        rec(8, { sender_device: 3 }),
        { t: 'note' },
      ]),
      ctx,
    )
    expect(out).toEqual([
      { id: 'h1', conv_id: 'g:' + G, sender_user: 'bob', sender_device: 'bd', type: 'text', body: { text: 'hi', reply_to: { id: 'h0' } }, ts: NOW - 499_999, status: 'received', hist: 'ann', reply_to: 'h0', fwd: true, edited: true, edited_ts: 5 },
    ])
  })

  it.each([
    ['101 messages', fileOf(Array.from({ length: 101 }, (_, i) => rec(i)))],
    ['a wrong end count', fileOf([rec(1)], {}, 2)],
    ['another group', fileOf([rec(1)], { group: 'other' })],
    ['another sharer', fileOf([rec(1)], { user: 'bob' })],
    ['another kind', fileOf([rec(1)], { kind: 'history' })],
    ['not JSON', new TextEncoder().encode('{"r":[')],
    ['no records', new TextEncoder().encode('{"r":[]}')],
    ['too large', new Uint8Array(HISTORY_FILE_MAX + 1)],
  ])('refuses a file with %s whole', (_name, bytes) => {
    expect(readHistoryFile(bytes, ctx)).toEqual([])
  })

  it('reads a notice, capping n at 100', () => {
    const notice = { group_id: G, file: { ...FILE, extra: 1 }, n: 250 }
    expect(parseHistoryNotice(notice, G)).toEqual({ group_id: G, file: FILE, n: 100 })
    expect(parseHistoryNotice({ ...notice, n: 2.5 }, G)?.n).toBe(0)
    for (const bad of [
      { ...notice, group_id: 'other' },
      { ...notice, file: { ...FILE, file_id: 'a/b' } },
      { ...notice, file: { ...FILE, size: 0 } },
      { ...notice, file: { ...FILE, size: HISTORY_FILE_MAX + 1 } },
      { ...notice, file: { ...FILE, key: 1 } },
    ]) {
      expect(parseHistoryNotice(bad, G)).toBeNull()
    }
  })
})

describe('receiving', () => {
  const notice = { group_id: G, file: FILE, n: 2 }

  it('stores new messages as shared history, marks them seen and keeps what is already there', async () => {
    const f = fake('cyd')
    await db.putMessage(msg(0, { id: 'h1', body: { text: 'mine already' } }))
    f.file = fileOf([rec(1), rec(2)])
    expect(await receiveHistory(f.deps, G, 'ann', notice, NOW)).toBe(1)
    expect(await db.getMessage('h1')).toMatchObject({ body: { text: 'mine already' } })
    expect(await db.getMessage('h2')).toMatchObject({ hist: 'ann', status: 'received' })
    expect(await db.hasSeen('seen:h2')).toBe(true)
    expect(f.reloads).toBe(1)
    expect(await db.getKV(HISTORY_SEEN_KV)).toEqual({ [G]: ['ann'] })
  })

  it('takes one history per sharer, at most three per group, counting refused files', async () => {
    const f = fake('cyd')
    f.file = new TextEncoder().encode('not json')
    expect(await receiveHistory(f.deps, G, 'ann', notice, NOW)).toBe(0)
    f.file = fileOf([rec(1)], { user: 'bob' })
    expect(await receiveHistory(f.deps, G, 'ann', notice, NOW)).toBe(0)
    expect(await receiveHistory(f.deps, G, 'bob', notice, NOW)).toBe(1)
    f.file = fileOf([rec(2)], { user: 'dan' })
    expect(await receiveHistory(f.deps, G, 'dan', notice, NOW)).toBe(1)
    f.file = fileOf([rec(3)], { user: 'eve' })
    expect(await receiveHistory(f.deps, G, 'eve', notice, NOW)).toBe(0)
    expect(await db.getKV(HISTORY_SEEN_KV)).toEqual({ [G]: ['ann', 'bob', 'dan'] })
  })

  it.each([
    ['history off', (f: Fake) => void (f.group.history_n = 0)],
    ['a sharer outside the group', (f: Fake) => void (f.group.members = ['cyd'])],
    ['a join more than a day ago', (f: Fake) => void (f.group.joinedAt = NOW - 86_400_001)],
    ['an unknown join time', (f: Fake) => void (f.group.joinedAt = NaN)],
  ])('ignores a notice with %s', async (_name, change) => {
    const f = fake('cyd')
    change(f)
    f.file = fileOf([rec(1)])
    expect(await receiveHistory(f.deps, G, 'ann', notice, NOW)).toBe(0)
    expect(await db.getKV(HISTORY_SEEN_KV)).toBeUndefined()
  })
})
