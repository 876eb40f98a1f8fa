// Prints the frames per second relayed between two socket clients through the stand-in, the time a
// client takes to reconnect after the server restarts, and what a device that stops reading costs
// the server. Run: npm run bench -w devserver
import { performance } from 'node:perf_hooks'

import { WebSocket } from 'ws'

import { ApiClient } from '../../web/src/net/apiClient'
import type { TokenGrant } from '../../web/src/net/apiTypes'
import { RealtimeSocket, type SocketFrame, type WebSocketFactory } from '../../web/src/net/realtimeSocket'
import { rawSocket } from '../src/contract/harness.ts'
import { openDb } from '../src/db/open.ts'
import { createServer, type RunningServer } from '../src/server.ts'

const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 20_000)
const WINDOW = 200
const ACK_BATCH = 200
const RESTARTS = 5

async function seed(server: RunningServer, email: string): Promise<TokenGrant> {
  const res = await fetch(server.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email, devices: 1 }),
  })
  const { devices } = (await res.json()) as { devices: TokenGrant[] }
  return devices[0]!
}

async function signedIn(server: RunningServer, email: string) {
  const grant = await seed(server, email)
  const api = new ApiClient({ base: server.url })
  api.setTokens(api.fromResponse(grant))
  await api.putKeys({ identity_curve25519: 'c' + email, identity_ed25519: 'e' + email, signature: 's', one_time_keys: [] })
  return { api, grant }
}

function openSocket(url: string, api: ApiClient, onFrame: (f: SocketFrame) => void = () => {}) {
  const socket = new RealtimeSocket({
    url: url.replace(/^http/, 'ws') + '/v1/ws',
    getToken: async () => ((await api.ensureFresh()) ? api.accessToken : null),
    onUnauthorized: () => api.refresh(),
    onFrame,
    WebSocket: WebSocket as unknown as WebSocketFactory,
    isOnline: () => true,
  })
  socket.start()
  return socket
}

async function waitOpen(socket: RealtimeSocket): Promise<void> {
  while (!socket.connected) await new Promise((r) => setTimeout(r, 1))
  await socket.request('ping', {})
}

async function relay(): Promise<void> {
  const server = await createServer({ testMode: true, config: { powBits: 0 } })
  const alice = await signedIn(server, 'alice@bench.test')
  const bob = await signedIn(server, 'bob@bench.test')
  let received = 0
  let pendingAcks: string[] = []
  let done: () => void = () => {}
  const allIn = new Promise<void>((r) => (done = r))
  const bobSocket = openSocket(server.url, bob.api, (f) => {
    if (f.t !== 'deliver') return
    received++
    pendingAcks.push(f.d.qid as string)
    if (pendingAcks.length >= ACK_BATCH || received === MESSAGES) {
      bobSocket.send('ack', { ids: pendingAcks })
      pendingAcks = []
    }
    if (received === MESSAGES) done()
  })
  const aliceSocket = openSocket(server.url, alice.api)
  await Promise.all([waitOpen(aliceSocket), waitOpen(bobSocket)])

  const conv = 'u:' + bob.grant.user.id
  const ciphertext = 'x'.repeat(200)
  const start = performance.now()
  let next = 0
  const worker = async () => {
    while (next < MESSAGES) {
      const n = next++
      await aliceSocket.request('send', {
        msg_id: 'm' + n,
        conv,
        to: [{ device_id: bob.grant.device_id, ciphertext, alg: 'olm.v1' }],
      })
    }
  }
  await Promise.all(Array.from({ length: WINDOW }, worker))
  await allIn
  const seconds = (performance.now() - start) / 1000
  console.log(
    `relay: ${MESSAGES} sends relayed to a second client in ${seconds.toFixed(2)} s = ` +
      `${Math.round(MESSAGES / seconds)} deliveries/s (${WINDOW} requests in flight, acks per ${ACK_BATCH})`,
  )
  aliceSocket.stop()
  bobSocket.stop()
  alice.api.stop()
  bob.api.stop()
  await server.close()
}

async function reconnect(): Promise<void> {
  const db = openDb()
  let server = await createServer({ db, testMode: true, config: { powBits: 0 } })
  const port = Number(new URL(server.url).port)
  const me = await signedIn(server, 'carol@bench.test')
  const socket = openSocket(server.url, me.api)
  await waitOpen(socket)
  const afterListen: number[] = []
  const afterDrop: number[] = []
  for (let i = 0; i < RESTARTS; i++) {
    const dropAt = performance.now()
    await server.close()
    server = await createServer({ db, testMode: true, port, config: { powBits: 0 } })
    const listenAt = performance.now()
    while (socket.connected) await new Promise((r) => setTimeout(r, 1))
    await waitOpen(socket)
    const openAt = performance.now()
    afterListen.push(openAt - listenAt)
    afterDrop.push(openAt - dropAt)
  }
  const fmt = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b)
    return `median ${s[Math.floor(s.length / 2)]!.toFixed(0)} ms, min ${s[0]!.toFixed(0)}, max ${s.at(-1)!.toFixed(0)}`
  }
  console.log(`reconnect after restart (${RESTARTS} restarts): from listen to first pong ${fmt(afterListen)}`)
  console.log(`reconnect after restart: from drop to first pong ${fmt(afterDrop)}`)
  socket.stop()
  me.api.stop()
  await server.close()
  db.close()
}

async function backlog(): Promise<void> {
  const count = Number(process.env.BENCH_BACKLOG ?? 2_000)
  if (count <= 0) return
  const server = await createServer({ testMode: true, config: { powBits: 0 } })
  const alice = await signedIn(server, 'dave@bench.test')
  const bob = await signedIn(server, 'erin@bench.test')
  const stalled = await rawSocket(server)
  stalled.send(JSON.stringify({ t: 'auth', d: { token: bob.api.accessToken } }))
  stalled.pause()
  const aliceSocket = openSocket(server.url, alice.api)
  await waitOpen(aliceSocket)
  const mib = (n: number) => (n / 1024 / 1024).toFixed(0)
  const before = process.memoryUsage().rss
  let peak = before
  const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().rss)), 20)
  const ciphertext = 'x'.repeat(250 * 1024)
  const conv = 'u:' + bob.grant.user.id
  let next = 0
  const worker = async () => {
    while (next < count) {
      const n = next++
      const to = [{ device_id: bob.grant.device_id, ciphertext, alg: 'olm.v1' }]
      await aliceSocket.request('send', { msg_id: 'b' + n, conv, to })
    }
  }
  const sendStart = performance.now()
  await Promise.all(Array.from({ length: 16 }, worker))
  const sendSeconds = (performance.now() - sendStart) / 1000
  peak = Math.max(peak, process.memoryUsage().rss)
  console.log(
    `backlog: ${count} sends of 250 KiB to a device that does not read, in ${sendSeconds.toFixed(1)} s: ` +
      `process RSS ${mib(before)} MiB before, peak ${mib(peak)} MiB`,
  )

  // the device comes back reading: what the first connection writes before any acknowledgement
  stalled.end()
  let received = 0
  let unacked = 0
  let mostUnacked = 0
  let pendingAcks: string[] = []
  const drainStart = performance.now()
  let lastAt = drainStart
  const bobSocket = openSocket(server.url, bob.api, (f) => {
    if (f.t !== 'deliver') return
    received++
    lastAt = performance.now()
    mostUnacked = Math.max(mostUnacked, ++unacked)
    pendingAcks.push(f.d.qid as string)
    if (pendingAcks.length >= ACK_BATCH) {
      bobSocket.send('ack', { ids: pendingAcks })
      unacked -= pendingAcks.length
      pendingAcks = []
    }
  })
  // done once nothing more arrives for a while
  while (performance.now() - lastAt < 1_000 || received === 0) {
    await new Promise((r) => setTimeout(r, 50))
    if (pendingAcks.length && bobSocket.connected) {
      bobSocket.send('ack', { ids: pendingAcks })
      unacked -= pendingAcks.length
      pendingAcks = []
    }
  }
  clearInterval(sampler)
  console.log(
    `backlog: on reconnection ${received} kept deliveries drained in ${((lastAt - drainStart) / 1000).toFixed(1)} s, ` +
      `at most ${mostUnacked} unacknowledged at a time; process RSS peak ${mib(peak)} MiB`,
  )
  aliceSocket.stop()
  bobSocket.stop()
  alice.api.stop()
  bob.api.stop()
  await server.close()
}

await relay()
await reconnect()
await backlog()
