/// <reference lib="dom" />
// One signed-in device as the page runs it: REST client, local database, crypto engine over the
// compiled module, realtime socket and message engine. Shared by the relay tests and the benchmark.
import 'fake-indexeddb/auto'

import { randomBytes } from 'node:crypto'

import type { EngineCallbacks } from '../../../web/src/messaging/engine/types'
import {
  type CallSignalEvent,
  MessageEngine,
  type EngineTransport,
  type FrameData,
  type MessageEngineOptions,
  type PeerZone,
  type PrefsRecord,
} from '../../../web/src/messaging/messageEngine'
import type { MemberRole } from '../../../web/src/messaging/mentions'
import type { Message } from '../../../web/src/messaging/records'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { RealtimeSocket } from '../../../web/src/net/realtimeSocket'
import { CryptoEngine } from '../../../web/src/security/cryptoEngine'
import { LocalDb } from '../../../web/src/security/localDb'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import { client, control, NodeWebSocket, type Client } from './harness.ts'

export interface RealClientOptions {
  /** Members per group id, read at every group send (the stand-in's copy is set separately). */
  groups?: Map<string, string[]>
  /** Reads group members and roles from the server at every send instead of `groups`. */
  liveGroups?: boolean
  /** Replaces the socket: requests are answered by this function and nothing is received. */
  transport?: EngineTransport
  /** Called with every message the engine announces, after it is recorded. */
  onMessage?: (m: Message, isNew: boolean) => void
  /** My shared zone and profile key, as the client object answers them. */
  profile?: MessageEngineOptions['profile']
  profileKey?: MessageEngineOptions['profileKey']
  /** More engine callbacks (those not recorded here). */
  callbacks?: Pick<EngineCallbacks, 'onLists' | 'onEvent' | 'onStory'>
  /** Called each time the socket opens, after the engine heard of it. */
  onOpen?: () => void
}

export interface RealClient {
  userId: string
  deviceId: string
  api: Client['api']
  db: LocalDb
  crypto: CryptoEngine
  engine: MessageEngine
  socket: RealtimeSocket | null
  /** The socket as the engine uses it; requests through it are recorded. */
  transport: EngineTransport
  /** Every request the engine made, in order. */
  requests: { kind: string; data: FrameData }[]
  messages: { m: Message; isNew: boolean }[]
  readSyncs: { conv: string; ids: string[] }[]
  typing: { conv: string; user: string; on: boolean }[]
  zones: { user: string; zone: PeerZone }[]
  profileKeys: { user: string; version: number }[]
  prefs: PrefsRecord[]
  callSignals: CallSignalEvent[]
  errors: unknown[]
  dropAcks(on: boolean): void
  stored(id: string): Promise<Message | undefined>
  newMessages(): Message[]
  stop(): void
}

let dbCount = 0

/** Seeds an account with signed-in devices. */
export async function account(server: RunningServer, email: string, devices = 1) {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', {
    email,
    devices,
  })
  return { userId: out.user.id, grants: out.devices }
}

/** Starts a device: crypto engine initialised (keys published), socket connected when it has one. */
export async function startClient(
  server: RunningServer,
  grant: TokenGrant,
  options: RealClientOptions = {},
): Promise<RealClient> {
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'real-client-' + ++dbCount)
  const cryptoEngine = new CryptoEngine({
    lib: await loadTestModule(),
    store: db.cryptoStore(),
    api: c.api,
    pickleKey: new Uint8Array(randomBytes(32)),
    userId: grant.user.id,
    deviceId: grant.device_id,
  })
  await cryptoEngine.init()

  const requests: RealClient['requests'] = []
  const messages: RealClient['messages'] = []
  const readSyncs: RealClient['readSyncs'] = []
  const typing: RealClient['typing'] = []
  const zones: RealClient['zones'] = []
  const profileKeys: RealClient['profileKeys'] = []
  const prefs: PrefsRecord[] = []
  const callSignals: CallSignalEvent[] = []
  const errors: unknown[] = []
  let engine: MessageEngine | null = null
  let dropAcks = false
  let socket: RealtimeSocket | null = null
  let inner: EngineTransport
  if (options.transport) {
    inner = options.transport
  } else {
    const s = new RealtimeSocket({
      url: server.url.replace(/^http/, 'ws') + '/v1/ws',
      getToken: async () => ((await c.api.ensureFresh()) ? c.api.accessToken : null),
      onUnauthorized: () => c.api.refresh(),
      onFrame: (f) => engine?.handleFrame(f),
      onState: (state) => {
        if (state === 'open') void engine?.onConnected().then(() => options.onOpen?.())
      },
      WebSocket: NodeWebSocket,
      isOnline: () => true,
    })
    socket = s
    inner = {
      get connected() {
        return s.connected
      },
      request: (kind, data) => s.request(kind, data),
      send: (kind, data) => s.send(kind, data),
    }
  }
  const transport: EngineTransport = {
    get connected() {
      return inner.connected
    },
    request: (kind, data) => {
      requests.push({ kind, data: structuredClone(data) })
      return inner.request(kind, data)
    },
    send: (kind, data) => (kind === 'ack' && dropAcks ? false : inner.send(kind, data)),
  }
  const groups = options.groups ?? new Map<string, string[]>()
  engine = new MessageEngine({
    userId: grant.user.id,
    deviceId: grant.device_id,
    engine: cryptoEngine,
    transport,
    db,
    groups: options.liveGroups
      ? {
          memberIds: async (id) => ((await c.api.group(id))?.members as { user: { id: string } }[]).map((m) => m.user.id),
          roleOf: async (id, userId) =>
            ((await c.api.group(id))?.members as { user: { id: string }; role: MemberRole }[]).find((m) => m.user.id === userId)?.role,
        }
      : { memberIds: async (id) => [...(groups.get(id) ?? [])], roleOf: () => 'member' },
    callbacks: {
      ...options.callbacks,
      onMessage: (m, isNew) => {
        messages.push({ m: structuredClone(m), isNew })
        options.onMessage?.(m, isNew)
      },
      onReadSync: (conv, ids) => readSyncs.push({ conv, ids }),
      onTyping: (conv, user, on) => typing.push({ conv, user, on }),
      onProfile: (user, zone) => zones.push({ user, zone }),
      onProfileKey: (user, key) => profileKeys.push({ user, version: key.version }),
      onPrefs: (record) => prefs.push(record),
      onCallSignal: (signal) => callSignals.push(structuredClone(signal)),
      onError: (e) => errors.push(e),
    },
    profile: options.profile,
    profileKey: options.profileKey,
    ackDelay: 10,
  })
  const started = engine
  socket?.start()
  if (socket) await until(() => socket!.connected, 'the socket to open')
  return {
    userId: grant.user.id,
    deviceId: grant.device_id,
    api: c.api,
    db,
    crypto: cryptoEngine,
    engine: started,
    socket,
    transport,
    requests,
    messages,
    readSyncs,
    typing,
    zones,
    profileKeys,
    prefs,
    callSignals,
    errors,
    dropAcks: (on) => (dropAcks = on),
    stored: async (id) => (await db.getMessage(id)) as unknown as Message | undefined,
    newMessages: () => messages.filter((e) => e.isNew).map((e) => e.m),
    stop: () => {
      started.stop()
      socket?.stop()
      c.api.stop()
    },
  }
}

/** Polls `check` until it holds. */
export async function until(check: () => boolean | Promise<boolean>, what: string, timeoutMs = 10_000): Promise<void> {
  const end = Date.now() + timeoutMs
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 5))
  }
}
