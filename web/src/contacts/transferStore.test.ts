// @vitest-environment node
import 'fake-indexeddb/auto'

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { DeviceInfo } from '../net/apiTypes'
import { LocalDb } from '../security/localDb'
import { VERIFIED_KEYS_KV } from './transfer/archive'
import type { TransferOffer } from './transfer/code'
import { MemoryRelay } from './transfer/testing/memoryRelay'
import { KNOWN_DEVICES_KV, setTransferDeps, type TransferApi, type TransferDeps, useTransferStore } from './transferStore'

const ME = 'me'
const NOW = 1_800_000_000_000
const HOUR = 3_600_000
let n = 0
const opened: LocalDb[] = []

async function freshDb(): Promise<LocalDb> {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(k, `store-test-${n++}`)
  opened.push(db)
  return db
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
  setTransferDeps(null)
  for (const db of opened.splice(0)) db.close()
})

async function run(ms: number): Promise<void> {
  for (let t = 0; t < ms; t += 50) {
    await vi.advanceTimersByTimeAsync(50)
    for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r))
  }
}

async function until(test: () => boolean, maxMs = 120_000): Promise<void> {
  for (let t = 0; !test(); t += 50) {
    if (t > maxMs) throw new Error('condition not reached')
    await run(50)
  }
}

const device = (id: string, ageMs: number, name = id): DeviceInfo => ({
  id,
  name,
  platform: 'web',
  created_at: new Date(NOW - ageMs).toISOString(),
  last_seen_at: new Date(NOW).toISOString(),
})

interface World {
  relay: MemoryRelay
  devices: DeviceInfo[]
  primary: { marked: string | null; effective: string | null }
  offers: { to: string; offer: TransferOffer }[]
}

function world(): World {
  return { relay: new MemoryRelay(8), devices: [], primary: { marked: null, effective: 'A' }, offers: [] }
}

interface Device {
  store: ReturnType<typeof useTransferStore>
  db: LocalDb
  applied: unknown[]
  verifiedReloads: number
  handlers: Parameters<TransferDeps['subscribe']>[0] | null
}

async function deviceOf(w: World, id: string): Promise<Device> {
  const db = await freshDb()
  const d: Device = { store: null as never, db, applied: [], verifiedReloads: 0, handlers: null }
  const r = w.relay
  const api: TransferApi = {
    transferStatus: (s) => r.transferStatus(s),
    joinTransfer: (s) => {
      if (r.sessions.get(s)?.from === id) return Promise.reject(Object.assign(new Error('x'), { name: 'ApiError', code: 'forbidden', status: 403 }))
      return r.joinTransfer(s)
    },
    putTransferChunk: (s, i, data) => r.putTransferChunk(s, i, data),
    getTransferChunk: (s, i) => r.getTransferChunk(s, i),
    finishTransfer: (s) => r.finishTransfer(s),
    cancelTransfer: (s) => r.cancelTransfer(s),
    createTransfer: async (kind) => ({ id: r.create(kind, id) }),
    devices: async () => ({ devices: w.devices }),
    historyPrimary: async () => w.primary,
    setHistoryPrimary: async (dev) => {
      w.primary = { marked: dev, effective: dev ?? 'A' }
      return w.primary
    },
  }
  setTransferDeps({
    api: () => api,
    db: () => db,
    userId: () => ME,
    deviceId: () => id,
    sendOffer: () => async (to, offer) => {
      w.offers.push({ to, offer })
    },
    serial: (job) => job(),
    flushChat: async () => undefined,
    reloadChat: async () => undefined,
    reloadVerified: async () => {
      d.verifiedReloads++
    },
    preview: (m) => `p:${m.id}`,
    readSettings: () => ({ read_receipts: false, share_tz: true, theme: 'dark', locale: 'de' }),
    applySettings: (s) => d.applied.push(s),
    subscribe: (h) => {
      d.handlers = h
    },
    now: () => NOW,
  })
  setActivePinia(createPinia())
  d.store = useTransferStore()
  setTransferDeps(null)
  return d
}

async function seed(db: LocalDb, count: number): Promise<void> {
  await db.putConversation({ id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: count, unread: 0, pinned: false, muted: false, draft: '' })
  for (let i = 0; i < count; i++) {
    await db.putMessage({ id: `m${i}`, conv_id: 'u:bob', sender_user: 'bob', sender_device: 'b', type: 'text', body: { text: `hi ${i}` }, ts: NOW - (count - i) * 86_400_000, status: 'received' })
  }
}

describe('migrate', () => {
  it('moves chats, verified keys and settings from the code shown to the device that scans it', async () => {
    const w = world()
    const a = await deviceOf(w, 'A')
    const b = await deviceOf(w, 'B')
    await seed(a.db, 40)
    await a.db.setKV(VERIFIED_KEYS_KV, { bob: { ed25519: 'K', how: 'qr', at: 1 } })
    void a.store.startMigrate()
    await until(() => a.store.phase === 'qr')
    expect(a.store.qr).toMatch(/^quvo-xfer:1\?s=/)
    expect(await b.store.scanned('hello')).toBe(false)
    const scanning = b.store.scanned(a.store.qr)
    await until(() => b.store.phase === 'done' && a.store.phase === 'done')
    expect(await scanning).toBe(true)
    expect(await b.db.countMessages()).toBe(40)
    expect(await b.db.getKV(VERIFIED_KEYS_KV)).toEqual({ bob: { ed25519: 'K', how: 'qr', at: 1 } })
    expect(b.applied).toEqual([{ read_receipts: false, share_tz: true, theme: 'dark', locale: 'de' }])
    expect(b.verifiedReloads).toBe(1)
    expect([a.store.done, a.store.total, b.store.done, b.store.total]).toEqual([40, 40, 40, 40])
    expect([a.store.role, b.store.role]).toEqual(['send', 'receive'])
  })

  it('cancelling a waiting transfer deletes its session: the old code then fails', async () => {
    const w = world()
    const a = await deviceOf(w, 'A')
    const b = await deviceOf(w, 'B')
    void a.store.startMigrate()
    await until(() => a.store.phase === 'qr')
    const code = a.store.qr
    a.store.cancel()
    expect(a.store.phase).toBe('idle')
    expect(a.store.qr).toBe('')
    await run(100)
    expect(w.relay.count('cancelTransfer')).toBe(1)
    await b.store.scanned(code)
    expect(b.store.phase).toBe('error')
    expect(['cancelled_remote', 'expired']).toContain(b.store.error)
    await run(3_000)
    expect(a.store.phase).toBe('idle')
  })

  it('a new start stops the waiting loop: its session is deleted and its later failure is not shown', async () => {
    const w = world()
    const a = await deviceOf(w, 'A')
    void a.store.startMigrate()
    await until(() => a.store.phase === 'qr')
    const first = [...w.relay.sessions.keys()][0]!
    a.store.startScan()
    expect(a.store.phase).toBe('scan')
    await run(100)
    expect(w.relay.sessions.get(first)!.state).toBe('cancelled')
    w.relay.sessions.delete(first)
    await run(5_000)
    expect(a.store.phase).toBe('scan')
    expect(a.store.error).toBe('')
    const polls = w.relay.count('transferStatus')
    await run(5_000)
    expect(w.relay.count('transferStatus')).toBe(polls)
  })

  it('reports relay failures with their code', async () => {
    const w = world()
    const a = await deviceOf(w, 'A')
    void a.store.startMigrate()
    await until(() => a.store.phase === 'qr')
    w.relay.sessions.clear()
    await until(() => a.store.phase === 'error')
    expect(a.store.error).toBe('expired')
    a.store.close()
    expect(a.store.phase).toBe('idle')
  })
})

describe('new devices and history', () => {
  it('records the devices on the first check, then offers only a new, young device to the primary, once', async () => {
    const w = world()
    w.devices = [device('A', 100 * HOUR), device('B', 30 * HOUR)]
    const a = await deviceOf(w, 'A')
    await a.store.init()
    expect(a.store.prompt).toBeNull()
    expect(await a.db.getKV(KNOWN_DEVICES_KV)).toEqual(['A', 'B'])

    w.devices = [device('A', 100 * HOUR), device('old', 25 * HOUR), device('C', 2 * HOUR, 'Laptop')]
    a.handlers!.event({ kind: 'devices_changed', user_id: 'someone-else' })
    a.handlers!.event({ kind: 'devices_changed', user_id: ME })
    await until(() => a.store.prompt !== null)
    expect(a.store.prompt?.id).toBe('C')
    expect(await a.db.getKV(KNOWN_DEVICES_KV)).toEqual(['A', 'old', 'C'])
    a.store.declineHistory()
    await a.store.checkNewDevices()
    expect(a.store.prompt).toBeNull()
    w.devices.push(device('D', HOUR))
    a.handlers!.connected()
    await until(() => a.store.prompt !== null)
    expect(a.store.prompt?.id).toBe('D')
  })

  it('only the effective primary prompts; after "Use default" the server decides', async () => {
    const w = world()
    w.devices = [device('A', 100 * HOUR), device('B', 100 * HOUR)]
    const b = await deviceOf(w, 'B')
    await b.store.checkNewDevices()
    w.devices.push(device('C', HOUR))
    await b.store.checkNewDevices()
    expect(b.store.prompt).toBeNull()

    w.devices.push(device('D', HOUR))
    await b.store.setPrimary('B')
    await b.store.checkNewDevices()
    expect(b.store.prompt?.id).toBe('D')
    b.store.declineHistory()
    await b.store.setPrimary(null)
    expect(b.store.primary).toEqual({ marked: null, effective: 'A' })
  })

  it('sends the last 90 days to the prompted device, which joins on the offer', async () => {
    const w = world()
    w.devices = [device('A', 100 * HOUR)]
    const a = await deviceOf(w, 'A')
    const c = await deviceOf(w, 'C')
    await seed(a.db, 120)
    await a.store.init()
    w.devices.push(device('C', HOUR))
    await a.store.checkNewDevices()
    void a.store.confirmHistory()
    await until(() => w.offers.length === 1)
    const { to, offer } = w.offers[0]!
    expect(to).toBe('C')
    expect(offer).toMatchObject({ kind: 'history', since: NOW - 7_776_000_000 })
    await c.store.init()
    c.handlers!.offer(offer, 'A')
    expect(c.store.phase).toBe('receiving')
    // another offer while receiving is ignored
    c.handlers!.offer({ ...offer, sid: 'x'.repeat(22) }, 'A')
    await until(() => c.store.phase === 'done' && a.store.phase === 'done')
    expect(c.store.kind).toBe('history')
    expect(await c.db.countMessages()).toBe(90)
    expect(c.applied).toEqual([])
    expect(w.relay.count('joinTransfer')).toBe(1)
  })

  it('an offer whose session names another sending device fails as bad_archive', async () => {
    const w = world()
    const c = await deviceOf(w, 'C')
    const sid = w.relay.create('history', 'Z')
    c.store.receiveOffer({ sid, key: 'A'.repeat(43), kind: 'history', since: 0 }, 'A')
    await until(() => c.store.phase === 'error')
    expect(c.store.error).toBe('bad_archive')
    c.store.receiveOffer({ sid, key: 'short', kind: 'history', since: 0 }, 'A')
    expect(c.store.phase).toBe('error')
  })
})
