/// <reference lib="dom" />

import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { RealtimeSocket } from '../../../web/src/net/realtimeSocket'
import { FakeCrypto } from '../../../web/src/messaging/fakeCrypto'
import { MessageEngine, type EngineTransport, type FrameData } from '../../../web/src/messaging/messageEngine'
import type { Message } from '../../../web/src/messaging/records'
import { LocalDb } from '../../../web/src/security/localDb'
import type { RunningServer } from '../server.ts'
import { client, control, makeGroup, NodeWebSocket, startServer, type Client } from './harness.ts'

let server: RunningServer
const running: { socket: RealtimeSocket; engine: MessageEngine; api: Client['api'] }[] = []
let dbCount = 0

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const r of running.splice(0)) {
    r.engine.stop()
    r.socket.stop()
    r.api.stop()
  }
  await server.close()
})

async function account(email: string, devices: number): Promise<{ userId: string; grants: TokenGrant[] }> {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', {
    email,
    devices,
  })
  return { userId: out.user.id, grants: out.devices }
}

/** One device running a real socket and a message engine over fake crypto and its own database. */
async function device(grant: TokenGrant, peers: Map<string, string[]>, members: string[] = []) {
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  const fake = new FakeCrypto(grant.user.id, grant.device_id)
  for (const [u, ds] of peers) fake.devices.set(u, ds)
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'relay-test-' + ++dbCount)
  const messages: { m: Message; isNew: boolean }[] = []
  const errors: unknown[] = []
  let engine: MessageEngine | null = null
  let dropAcks = false
  const socket = new RealtimeSocket({
    url: server.url.replace(/^http/, 'ws') + '/v1/ws',
    getToken: async () => ((await c.api.ensureFresh()) ? c.api.accessToken : null),
    onUnauthorized: () => c.api.refresh(),
    onFrame: (f) => engine?.handleFrame(f),
    onState: (s) => {
      if (s === 'open') void engine?.onConnected()
    },
    WebSocket: NodeWebSocket,
    isOnline: () => true,
  })
  const transport: EngineTransport = {
    get connected() {
      return socket.connected
    },
    request: (kind, data) => socket.request(kind, data),
    send: (kind: string, data: FrameData) => (kind === 'ack' && dropAcks ? false : socket.send(kind, data)),
  }
  engine = new MessageEngine({
    userId: grant.user.id,
    deviceId: grant.device_id,
    engine: fake,
    transport,
    db,
    groups: { memberIds: async () => members, roleOf: () => 'member' },
    callbacks: {
      onMessage: (m, isNew) => messages.push({ m: structuredClone(m), isNew }),
      onError: (e) => errors.push(e),
    },
    ackDelay: 10,
  })
  running.push({ socket, engine, api: c.api })
  socket.start()
  await vi.waitFor(() => expect(socket.connected).toBe(true))
  const stored = async (id: string) => (await db.getMessage(id)) as unknown as Message | undefined
  return {
    engine,
    socket,
    fake,
    db,
    messages,
    errors,
    stored,
    dropAcks: (on: boolean) => (dropAcks = on),
    newMessages: () => messages.filter((e) => e.isNew).map((e) => e.m),
  }
}

async function pair() {
  const a = await account('alice@quvo.test', 2)
  const b = await account('bob@quvo.test', 1)
  const peers = new Map([
    [a.userId, a.grants.map((g) => g.device_id)],
    [b.userId, b.grants.map((g) => g.device_id)],
  ])
  const alice = await device(a.grants[0]!, peers)
  const alice2 = await device(a.grants[1]!, peers)
  const bob = await device(b.grants[0]!, peers)
  return { a: a.userId, b: b.userId, alice, alice2, bob }
}

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 5_000, interval: 10 })

/** Sends one text after the other, each once the server took the one before. */
async function sendInOrder(d: Awaited<ReturnType<typeof device>>, conv: string, texts: string[]): Promise<string[]> {
  const ids: string[] = []
  for (const text of texts) {
    const m = await d.engine.sendText(conv, text)
    await until(async () => expect(['sent', 'delivered']).toContain((await d.stored(m.id))?.status))
    ids.push(m.id)
  }
  return ids
}

describe('two clients through the relay', () => {
  it('delivers to the peer and my other device, then delivered and read advance my copy', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    const sent = await alice.engine.sendText('u:' + b, 'hello bob')
    await until(async () => expect((await bob.stored(sent.id))?.body).toEqual({ text: 'hello bob' }))
    const atBob = (await bob.stored(sent.id))!
    expect(atBob).toMatchObject({ conv_id: 'u:' + a, sender_user: a, status: 'received' })
    // the server's signature over the tag travels with it, kept as report evidence
    expect(atBob.frank).toMatchObject({ c: expect.any(String), s: expect.any(String) })
    await until(async () => expect((await alice2.stored(sent.id))?.conv_id).toBe('u:' + b))
    expect(['sent', 'delivered']).toContain((await alice2.stored(sent.id))?.status)
    expect((await alice2.stored(sent.id))?.frank).toBeUndefined()
    await until(async () => expect((await alice.stored(sent.id))?.status).toBe('delivered'))

    await bob.engine.sendReadReceipt('u:' + a, [sent.id])
    await until(async () => expect((await alice.stored(sent.id))?.status).toBe('read'))
    expect([...alice.errors, ...alice2.errors, ...bob.errors]).toEqual([])
  })

  it('redelivers what was not acknowledged after a reconnection and stores it once', async () => {
    const { a, b, alice, bob } = await pair()
    bob.dropAcks(true)
    const ids = await sendInOrder(alice, 'u:' + b, ['one', 'two', 'three'])
    await until(() => expect(bob.newMessages()).toHaveLength(3))
    for (const id of ids) expect((await alice.stored(id))?.status).toBe('sent')

    bob.dropAcks(false)
    await control(server, 'POST', '/__test/close', { device_id: bob.engine.deviceId })
    await until(async () => {
      for (const id of ids) expect((await alice.stored(id))?.status).toBe('delivered')
    })
    expect(bob.newMessages().map((m) => m.body.text)).toEqual(['one', 'two', 'three'])
    expect((await bob.db.messagesFor('u:' + a)).map((m) => m.body)).toHaveLength(3)
  })

  it('keeps messages sent while the peer is offline and delivers them in order when it returns', async () => {
    const { b, alice, bob } = await pair()
    bob.socket.stop()
    await sendInOrder(alice, 'u:' + b, ['m1', 'm2'])
    bob.socket.start()
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['m1', 'm2']))
  })

  it('keeps a message in the outbox while offline and sends it when the socket opens', async () => {
    const { b, alice, bob } = await pair()
    alice.socket.stop()
    const m = await alice.engine.sendText('u:' + b, 'later')
    expect((await alice.stored(m.id))?.status).toBe('sending')
    alice.socket.start()
    await until(async () => expect((await bob.stored(m.id))?.body).toEqual({ text: 'later' }))
  })

  it('retries once with fresh device lists when the relay refuses a device', async () => {
    const { b, alice, bob } = await pair()
    const real = alice.fake.devices.get(b)!
    alice.fake.devices.set(b, [...real, 'gone-device'])
    alice.fake.forgetDevices = (users?: string[]) => {
      if (!users || users.includes(b)) alice.fake.devices.set(b, real)
    }
    const m = await alice.engine.sendText('u:' + b, 'after refresh')
    await until(async () => expect((await bob.stored(m.id))?.body).toEqual({ text: 'after refresh' }))
    expect(alice.errors).toEqual([])
  })

  it('takes server events: a changed device list is fetched again before the next send', async () => {
    const { a, b, alice } = await pair()
    await control(server, 'POST', '/__test/events', { user_id: a, event: { kind: 'devices_changed', user_id: b } })
    await until(() => expect(alice.fake.forgotten).toContainEqual([b]))
  })

  it('lets a test hold a device and release its deliveries in another order', async () => {
    const { b, alice, bob } = await pair()
    await control(server, 'POST', '/__test/hold', { device_id: bob.engine.deviceId })
    await sendInOrder(alice, 'u:' + b, ['first', 'second'])
    expect(bob.newMessages()).toHaveLength(0)
    const { released } = await control<{ released: number }>(server, 'POST', '/__test/release', {
      device_id: bob.engine.deviceId,
      order: [1, 0],
    })
    expect(released).toBe(2)
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['second', 'first']))
  })
})

describe('a group through the relay', () => {
  let teamId = ''
  async function team() {
    const a = await account('ga@quvo.test', 2)
    const b = await account('gb@quvo.test', 1)
    const c = await account('gc@quvo.test', 1)
    const members = [a.userId, b.userId, c.userId]
    teamId = await makeGroup(server, a.grants[0]!, members)
    const peers = new Map([a, b, c].map((x) => [x.userId, x.grants.map((g) => g.device_id)]))
    const alice = await device(a.grants[0]!, peers, members)
    const alice2 = await device(a.grants[1]!, peers, members)
    const bob = await device(b.grants[0]!, peers, members)
    const carol = await device(c.grants[0]!, peers, members)
    return { alice, alice2, bob, carol }
  }

  it('sends the room key to every member device first, then one Megolm message for all', async () => {
    const { alice, alice2, bob, carol } = await team()
    const m = await alice.engine.sendText('g:' + teamId, 'hello team')
    for (const d of [bob, carol, alice2]) {
      await until(async () => expect((await d.stored(m.id))?.body).toEqual({ text: 'hello team' }))
    }
    // my other device's copy moves on too once the members' devices acknowledge it
    await until(async () => expect((await alice2.stored(m.id))?.status).toBe('delivered'))
    await until(async () => expect((await alice.stored(m.id))?.status).toBe('delivered'))
    const second = await alice.engine.sendText('g:' + teamId, 'again')
    await until(async () => expect((await carol.stored(second.id))?.body).toEqual({ text: 'again' }))
    expect(alice.fake.calls.filter((c) => c === 'markShared')).toHaveLength(1)
  })

  it('keeps Megolm messages that overtake their room key and stores them once it arrives', async () => {
    const { alice, bob } = await team()
    await control(server, 'POST', '/__test/hold', { device_id: bob.engine.deviceId })
    await sendInOrder(alice, 'g:' + teamId, ['one', 'two'])
    // held: the room key, then the two messages; the key is let through last
    await control(server, 'POST', '/__test/release', { device_id: bob.engine.deviceId, order: [1, 2, 0] })
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['one', 'two']))
    expect(bob.errors).toEqual([])
  })
})
