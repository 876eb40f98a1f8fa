import 'fake-indexeddb/auto'

import fc from 'fast-check'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { SessionMessenger } from '../net/sessionParts'
import { LocalDb } from '../security/localDb'
import { setStoreClient } from '../messaging/storeClient'
import { fakeStoreClient } from '../messaging/testing/fakeStoreClient'
import {
  chunkDelta,
  CHUNK_BUDGET,
  emptyState,
  localTs,
  mergeDelta,
  newFolderId,
  normaliseTags,
  readFolder,
  readNote,
  type ListsDelta,
} from './listsModel'
import { LISTS_KV, LISTS_PENDING_KV, useListsStore } from './listsStore'

const U1 = '11111111-1111-1111-1111-111111111111'
const U2 = '22222222-2222-2222-2222-222222222222'
const C1 = 'u:' + U1
const C2 = 'g:' + U2

const folder = (id: string, ts: number, name: string, more: Record<string, unknown> = {}) => ({
  id, ts, name, order: 0, include: [], exclude: [], chats: [], excluded: [], ...more,
})

describe('lists entries', () => {
  it.each([
    ['a plain folder', folder('f1', 5.9, '  Work  '), { name: 'Work', ts: 5 }],
    ['rules cleaned', folder('f1', 1, 'W', { include: ['groups', 'groups', 'nope'], exclude: ['read', 'x'] }), { include: ['groups'], exclude: ['read'] }],
    ['bad chat ids dropped', folder('f1', 1, 'W', { chats: [C1, 'u:BOB', C1, 'x'] }), { chats: [C1] }],
    ['order not finite', folder('f1', 1, 'W', { order: Infinity }), { order: 0 }],
    ['a tombstone', { id: 'f1', ts: 3, deleted: true, name: 7 }, { deleted: true, name: '', chats: [] }],
    ['32 code points of emoji', folder('f1', 1, '😀'.repeat(32)), { name: '😀'.repeat(32) }],
  ])('a folder: %s', (_name, input, want) => {
    expect(readFolder(input)).toMatchObject(want)
  })

  it.each([
    ['no id', { ts: 1, name: 'W' }],
    ['a bad id', folder('f 1', 1, 'W')],
    ['a long id', folder('x'.repeat(33), 1, 'W')],
    ['a negative ts', folder('f1', -1, 'W')],
    ['a text ts', folder('f1', '1' as never, 'W')],
    ['a blank name', folder('f1', 1, '   ')],
    ['a long name', folder('f1', 1, 'x'.repeat(33))],
    ['201 chats', folder('f1', 1, 'W', { chats: Array.from({ length: 201 }, () => C1) })],
    ['rules not an array', folder('f1', 1, 'W', { include: 'groups' })],
    ['not an object', 'folder'],
  ])('a folder is skipped with %s', (_name, input) => {
    expect(readFolder(input)).toBeNull()
  })

  it('reads notes and normalises their tags', () => {
    expect(readNote({ user: U1, ts: 1, note: ' Boss ', tags: [' Work ', 'work', 'a  b', '', 3], memo: 'm' })).toEqual({
      user: U1, ts: 1, note: 'Boss', tags: ['Work', 'a b'], memo: 'm',
    })
    expect(readNote({ user: 'A' + U1.slice(1), ts: 1 })).toBeNull()
    expect(readNote({ user: U1, ts: 1, note: 'x'.repeat(65) })).toBeNull()
    expect(readNote({ user: U1, ts: 1, tags: Array(11).fill('t') })).toBeNull()
    expect(normaliseTags(Array.from({ length: 12 }, (_, i) => 't' + i))).toHaveLength(10)
    expect(normaliseTags(['x'.repeat(30)])).toEqual(['x'.repeat(24)])
  })

  it('makes new folder ids of 10 Base64url characters', () => {
    const ids = new Set(Array.from({ length: 50 }, newFolderId))
    expect(ids.size).toBe(50)
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{10}$/)
  })
})

describe('merging', () => {
  it('keeps the later ts, the stored entry on equal ts, and a tombstone against an older rename', () => {
    const s = emptyState()
    expect(mergeDelta(s, { folders: [folder('f1', 10, 'A')], mutes: [{ conv: C1, mode: 'all', ts: 4 }] })).toBe(true)
    expect(mergeDelta(s, { folders: [folder('f1', 10, 'B')] })).toBe(false)
    expect(s.folders.f1!.name).toBe('A')
    expect(mergeDelta(s, { folders: [{ id: 'f1', ts: 20, deleted: true }] })).toBe(true)
    expect(mergeDelta(s, { folders: [folder('f1', 15, 'late rename')] })).toBe(false)
    expect(s.folders.f1!.deleted).toBe(true)
    expect(mergeDelta(s, { mutes: [{ conv: C1, mode: 'loud', ts: 9 }, { conv: C1, mode: 'off', ts: 9 }] })).toBe(true)
    expect(s.mutes[C1]!.mode).toBe('off')
  })

  it.each([null, 'x', 5, [], { folders: 'nope' }])('a delta %j changes nothing', (delta) => {
    const s = emptyState()
    expect(mergeDelta(s, delta)).toBe(false)
    expect(s).toEqual(emptyState())
  })

  it('reads at most 5,000 entries per list', () => {
    const mutes = Array.from({ length: 5_001 }, (_, i) => ({ conv: 'u:' + String(i).padStart(36, '0'), mode: 'all', ts: 1 }))
    const s = emptyState()
    mergeDelta(s, { mutes })
    expect(Object.keys(s.mutes)).toHaveLength(5_000)
  })

  it('gives one state for deltas with distinct ts in any order, and merging again changes nothing', () => {
    const ids = ['f1', 'f2', 'f3']
    const entry = fc.record({
      id: fc.constantFrom(...ids),
      name: fc.constantFrom('A', 'B', 'C'),
      deleted: fc.boolean(),
    })
    fc.assert(
      fc.property(fc.array(entry, { minLength: 1, maxLength: 12 }), fc.integer({ min: 0, max: 1_000 }), (list, seed) => {
        const deltas: ListsDelta[] = list.map((e, ts) => ({
          folders: [e.deleted ? { id: e.id, ts, deleted: true } : folder(e.id, ts, e.name)] as never,
        }))
        const shuffled = [...deltas].sort((a, b) => ((a.folders![0]!.ts * 7919 + seed) % 101) - ((b.folders![0]!.ts * 7919 + seed) % 101))
        const one = emptyState()
        const two = emptyState()
        for (const d of deltas) mergeDelta(one, d)
        for (const d of shuffled) mergeDelta(two, d)
        expect(two).toEqual(one)
        for (const d of shuffled) expect(mergeDelta(two, d)).toBe(false)
      }),
    )
  })
})

describe('chunks', () => {
  it('splits 500 notes under the budget in folders, notes, mutes order', () => {
    const contacts = Array.from({ length: 500 }, (_, i) => ({
      user: String(i).padStart(36, '0'), ts: 1, note: 'n' + i, tags: ['t'], memo: 'm'.repeat(200),
    }))
    const delta = { mutes: [{ conv: C1, mode: 'all' as const, ts: 1 }], contacts, folders: [folder('f1', 1, 'W') as never] }
    const chunks = chunkDelta(delta)
    expect(chunks.length).toBeGreaterThan(1)
    for (const c of chunks) expect(JSON.stringify(c).length).toBeLessThanOrEqual(CHUNK_BUDGET)
    expect(Object.keys(chunks[0]!)).toEqual(['folders', 'contacts'])
    expect(Object.keys(chunks.at(-1)!)).toContain('mutes')
    expect(chunks.flatMap((c) => c.contacts ?? [])).toEqual(contacts)
  })

  it('sends an entry over the budget alone', () => {
    const big = { user: U1, ts: 1, note: '', tags: [], memo: 'x'.repeat(500) }
    const small = { user: U2, ts: 1, note: '', tags: [], memo: '' }
    const chunks = chunkDelta({ contacts: [small, big, small] }, 300)
    expect(chunks.map((c) => c.contacts!.length)).toEqual([1, 1, 1])
    expect(chunkDelta({})).toEqual([])
  })
})

describe('local time stamps', () => {
  it.each([
    [1_000, undefined, 1_000],
    [1_000, { ts: 400 }, 1_000],
    [1_000, { ts: 5_000 }, 5_001],
  ])('now %i after %j gives %i', (now, stored, want) => {
    expect(localTs(now, stored)).toBe(want)
  })
})

// ---- the store ----

let dbCount = 0

function messenger() {
  const sent: ListsDelta[] = []
  // calls: sends begun, counted before any hold
  const gate = { fail: false, hold: null as Promise<void> | null, calls: 0 }
  const m = {
    syncLists: async (d: Record<string, unknown>) => {
      gate.calls++
      if (gate.hold) await gate.hold
      if (gate.fail) throw new Error('offline')
      sent.push(structuredClone(d) as ListsDelta)
      return []
    },
  }
  return { m: m as unknown as SessionMessenger, sent, gate }
}

async function setup() {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'lists-test-' + ++dbCount)
  const server: { conv: string; muted: boolean }[] = []
  const eng = messenger()
  const client = fakeStoreClient({ db, messenger: eng.m })
  ;(client.api as Record<string, unknown>).setMute = async (conv: string, muted: boolean) => void server.push({ conv, muted })
  setStoreClient(client)
  const lists = useListsStore()
  await lists.init()
  return { db, client, lists, ...eng, server }
}

describe('lists store', () => {
  beforeEach(() => setActivePinia(createPinia()))
  afterEach(() => setStoreClient(null))

  it('validates stored values one by one at init', async () => {
    const { db, lists } = await setup()
    await db.setKV(LISTS_KV, {
      folders: { f1: folder('f1', 1, 'Work'), bad: { id: 'bad', ts: 'x' } },
      contacts: { [U1]: { user: U1, ts: 1, note: 'Boss', tags: ['A', 'a'] } },
      mutes: 'junk',
    })
    await db.setKV(LISTS_PENDING_KV, 7)
    await lists.init()
    expect(Object.keys(lists.state.folders)).toEqual(['f1'])
    expect(lists.meta(U1)!.tags).toEqual(['A'])
    expect(lists.allTags).toEqual(['A'])
  })

  it('sends a change, stores it, and keeps failed sends pending across a reload', async () => {
    const { db, lists, sent, gate, client } = await setup()
    await lists.setMeta(U1, { note: ' Ann ', tags: ['x'] })
    expect(sent).toHaveLength(1)
    expect(sent[0]!.contacts![0]).toMatchObject({ user: U1, note: 'Ann', tags: ['x'] })
    expect(await db.getKV(LISTS_PENDING_KV)).toEqual({})
    gate.fail = true
    await lists.setMeta(U1, { memo: 'memo' })
    expect(((await db.getKV(LISTS_PENDING_KV)) as ListsDelta).contacts![0]).toMatchObject({ note: 'Ann', memo: 'memo' })
    setActivePinia(createPinia())
    const again = useListsStore()
    await again.init()
    expect(again.meta(U1)!.memo).toBe('memo')
    gate.fail = false
    client.socket.connected = false
    client.fire('connected')
    await again.sendPending()
    expect(sent).toHaveLength(1)
    client.socket.connected = true
    client.fire('connected')
    await again.sendPending()
    expect(sent.at(-1)!.contacts![0]).toMatchObject({ memo: 'memo' })
  })

  it('sends one delta at a time and keeps a change made during a send', async () => {
    const { db, lists, sent, gate } = await setup()
    let open = () => {}
    gate.hold = new Promise((r) => (open = r))
    const first = lists.setMute(C1, 'all')
    await vi.waitFor(() => expect(gate.calls).toBe(1))
    const second = lists.setMute(C2, 'mentions')
    await vi.waitFor(async () => expect(((await db.getKV(LISTS_PENDING_KV)) as ListsDelta).mutes?.map((m) => m.conv)).toEqual([C2]))
    expect(gate.calls).toBe(1)
    // the first send is done; the second change goes next, and stays stored as pending until it is sent
    gate.hold = new Promise(() => {})
    open()
    await vi.waitFor(() => expect(gate.calls).toBe(2))
    expect(sent.map((d) => d.mutes!.map((m) => m.conv))).toEqual([[C1]])
    expect(((await db.getKV(LISTS_PENDING_KV)) as ListsDelta).mutes!.map((m) => m.conv)).toEqual([C2])
    void first
    void second
  })

  it('sets a mute, tells the server whether it is muted, and mirrors the mode', async () => {
    const { lists, server, sent } = await setup()
    await lists.setMute(C1, 'mentions')
    await lists.setMute(C1, 'off')
    expect(server).toEqual([{ conv: C1, muted: true }, { conv: C1, muted: false }])
    expect(lists.muteModeOf(C1)).toBe('off')
    expect(sent.map((d) => d.mutes![0]!.mode)).toEqual(['mentions', 'off'])
  })

  it('gives a local change a ts after the stored one when the clock is behind', async () => {
    const { lists, client } = await setup()
    client.fire('lists', { folders: [folder('f1', Date.now() + 600_000, 'Far')] })
    const f = await lists.saveFolder({ id: 'f1', name: 'Mine' })
    expect(f.ts).toBe(lists.state.folders.f1!.ts)
    expect(lists.state.folders.f1!.name).toBe('Mine')
    client.fire('lists', { folders: [folder('f1', f.ts - 1, 'Older')] })
    expect(lists.state.folders.f1!.name).toBe('Mine')
  })

  it('empties the active folder when it is deleted here or by a merge', async () => {
    const { lists, client } = await setup()
    const a = await lists.saveFolder({ name: 'A' })
    const b = await lists.saveFolder({ name: 'B' })
    lists.activeFolder = a.id
    await lists.deleteFolder(a.id)
    expect(lists.activeFolder).toBe('')
    lists.activeFolder = b.id
    client.fire('lists', { folders: [{ id: b.id, ts: b.ts + 1, deleted: true }] })
    expect([lists.activeFolder, lists.folderList.length]).toEqual(['', 0])
  })

  it('saves folders with trimmed names, next order, clean lists, and refuses a blank name', async () => {
    const { lists } = await setup()
    const a = await lists.saveFolder({ name: '  ' + 'n'.repeat(40), include: ['groups', 'groups'] })
    expect([a.name.length, a.order, a.include, a.id.length]).toEqual([32, 0, ['groups'], 10])
    const chats = Array.from({ length: 250 }, (_, i) => 'u:' + String(i).padStart(36, '0'))
    const b = await lists.saveFolder({ name: 'B', chats: [...chats, chats[0]!] })
    expect([b.order, b.chats.length]).toEqual([1, 200])
    await expect(lists.saveFolder({ name: '   ' })).rejects.toThrow()
  })

  it('moves folders, also two with equal orders, and nothing past the ends', async () => {
    const { lists } = await setup()
    const a = await lists.saveFolder({ name: 'A', order: 3 })
    await lists.saveFolder({ name: 'B', order: 3 })
    await lists.saveFolder({ name: 'C', order: 7 })
    const names = () => lists.folderList.map((f) => f.name).join('')
    expect(names()).toBe('ABC')
    await lists.moveFolder(a.id, 1)
    expect(names()).toBe('BAC')
    await lists.moveFolder(a.id, 1)
    expect(names()).toBe('BCA')
    await lists.moveFolder(a.id, 1)
    expect(names()).toBe('BCA')
    await lists.moveFolder(lists.folderList[0]!.id, -1)
    expect(names()).toBe('BCA')
  })

  it('toggles a chat between chats and excluded, and stops at 200', async () => {
    const { lists } = await setup()
    const chats = Array.from({ length: 200 }, (_, i) => 'u:' + String(i).padStart(36, '0'))
    const f = await lists.saveFolder({ name: 'F', chats: [C1] })
    expect(await lists.toggleChatInFolder(f.id, C1)).toBe(true)
    expect([lists.state.folders[f.id]!.chats, lists.state.folders[f.id]!.excluded]).toEqual([[], [C1]])
    expect(await lists.toggleChatInFolder(f.id, C1)).toBe(true)
    expect([lists.state.folders[f.id]!.chats, lists.state.folders[f.id]!.excluded]).toEqual([[C1], []])
    const full = await lists.saveFolder({ name: 'Full', chats })
    expect(await lists.toggleChatInFolder(full.id, C1)).toBe(false)
    expect(await lists.toggleChatInFolder('missing', C1)).toBe(false)
  })

  it('drops a note only when one exists, and keeps other fields on a partial change', async () => {
    const { lists, sent } = await setup()
    await lists.dropMeta(U1)
    expect(sent).toHaveLength(0)
    await lists.setMeta(U1, { note: 'Ann', tags: ['Work', ' work '] })
    await lists.setMeta(U1, { memo: 'likes tea' })
    expect(lists.meta(U1)).toMatchObject({ note: 'Ann', tags: ['Work'], memo: 'likes tea' })
    await lists.dropMeta(U1)
    expect([lists.meta(U1), lists.state.contacts[U1]!.deleted, lists.allTags]).toEqual([undefined, true, []])
  })

  it('sends a snapshot when my own devices change, not another account\'s', async () => {
    const { lists, client, sent } = await setup()
    await lists.saveFolder({ name: 'A' })
    await lists.setMute(C1, 'all')
    sent.length = 0
    client.fire('event', { kind: 'devices_changed', user_id: 'someone' } as never)
    client.fire('event', { kind: 'devices_changed', user_id: 'me' } as never)
    await new Promise((r) => setTimeout(r, 10))
    expect(sent).toHaveLength(1)
    expect(Object.keys(sent[0]!)).toEqual(['folders', 'mutes'])
  })

  it('subscribes once per page and clears everything', async () => {
    const { lists, client, sent } = await setup()
    await lists.init()
    await lists.init()
    await lists.saveFolder({ name: 'A' })
    sent.length = 0
    client.fire('event', { kind: 'devices_changed', user_id: 'me' } as never)
    await new Promise((r) => setTimeout(r, 10))
    expect(sent).toHaveLength(1)
    client.fire('lists', { mutes: [{ conv: C1, mode: 'all', ts: 1 }] })
    expect(lists.muteModeOf(C1)).toBe('all')
    lists.activeFolder = lists.folderList[0]!.id
    lists.clear()
    expect([lists.folderList, lists.mutes, lists.activeFolder, lists.state]).toEqual([[], {}, '', emptyState()])
    await lists.setMute(C1, 'all')
    client.fire('authLost', 'revoked')
    expect(lists.state).toEqual(emptyState())
  })
})
