/// <reference lib="dom" />
// The message engine inside a page: real IndexedDB, the crypto module's WebAssembly build and the
// browser's own fetch and WebSocket. Bundled into one script by messagingBrowser.ts.
import { MessageEngine, type EngineTransport, type FrameData } from '../../../web/src/messaging/messageEngine'
import type { Message } from '../../../web/src/messaging/records'
import { ApiClient } from '../../../web/src/net/apiClient'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { RealtimeSocket } from '../../../web/src/net/realtimeSocket'
import { makeAdapter, type CryptoModule } from '../../../web/src/security/cryptoObjects'
import { CryptoEngine } from '../../../web/src/security/cryptoEngine'
import { instantiateCryptoWasm } from '../../../web/src/security/cryptoWasm'
import { LocalDb } from '../../../web/src/security/localDb'

const TEXT = 'x'.repeat(200)

let lib: CryptoModule | null = null
let dbCount = 0

interface PageClient {
  userId: string
  deviceId: string
  db: LocalDb
  engine: MessageEngine
  sent: FrameData[]
  errors: unknown[]
  stop(): void
}

async function until(check: () => boolean | Promise<boolean>, what: string, timeoutMs = 600_000): Promise<void> {
  const end = Date.now() + timeoutMs
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 2))
  }
}

/**
 * A signed-in device. Without `socket` its sends are kept in `sent` and answered at once; with
 * it the device speaks to the stand-in over a real WebSocket.
 */
async function startClient(
  base: string,
  grant: TokenGrant,
  groups: Map<string, string[]>,
  options: { socket?: boolean; onMessage?: (m: Message) => void } = {},
): Promise<PageClient> {
  const api = new ApiClient({ base })
  api.setTokens(api.fromResponse(grant))
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'bench-' + Date.now() + '-' + ++dbCount)
  const pickleKey = crypto.getRandomValues(new Uint8Array(32))
  const cryptoEngine = new CryptoEngine({
    lib: lib!,
    store: db.cryptoStore(),
    api,
    pickleKey,
    userId: grant.user.id,
    deviceId: grant.device_id,
  })
  await cryptoEngine.init()
  const sent: FrameData[] = []
  const errors: unknown[] = []
  let engine: MessageEngine | null = null
  let socket: RealtimeSocket | null = null
  let transport: EngineTransport
  if (options.socket) {
    const s = new RealtimeSocket({
      url: base.replace(/^http/, 'ws') + '/v1/ws',
      getToken: async () => ((await api.ensureFresh()) ? api.accessToken : null),
      onUnauthorized: () => api.refresh(),
      onFrame: (f) => engine?.handleFrame(f),
      onState: (state) => {
        if (state === 'open') void engine?.onConnected()
      },
      isOnline: () => true,
    })
    socket = s
    transport = {
      get connected() {
        return s.connected
      },
      request: (kind, data) => s.request(kind, data),
      send: (kind, data) => s.send(kind, data),
    }
  } else {
    transport = {
      connected: true,
      request: async (kind, data) => {
        if (kind === 'send') sent.push(structuredClone(data))
        return {}
      },
      send: () => true,
    }
  }
  engine = new MessageEngine({
    userId: grant.user.id,
    deviceId: grant.device_id,
    engine: cryptoEngine,
    transport,
    db,
    groups: { memberIds: async (id) => [...(groups.get(id) ?? [])], roleOf: () => 'member' },
    callbacks: {
      onMessage: (m) => options.onMessage?.(m),
      onError: (e) => errors.push(e),
    },
    ackDelay: 10,
  })
  const started = engine
  socket?.start()
  if (socket) await until(() => socket!.connected, 'the socket to open', 10_000)
  return {
    userId: grant.user.id,
    deviceId: grant.device_id,
    db,
    engine: started,
    sent,
    errors,
    stop: () => {
      started.stop()
      socket?.stop()
      api.stop()
    },
  }
}

let qid = 0
const counter = countTransactions()

/** The deliver frames the relay would hand `to` for these send requests. */
function deliveries(sends: FrameData[], from: PageClient, to: PageClient): FrameData[] {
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
async function pump(frames: FrameData[], to: PageClient, profile?: string): Promise<number> {
  // a title starts the page's profiler for the measured phase (the runner collects it)
  if (profile) console.profile(profile)
  const start = performance.now()
  for (const d of frames) to.engine.handleFrame({ t: 'deliver', d })
  await to.engine.idle()
  const ms = performance.now() - start
  if (profile) console.profileEnd(profile)
  return ms
}

async function sendAll(from: PageClient, conv: string, n: number): Promise<FrameData[]> {
  const before = from.sent.length
  for (let i = 0; i < n; i++) await from.engine.sendText(conv, TEXT)
  await until(() => from.sent.length - before >= n, 'the sends')
  await until(async () => (await from.db.messagesByStatus('sending')).length === 0, 'the outbox')
  return from.sent.slice(before)
}

async function received(c: PageClient, conv: string): Promise<number> {
  return (await c.db.messagesFor(conv)).filter((m) => m.status === 'received').length
}

export interface InboundFigures {
  directMs: number
  groupMs: number
  /** IndexedDB transactions the receiver opened, by stores and mode, in each measured phase. */
  directTransactions: Record<string, number>
  groupTransactions: Record<string, number>
}

/** Direct (Olm) and group (Megolm) inbound of `count` messages each, sender and receiver both here. */
export async function inbound(
  base: string,
  a: TokenGrant,
  b: TokenGrant,
  count: number,
  profile = false,
): Promise<InboundFigures> {
  const groups = new Map([['bench', [a.user.id, b.user.id]]])
  const sender = await startClient(base, a, groups)
  const receiver = await startClient(base, b, groups)
  try {
    // one exchange each way, so the measured messages are normal Olm messages, not pre-key ones
    await pump(deliveries(await sendAll(sender, 'u:' + b.user.id, 1), sender, receiver), receiver)
    await pump(deliveries(await sendAll(receiver, 'u:' + a.user.id, 1), receiver, sender), sender)
    const direct = deliveries(await sendAll(sender, 'u:' + b.user.id, count), sender, receiver)
    counter.take()
    const directMs = await pump(direct, receiver, profile ? 'direct' : undefined)
    const directTransactions = counter.take()
    const storedDirect = await received(receiver, 'u:' + a.user.id)
    if (storedDirect !== count + 1) throw new Error(`expected ${count + 1} direct messages, found ${storedDirect}`)

    // the first group send carries the room key; the measured ones are Megolm only
    await pump(deliveries(await sendAll(sender, 'g:bench', 1), sender, receiver), receiver)
    const group = deliveries(await sendAll(sender, 'g:bench', count), sender, receiver)
    counter.take()
    const groupMs = await pump(group, receiver, profile ? 'group' : undefined)
    const groupTransactions = counter.take()
    const storedGroup = await received(receiver, 'g:bench')
    if (storedGroup !== count + 1) throw new Error(`expected ${count + 1} group messages, found ${storedGroup}`)
    if (receiver.errors.length) throw new Error(`${receiver.errors.length} errors while receiving: ${receiver.errors[0]}`)
    return { directMs, groupMs, directTransactions, groupTransactions }
  } finally {
    sender.stop()
    receiver.stop()
  }
}

export interface GroupSendFigures {
  coldMs: number
  warmMs: number[]
}

/** Sends to a group whose members' devices the stand-in knows, over a real socket. */
export async function groupSend(base: string, owner: TokenGrant, groupId: string, members: string[], warmRounds: number) {
  const groups = new Map([[groupId, [owner.user.id, ...members]]])
  let waiting: { id: string; done: () => void } | null = null
  const big = await startClient(base, owner, groups, {
    socket: true,
    onMessage: (m) => {
      if (waiting && m.id === waiting.id && m.status !== 'sending') waiting.done()
    },
  })
  try {
    const sendOne = async (): Promise<number> => {
      const start = performance.now()
      const accepted = new Promise<void>((done) => (waiting = { id: '', done }))
      // the status changes only after a round trip, so the id is known by then
      const m = await big.engine.sendText('g:' + groupId, TEXT)
      waiting!.id = m.id
      await accepted
      waiting = null
      const status = ((await big.db.getMessage(m.id)) as unknown as Message | undefined)?.status
      if (status !== 'sent' && status !== 'delivered') throw new Error('send ended ' + status)
      return performance.now() - start
    }
    const coldMs = await sendOne()
    const warmMs: number[] = []
    for (let i = 0; i < warmRounds; i++) warmMs.push(await sendOne())
    if (big.errors.length) throw new Error(`${big.errors.length} errors while sending: ${big.errors[0]}`)
    return { coldMs, warmMs }
  } finally {
    big.stop()
  }
}

/** Instantiates the crypto module from its bytes; every client of the page shares it. */
export async function load(wasm: Uint8Array<ArrayBuffer>): Promise<void> {
  lib = await instantiateCryptoWasm(wasm).then(makeAdapter)
}

/** Counts IndexedDB transactions by store names and mode from now on; `take` answers and resets. */
function countTransactions(): { take(): Record<string, number> } {
  let counts: Record<string, number> = {}
  const open = IDBDatabase.prototype.transaction
  IDBDatabase.prototype.transaction = function (this: IDBDatabase, names: string | string[], mode?: IDBTransactionMode, o?: IDBTransactionOptions) {
    const key = [names].flat().join('+') + ' ' + (mode ?? 'readonly')
    counts[key] = (counts[key] ?? 0) + 1
    return open.call(this, names, mode, o)
  } as typeof open
  return {
    take() {
      const out = counts
      counts = {}
      return out
    },
  }
}
