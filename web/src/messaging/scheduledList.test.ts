import 'fake-indexeddb/auto'

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { ApiError } from '../net/apiError'
import type { SessionMessenger } from '../net/sessionParts'
import { LocalDb } from '../security/localDb'
import { useChatStore } from './chatStore'
import { useExtrasStore } from './extrasStore'
import type { ScheduledCopy, ScheduledCreate } from './messageEngine'
import { readScheduled, reconcileScheduled, SCHEDULED_KV, type ScheduledItem } from './scheduledList'
import { setStoreClient } from './storeClient'
import { fakeStoreClient } from './testing/fakeStoreClient'

const NOW = 1_800_000_000_000
const item = (id: string, send_at: number, over: Partial<ScheduledItem> = {}): ScheduledItem => ({
  id,
  msg_id: 'M' + id,
  conv: 'u:bob',
  type: 'text',
  body: { text: id },
  send_at,
  status: 'pending',
  ...over,
})

describe('reconcile', () => {
  const iso = new Date(NOW + 7_200_000).toISOString()
  it.each<[string, ScheduledItem, unknown[], 'kept' | 'sent' | 'dropped', Partial<ScheduledItem>?]>([
    ['gone from the server after its time: sent', item('a', NOW - 1), [], 'sent'],
    ['gone at exactly its time: sent', item('a', NOW), [], 'sent'],
    ['gone before its time and pending: kept', item('a', NOW + 60_000), [], 'kept', { status: 'pending' }],
    ['gone and failed: dropped', item('a', NOW + 60_000, { status: 'failed', reason: 'muted' }), [], 'dropped'],
    ['listed: the server time in ms', item('a', NOW + 1), [{ id: 'a', send_at: NOW + 5_000, status: 'pending' }], 'kept', { send_at: NOW + 5_000 }],
    ['listed: an ISO time', item('a', NOW + 1), [{ id: 'a', send_at: iso, status: 'pending' }], 'kept', { send_at: NOW + 7_200_000 }],
    ['listed: an unparsable time keeps mine', item('a', NOW + 1), [{ id: 'a', send_at: 'soon', status: 'pending' }], 'kept', { send_at: NOW + 1 }],
    ['listed as failed with its reason', item('a', NOW + 1), [{ id: 'a', send_at: NOW + 1, status: 'failed', reason: 'forbidden' }], 'kept', { status: 'failed', reason: 'forbidden' }],
    ['listed pending again: no reason left', item('a', NOW + 1, { status: 'failed', reason: 'x' }), [{ id: 'a', send_at: NOW + 1, status: 'pending', reason: '' }], 'kept', { status: 'pending', reason: undefined }],
    ['listed with a numeric id', item('7', NOW + 1), [{ id: 7, send_at: NOW + 1, status: 'pending' }], 'kept'],
  ])('%s', (_name, local, server, want, fields) => {
    const r = reconcileScheduled([local], server, NOW)
    expect(r.sent.map((s) => s.id)).toEqual(want === 'sent' ? [local.id] : [])
    expect(r.kept.map((s) => s.id)).toEqual(want === 'kept' ? [local.id] : [])
    if (!fields) return
    const expected: Record<string, unknown> = { ...local, ...fields }
    for (const k of Object.keys(expected)) if (expected[k] === undefined) delete expected[k]
    expect(r.kept[0]).toStrictEqual(expected)
  })

  it('reads a stored list, leaving out what does not fit', () => {
    const good = item('a', NOW)
    expect(readScheduled([good, { ...good, id: '' }, { ...good, body: 'x' }, { ...good, send_at: 'x' }, null, 3])).toEqual([good])
    expect(readScheduled('junk')).toEqual([])
  })
})

describe('scheduled messages in the extras store', () => {
  let db: LocalDb
  let client: ReturnType<typeof fakeStoreClient>
  let server: { list: unknown[]; deleted: string[]; patched: [string, number][]; created: ScheduledCreate[]; deleteError: unknown; listFails: boolean }
  let written: [ScheduledCopy, number][]
  let n = 0

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW })
    setActivePinia(createPinia())
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
    db = await LocalDb.open(key, 'scheduled-' + ++n)
    server = { list: [], deleted: [], patched: [], created: [], deleteError: null, listFails: false }
    written = []
    client = fakeStoreClient({ db })
    Object.assign(client.api, {
      scheduleCreate: async (r: ScheduledCreate) => {
        server.created.push(r)
        return { id: 'S' + server.created.length }
      },
      scheduledList: async () => {
        if (server.listFails) throw new ApiError(0, 'network', 'down')
        return server.list
      },
      scheduleUpdate: async (id: string, at: number) => void server.patched.push([id, at]),
      scheduleCancel: async (id: string) => {
        if (server.deleteError) throw server.deleteError
        server.deleted.push(id)
      },
    })
    client.messenger = {
      handleFrame: () => {},
      onConnected: async () => {},
      flushOutbox: async () => {},
      syncPrefs: async () => {},
      scheduleMessage: async (conv: string, _type: string, _body: unknown, at: number, create: (r: ScheduledCreate) => Promise<unknown>) => {
        const answer = (await create({ msg_id: 'MSG' + at, conv, ciphertext: '{}', to: ['b1'], send_at: at })) as { id: string }
        return { id: answer.id, msg_id: 'MSG' + at }
      },
      scheduledDelivered: async (copy: ScheduledCopy, time: number) => {
        // as the database would: a reactive proxy cannot be stored
        written.push([structuredClone(copy), time])
        return undefined
      },
    } as unknown as SessionMessenger
    setStoreClient(client)
  })
  afterEach(() => {
    vi.useRealTimers()
    setStoreClient(null)
    db.db.close()
  })

  it.each([
    ['one minute ago', NOW - 60_000],
    ['exactly now', NOW],
    ['366 days ahead', NOW + 366 * 86_400_000],
    ['not a time', NaN],
  ])('refuses a send time %s with bad_send_at and creates nothing', async (_name, at) => {
    const extras = useExtrasStore()
    await expect(extras.schedule('u:bob', 'text', { text: 'x' }, at)).rejects.toMatchObject({ code: 'bad_send_at' })
    expect(server.created).toEqual([])
  })

  it('refuses without a running engine, and in whisper mode', async () => {
    const extras = useExtrasStore()
    const messenger = client.messenger
    client.messenger = null
    await expect(extras.schedule('u:bob', 'text', { text: 'x' }, NOW + 60_000)).rejects.toMatchObject({ code: 'offline' })
    client.messenger = messenger
    const chat = useChatStore()
    vi.spyOn(chat, 'assertNoWhisper').mockImplementation(() => {
      throw Object.assign(new Error('whisper'), { code: 'whisper_unsupported' })
    })
    await expect(extras.schedule('g:team', 'text', { text: 'x' }, NOW + 60_000)).rejects.toMatchObject({ code: 'whisper_unsupported' })
    expect(server.created).toEqual([])
  })

  it('keeps a scheduled item across a reload, sorted by time per chat, and writes it once when sent', async () => {
    const extras = useExtrasStore()
    await extras.init()
    await extras.schedule('u:bob', 'text', { text: 'late' }, NOW + 365 * 86_400_000 - 60_000)
    await extras.schedule('u:bob', 'text', { text: 'soon' }, NOW + 60_000)
    await extras.schedule('u:cyd', 'text', { text: 'other' }, NOW + 1_000)
    expect(extras.scheduledFor('u:bob').map((s) => s.body.text)).toEqual(['soon', 'late'])
    expect(readScheduled(await db.getKV(SCHEDULED_KV))).toHaveLength(3)
    const soon = extras.scheduledFor('u:bob')[0]!
    client.fire('event', { kind: 'scheduled_sent', id: soon.id, ts: NOW + 61_000 })
    client.fire('event', { kind: 'scheduled_sent', id: soon.id, ts: NOW + 62_000 })
    await vi.waitFor(() => expect(written).toHaveLength(1))
    expect(written[0]).toEqual([{ msg_id: soon.msg_id, conv: 'u:bob', type: 'text', body: { text: 'soon' } }, NOW + 61_000])
    expect(extras.scheduledFor('u:bob').map((s) => s.body.text)).toEqual(['late'])
  })

  it('shows a failure with its reason from the server event', async () => {
    const extras = useExtrasStore()
    await extras.init()
    const s = await extras.schedule('u:bob', 'text', { text: 'x' }, NOW + 60_000)
    client.fire('event', { kind: 'scheduled_failed', id: s.id, reason: 'no_targets' })
    await vi.waitFor(() => expect(extras.scheduledFor('u:bob')[0]).toMatchObject({ status: 'failed', reason: 'no_targets' }))
  })

  it('after a reload writes an item the server sent meanwhile once, by reconcile', async () => {
    await db.setKV(SCHEDULED_KV, [item('a', NOW - 5_000), item('b', NOW + 60_000)])
    server.list = [{ id: 'b', send_at: NOW + 60_000, status: 'pending' }]
    const extras = useExtrasStore()
    await extras.init()
    await extras.reconcile()
    client.fire('connected')
    await extras.reconcile()
    expect(written.map(([c, t]) => [c.msg_id, t])).toEqual([['Ma', NOW - 5_000]])
    expect(extras.scheduled.map((s) => s.id)).toEqual(['b'])
    expect(readScheduled(await db.getKV(SCHEDULED_KV)).map((s) => s.id)).toEqual(['b'])
  })

  it('reconciles again at each connection, also after a start with nothing to do', async () => {
    const extras = useExtrasStore()
    await extras.init()
    const s = await extras.schedule('u:bob', 'text', { text: 'x' }, NOW + 60_000)
    vi.setSystemTime(NOW + 61_000)
    client.fire('connected')
    await vi.waitFor(() => expect(written.map(([c]) => c.msg_id)).toEqual([s.msg_id]))
    expect(extras.scheduled).toEqual([])
  })

  it('leaves the list alone when the server cannot be asked', async () => {
    await db.setKV(SCHEDULED_KV, [item('a', NOW - 5_000)])
    server.listFails = true
    const extras = useExtrasStore()
    await extras.init()
    await extras.reconcile()
    expect(extras.scheduled.map((s) => s.id)).toEqual(['a'])
    expect(written).toEqual([])
  })

  it.each<[string, unknown, number, string | null, boolean]>([
    ['a successful delete cancels', null, NOW + 60_000, 'cancelled', false],
    ['404 after the send time: it was sent, never cancelled', new ApiError(404, 'not_found', 'gone'), NOW - 1_000, 'sent', true],
    ['404 before the send time: gone, not written', new ApiError(404, 'not_found', 'gone'), NOW + 60_000, 'gone', false],
    ['any other failure is reported and keeps the item', new ApiError(500, 'internal', 'x'), NOW + 60_000, null, false],
  ])('cancel: %s', async (_name, error, sendAt, outcome, writes) => {
    await db.setKV(SCHEDULED_KV, [item('a', sendAt)])
    server.list = [{ id: 'a', send_at: sendAt, status: 'pending' }]
    const extras = useExtrasStore()
    await extras.init()
    await extras.reconcile()
    server.deleteError = error
    if (outcome === null) await expect(extras.cancel('a')).rejects.toBe(error)
    else await expect(extras.cancel('a')).resolves.toBe(outcome)
    expect(extras.scheduled.map((s) => s.id)).toEqual(outcome === null ? ['a'] : [])
    expect(written.map(([c, t]) => [c.msg_id, t])).toEqual(writes ? [['Ma', sendAt]] : [])
  })

  it('send now moves the send time to now on the server', async () => {
    const extras = useExtrasStore()
    await extras.sendNow('S9')
    expect(server.patched).toEqual([['S9', NOW]])
  })
})
