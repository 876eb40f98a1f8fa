// Prints the message engine's inbound rate with real decryption (direct and group messages,
// stored in the local database on fake-indexeddb) and how long one message to a 100-device group
// takes from sendText until the stand-in accepted it. Run: npm run bench:messaging -w devserver
import { performance } from 'node:perf_hooks'

import type { EngineTransport, FrameData } from '../../web/src/messaging/messageEngine'
import type { Message } from '../../web/src/messaging/records'
import { loadTestModule } from '../../web/src/security/testing/testModule'
import { seedMembers, stopClients } from '../src/contract/cryptoHarness.ts'
import { makeGroup, setGroupMembers } from '../src/contract/harness.ts'
import { account, startClient, until, type RealClient } from '../src/contract/messagingClient.ts'
import { createServer } from '../src/server.ts'

const INBOUND = Number(process.env.BENCH_MESSAGES ?? 1_000)
const GROUP_USERS = 25
const DEVICES_PER_USER = 4
const WARM_ROUNDS = 5
const TEXT = 'x'.repeat(200)
const WAITING_REACTIONS = 30
// the most junk a reaction can carry once encrypted: the relay takes no larger ciphertext
const WAITING_JUNK = 190_000

/** A transport that keeps every send request and answers it at once. */
function capture(): EngineTransport & { sent: FrameData[] } {
  const sent: FrameData[] = []
  return {
    sent,
    connected: true,
    request: async (kind, data) => {
      if (kind === 'send') sent.push(structuredClone(data))
      return {}
    },
    send: () => true,
  }
}

let qid = 0

/** The deliver frames the relay would hand `to` for these send requests. */
function deliveries(sends: FrameData[], from: RealClient, to: RealClient): FrameData[] {
  const out: FrameData[] = []
  for (const s of sends) {
    const target = (s.to as { device_id: string; ciphertext?: string }[]).find((t) => t.device_id === to.deviceId)
    if (!target) continue
    const conv = (s.conv as string).startsWith('u:') ? 'u:' + from.userId : s.conv
    out.push({
      qid: 'q' + ++qid,
      msg_id: s.msg_id,
      conv,
      from_user: from.userId,
      from_device: from.deviceId,
      alg: s.alg ?? 'olm.v1',
      ciphertext: s.ciphertext ?? target.ciphertext,
      ts: Date.now(),
    })
  }
  return out
}

/** Hands the frames to the receiver's engine and waits until its inbound queue is empty. */
async function pump(frames: FrameData[], to: RealClient): Promise<number> {
  const start = performance.now()
  for (const d of frames) to.engine.handleFrame({ t: 'deliver', d })
  await to.engine.idle()
  return performance.now() - start
}

async function sendAll(from: RealClient, out: { sent: FrameData[] }, conv: string, n: number): Promise<FrameData[]> {
  const before = out.sent.length
  for (let i = 0; i < n; i++) await from.engine.sendText(conv, TEXT)
  await until(() => out.sent.length - before >= n, 'the sends', 600_000)
  await until(async () => (await from.db.messagesByStatus('sending')).length === 0, 'the outbox', 600_000)
  return out.sent.slice(before)
}

const rate = (n: number, ms: number) => Math.round((n * 1000) / ms)
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1]!

await loadTestModule()
const server = await createServer({ testMode: true })
const started: RealClient[] = []
try {
  // inbound: two devices with captured transports; the stand-in serves only the keys
  const a = await account(server, 'sender@bench.test')
  const b = await account(server, 'receiver@bench.test')
  const outA = capture()
  const outB = capture()
  const benchGroup = new Map([['bench', [a.userId, b.userId]]])
  const sender = await startClient(server, a.grants[0]!, { transport: outA, groups: benchGroup })
  const receiver = await startClient(server, b.grants[0]!, { transport: outB, groups: benchGroup })
  started.push(sender, receiver)

  // one exchange each way, so the measured messages are normal Olm messages, not pre-key ones
  await pump(deliveries(await sendAll(sender, outA, 'u:' + b.userId, 1), sender, receiver), receiver)
  await pump(deliveries(await sendAll(receiver, outB, 'u:' + a.userId, 1), receiver, sender), sender)
  const direct = deliveries(await sendAll(sender, outA, 'u:' + b.userId, INBOUND), sender, receiver)
  const directMs = await pump(direct, receiver)
  const storedDirect = (await receiver.db.messagesFor('u:' + a.userId)).filter((m) => m.status === 'received').length
  if (storedDirect !== INBOUND + 1) throw new Error(`expected ${INBOUND + 1} direct messages, found ${storedDirect}`)

  // group: the first send carries the room key; the measured ones are Megolm only
  await pump(deliveries(await sendAll(sender, outA, 'g:bench', 1), sender, receiver), receiver)
  const group = deliveries(await sendAll(sender, outA, 'g:bench', INBOUND), sender, receiver)
  const groupMs = await pump(group, receiver)
  const storedGroup = (await receiver.db.messagesFor('g:bench')).filter((m) => m.status === 'received').length
  if (storedGroup !== INBOUND + 1) throw new Error(`expected ${INBOUND + 1} group messages, found ${storedGroup}`)

  console.log(`inbound, direct (Olm): ${rate(INBOUND, directMs)} messages/s (${INBOUND} of ${TEXT.length} characters)`)
  console.log(`inbound, group (Megolm): ${rate(INBOUND, groupMs)} messages/s`)

  // reactions to messages that never come wait; their junk must not slow every later delivery
  const conv = 'u:' + b.userId
  const before = outA.sent.length
  for (let i = 0; i < WAITING_REACTIONS; i++) {
    const body = { target: 'MISSING' + i, emoji: '👍', junk: 'j'.repeat(WAITING_JUNK) }
    await sender.engine.transmit(conv, sender.engine.envelope(conv, 'reaction', body, true))
  }
  await pump(deliveries(outA.sent.slice(before), sender, receiver), receiver)
  const afterWaiting = deliveries(await sendAll(sender, outA, conv, INBOUND / 5), sender, receiver)
  const waitingMs = await pump(afterWaiting, receiver)
  console.log(
    `inbound, direct (Olm), with ${WAITING_REACTIONS} waiting reactions of ${WAITING_JUNK / 1000} KB junk: ` +
      `${rate(afterWaiting.length, waitingMs)} messages/s`,
  )

  // a 100-device group through the stand-in, the sender on a real socket
  const lib = await loadTestModule()
  const members = await seedMembers(server, lib, GROUP_USERS, DEVICES_PER_USER)
  const owner = await account(server, 'owner@bench.test')
  const bigId = await makeGroup(server, owner.grants[0]!, [owner.userId, ...members])
  const groups = new Map([[bigId, [owner.userId, ...members]]])
  let waiting: { id: string; done: () => void } | null = null
  const onMessage = (m: Message) => {
    if (waiting && m.id === waiting.id && m.status !== 'sending') waiting.done()
  }
  const big = await startClient(server, owner.grants[0]!, { groups, onMessage })
  started.push(big)

  const sendOne = async (): Promise<number> => {
    const start = performance.now()
    const accepted = new Promise<void>((done) => (waiting = { id: '', done }))
    // the status changes only after a round trip, so the id is known by then
    const m = await big.engine.sendText('g:' + bigId, TEXT)
    waiting!.id = m.id
    await accepted
    waiting = null
    const status = (await big.stored(m.id))?.status
    if (status !== 'sent' && status !== 'delivered') throw new Error('send ended ' + status)
    return performance.now() - start
  }
  const coldMs = await sendOne()
  const warm: number[] = []
  for (let i = 0; i < WARM_ROUNDS; i++) warm.push(await sendOne())
  groups.set(bigId, [owner.userId, ...members.slice(1)])
  await setGroupMembers(server, owner.grants[0]!, bigId, groups.get(bigId)!)
  const rotatedMs = await sendOne()
  const devices = GROUP_USERS * DEVICES_PER_USER
  const ms = (x: number) => x.toFixed(1) + ' ms'
  console.log(`send to a ${devices}-device group, first message (claims, Olm sessions, room key): ${ms(coldMs)}`)
  console.log(`send to a ${devices}-device group, later message: ${ms(median(warm))} median of ${WARM_ROUNDS}`)
  console.log(`send after a member left (${devices - DEVICES_PER_USER} devices, new room key): ${ms(rotatedMs)}`)
  if (big.errors.length) throw new Error(`${big.errors.length} errors while sending`)
} finally {
  for (const c of started) c.stop()
  // the clients' renewal timers would keep the process alive
  stopClients()
  await server.close()
}
