/// <reference lib="dom" />
/// <reference lib="dom.iterable" />

import 'fake-indexeddb/auto'

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { bytesToBase64 } from '../../../web/src/app/base64'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { RealtimeSocket } from '../../../web/src/net/realtimeSocket'
import type { SessionMessenger } from '../../../web/src/net/sessionParts'
import { useExtrasStore } from '../../../web/src/messaging/extrasStore'
import { FakeCrypto } from '../../../web/src/messaging/fakeCrypto'
import { MessageEngine, type EngineTransport } from '../../../web/src/messaging/messageEngine'
import type { Message } from '../../../web/src/messaging/records'
import { setStoreClient, type StoreClient } from '../../../web/src/messaging/storeClient'
import { LocalDb } from '../../../web/src/security/localDb'
import type { RunningServer } from '../server.ts'
import { client, control, makeGroup, NodeWebSocket, startServer } from './harness.ts'

// the stores reach the page's client object only through the one set here
vi.mock('../../../web/src/net/client', () => ({ getClient: () => null }))
// the chat screen's store wants a page; these chats have no whisper mode to refuse
vi.mock('../../../web/src/messaging/chatStore', () => ({ useChatStore: () => ({ assertNoWhisper: () => {} }) }))

let server: RunningServer
const running: { socket: RealtimeSocket; engine: MessageEngine; stop(): void }[] = []
let dbCount = 0

beforeEach(async () => {
  server = await startServer()
  setActivePinia(createPinia())
})
afterEach(async () => {
  setStoreClient(null)
  for (const r of running.splice(0)) {
    r.engine.stop()
    r.socket.stop()
    r.stop()
  }
  await server.close()
})

const until = (check: () => Promise<void> | void, timeout = 6_000) => vi.waitFor(check, { timeout, interval: 20 })

async function account(email: string, devices: number) {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices })
  return { id: out.user.id, grants: out.devices }
}

type Listener = (...args: unknown[]) => void

/** One device: a real socket and message engine over fake crypto, and a client object for the stores. */
async function device(grant: TokenGrant, peers: Map<string, string[]>, members: () => string[] = () => []) {
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  const fake = new FakeCrypto(grant.user.id, grant.device_id)
  for (const [u, ds] of peers) fake.devices.set(u, ds)
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'sched-client-' + ++dbCount)
  const listeners = new Map<string, Set<Listener>>()
  const fire = (name: string, ...args: unknown[]) => {
    for (const fn of listeners.get(name) ?? []) fn(...args)
  }
  const announced: { m: Message; isNew: boolean }[] = []
  const errors: unknown[] = []
  let engine: MessageEngine | null = null
  const socket = new RealtimeSocket({
    url: server.url.replace(/^http/, 'ws') + '/v1/ws',
    getToken: async () => ((await c.api.ensureFresh()) ? c.api.accessToken : null),
    onUnauthorized: () => c.api.refresh(),
    onFrame: (f) => engine?.handleFrame(f),
    onState: (s) => {
      if (s !== 'open') return
      void engine?.onConnected()
      fire('connected')
    },
    WebSocket: NodeWebSocket,
    isOnline: () => true,
  })
  const transport: EngineTransport = {
    get connected() {
      return socket.connected
    },
    request: (kind, data) => socket.request(kind, data),
    send: (kind, data) => socket.send(kind, data),
  }
  engine = new MessageEngine({
    userId: grant.user.id,
    deviceId: grant.device_id,
    engine: fake,
    transport,
    db,
    groups: { memberIds: async () => members(), roleOf: () => 'member' },
    callbacks: {
      onMessage: (m, isNew) => announced.push({ m: structuredClone(m), isNew }),
      onEvent: (ev) => fire('event', ev),
      onError: (e) => errors.push(e),
    },
    ackDelay: 10,
  })
  running.push({ socket, engine, stop: () => c.api.stop() })
  socket.start()
  await until(() => expect(socket.connected).toBe(true))
  const storeClient = {
    api: c.api,
    user: grant.user,
    db,
    messenger: engine as unknown as SessionMessenger,
    socket,
    on(name: string, fn: Listener) {
      let set = listeners.get(name)
      if (!set) listeners.set(name, (set = new Set()))
      set.add(fn)
      return () => set.delete(fn)
    },
    setReadReceipts: () => {},
    setTyping: () => {},
    checkZone: () => {},
  } as unknown as StoreClient
  const stored = async (id: string) => (await db.getMessage(id)) as unknown as Message | undefined
  const writes = (id: string) => announced.filter((e) => e.isNew && e.m.id === id).length
  return { engine, socket, fake, db, storeClient, stored, writes, errors }
}

async function three() {
  const a = await account('ann@quvo.test', 2)
  const b = await account('bob@quvo.test', 1)
  const peers = new Map([
    [a.id, a.grants.map((g) => g.device_id)],
    [b.id, b.grants.map((g) => g.device_id)],
  ])
  let members: string[] = []
  const ofGroup = () => members
  const a1 = await device(a.grants[0]!, peers, ofGroup)
  const a2 = await device(a.grants[1]!, peers, ofGroup)
  const b1 = await device(b.grants[0]!, peers, ofGroup)
  setStoreClient(a1.storeClient)
  const extras = useExtrasStore()
  await extras.init()
  return { a, b, a1, a2, b1, extras, setMembers: (m: string[]) => (members = m) }
}

describe('scheduled messages between real clients', { timeout: 20_000 }, () => {
  it('reaches the peer and my other device at the send time; my copy is written once', async () => {
    const w = await three()
    const at = Date.now() + 1_500
    const item = await w.extras.schedule('u:' + w.b.id, 'text', { text: 'at half past' }, at)
    // the key went ahead; the message itself has not
    await until(async () => expect(Object.keys((await w.b1.db.getKV('sched_keys')) ?? {})).toContain(item.msg_id))
    expect(await w.b1.stored(item.msg_id)).toBeUndefined()
    await until(async () => expect(await w.b1.stored(item.msg_id)).toMatchObject({ body: { text: 'at half past' }, status: 'received' }))
    await until(async () => expect(await w.a2.stored(item.msg_id)).toMatchObject({ conv_id: 'u:' + w.b.id, body: { text: 'at half past' } }))
    await until(async () => expect(await w.a1.stored(item.msg_id)).toMatchObject({ status: expect.stringMatching(/^(sent|delivered)$/), ts: expect.any(Number) }))
    expect(w.extras.scheduledFor('u:' + w.b.id)).toEqual([])
    await w.extras.reconcile()
    expect(w.a1.writes(item.msg_id)).toBe(1)
  })

  it('reaches a group through its session, after the clock moves on', async () => {
    const w = await three()
    const group = await makeGroup(server, w.a.grants[0]!, [w.a.id, w.b.id])
    w.setMembers([w.a.id, w.b.id])
    const at = Date.now() + 3_600_000
    const item = await w.extras.schedule('g:' + group, 'text', { text: 'team, in an hour' }, at)
    await until(async () => expect(Object.keys((await w.b1.db.getKV('sched_keys')) ?? {})).toContain(item.msg_id))
    await control(server, 'POST', '/__test/clock', { advance_ms: 3_600_000 })
    await until(async () => expect(await w.b1.stored(item.msg_id)).toMatchObject({ conv_id: 'g:' + group, body: { text: 'team, in an hour' } }))
    await until(() => expect(w.a1.writes(item.msg_id)).toBe(1))
    expect(['sent', 'delivered']).toContain((await w.a1.stored(item.msg_id))?.status)
  })

  it('writes my copy once through reconcile when I was offline at the send time', async () => {
    const w = await three()
    const at = Date.now() + 1_200
    const item = await w.extras.schedule('u:' + w.b.id, 'text', { text: 'while away' }, at)
    w.a1.socket.stop()
    await until(async () => expect(await w.b1.stored(item.msg_id)).toBeDefined())
    expect(await w.a1.stored(item.msg_id)).toBeUndefined()
    w.a1.socket.start()
    await until(async () => expect(await w.a1.stored(item.msg_id)).toMatchObject({ status: 'sent', ts: at }))
    await w.extras.reconcile()
    expect(w.a1.writes(item.msg_id)).toBe(1)
    expect(w.extras.scheduled).toEqual([])
  })

  it('ignores a second key for the same message', async () => {
    const w = await three()
    const conv = 'u:' + w.b.id
    const item = await w.extras.schedule(conv, 'text', { text: 'first key wins' }, Date.now() + 1_500)
    await until(async () => expect(Object.keys((await w.b1.db.getKV('sched_keys')) ?? {})).toContain(item.msg_id))
    const other = bytesToBase64(crypto.getRandomValues(new Uint8Array(32)))
    await w.a1.engine.transmit(conv, w.a1.engine.envelope(conv, 'sched_key', { target: item.msg_id, key: other }, true))
    await until(async () => expect(await w.b1.stored(item.msg_id)).toMatchObject({ body: { text: 'first key wins' }, status: 'received' }))
  })
})
