import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { base64ToBytes } from '../app/base64'
import { memoryHolder, type MemoryHolder } from '../security/fakeHolders'
import { setKeyHolder } from '../security/keyHolder'
import { DbBlockedError, LockedError, WrongPasscodeError } from '../security/errors'
import { getOrCreateDataKey, openKeystore, putLockRecord } from '../security/keyStore'
import { LocalDb } from '../security/localDb'
import { sealDataKey } from '../security/lockRecord'
import { openValue, type SealedValue } from '../security/sealed'
import { ApiError } from './apiError'
import type { TokenGrant } from './apiTypes'
import { setSessionClient, useAuthStore } from './authStore'
import { BootTimeoutError } from './bootTimeout'
import { deviceName } from './deviceName'
import type { SocketFrame, WebSocketLike } from './realtimeSocket'
import { SessionClient, type SessionRecord } from './sessionClient'
import type {
  EngineOptions,
  MessengerOptions,
  SessionMessenger,
  SessionParts,
  SessionProfiles,
} from './sessionParts'

const DB = 'quvo-session-test'
const user = { id: 'u1', username: 'ann', display_name: 'Ann' }
const grant: TokenGrant = { access_token: 'A1', refresh_token: 'R1', expires_in: 3_600, user, device_id: 'dev1' }

class FakeWebSocket implements WebSocketLike {
  static all: FakeWebSocket[] = []
  readyState = 0
  sent: string[] = []
  closed = false
  onopen: ((event: unknown) => void) | null = null
  onmessage: ((event: { data: unknown }) => void) | null = null
  onclose: ((event: { code: number; reason: string }) => void) | null = null
  onerror: ((event: unknown) => void) | null = null
  constructor(readonly url: string) {
    FakeWebSocket.all.push(this)
  }
  send(data: string): void {
    this.sent.push(data)
  }
  close(): void {
    this.closed = true
    this.readyState = 3
  }
  open(): void {
    this.readyState = 1
    this.onopen?.({})
  }
  frames(): SocketFrame[] {
    return this.sent.map((s) => JSON.parse(s) as SocketFrame)
  }
}

interface Call {
  method: string
  path: string
  auth?: string
}

/** A stand-in for the server: answers by method and path, 404 otherwise. */
function fakeServer() {
  const calls: Call[] = []
  const routes = new Map<string, () => { status: number; body?: unknown }>()
  const fetchFn: typeof fetch = async (input, init) => {
    const url = new URL(String(input))
    const method = init?.method ?? 'GET'
    const headers = (init?.headers ?? {}) as Record<string, string>
    calls.push({ method, path: url.pathname, auth: headers.Authorization })
    const answer = routes.get(method + ' ' + url.pathname)?.() ?? {
      status: 404,
      body: { error: { code: 'not_found', message: 'no route' } },
    }
    const body = answer.body === undefined ? null : JSON.stringify(answer.body)
    return new Response(body, { status: answer.status })
  }
  return { calls, routes, fetchFn, paths: () => calls.map((c) => c.method + ' ' + c.path) }
}

function fakeParts(log: string[]) {
  const messenger = {
    handleFrame: vi.fn(),
    onConnected: vi.fn(async () => void log.push('messenger connected')),
    flushOutbox: vi.fn(async () => {}),
    syncPrefs: vi.fn(async () => {}),
    syncProfiles: vi.fn(async () => {}),
    syncProfileKeys: vi.fn(async () => {}),
    stop: vi.fn(),
    idle: vi.fn(async () => void log.push('messenger idle')),
  } satisfies SessionMessenger
  const profiles = {
    load: vi.fn(async () => {}),
    current: () => ({ key: 'k', version: 1 }),
    profile: (id: string) => (id === 'u2' ? { version: 1 } : undefined),
    knownUsers: () => ['u2', 'u3'],
    onProfileKey: vi.fn(async () => {}),
  } satisfies SessionProfiles
  const seen: { engine?: EngineOptions; messenger?: MessengerOptions } = {}
  const ctl = {
    load: async (): Promise<unknown> => 'module',
    init: async (): Promise<unknown> => {
      log.push('keys published')
      return { created: true }
    },
  }
  const parts: SessionParts = {
    loadModule: () => {
      log.push('module loaded')
      return ctl.load()
    },
    makeEngine: (options) => {
      seen.engine = options
      return {
        identity: { curve25519: 'C', ed25519: 'E' },
        init: () => ctl.init(),
        close: async () => void log.push('engine closed'),
      }
    },
    makeProfiles: () => profiles,
    makeMessenger: (options) => {
      seen.messenger = options
      return messenger
    },
  }
  return { parts, messenger, profiles, seen, ctl }
}

let holder: MemoryHolder
let server: ReturnType<typeof fakeServer>
let log: string[]
let fakes: ReturnType<typeof fakeParts>
const made: SessionClient[] = []

function newClient(): SessionClient {
  const client = new SessionClient({
    apiBase: 'http://api.test',
    wsUrl: 'ws://api.test/v1/ws',
    parts: fakes.parts,
    dbName: DB,
    fetch: server.fetchFn,
    WebSocket: FakeWebSocket,
  })
  made.push(client)
  client.on('connected', () => log.push('connected'))
  return client
}

/** A sign-in whose one step answers a grant, as the REST client's sign-in methods do. */
function grantFlow(client: SessionClient, answer: TokenGrant = grant) {
  return async () => {
    client.api.setTokens(client.api.fromResponse(answer))
    return answer
  }
}

async function storedSession(): Promise<SessionRecord | undefined> {
  const key = await (await import('../security/keyStore')).getOrCreateDataKey()
  const db = await LocalDb.open(key, DB)
  try {
    return await db.getKV<SessionRecord>('session')
  } finally {
    db.close()
  }
}

async function databaseExists(): Promise<boolean> {
  return (await indexedDB.databases()).some((d) => d.name === DB)
}

const fakeTimers = () => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })

beforeEach(async () => {
  setActivePinia(createPinia())
  holder = memoryHolder()
  setKeyHolder(holder)
  server = fakeServer()
  server.routes.set('POST /v1/auth/logout', () => ({ status: 204 }))
  log = []
  fakes = fakeParts(log)
  FakeWebSocket.all = []
  localStorage.clear()
})

afterEach(async () => {
  for (const c of made.splice(0)) {
    c.stop()
    c.api.setTokens(null)
    c.db?.close()
  }
  vi.useRealTimers()
  setSessionClient(null)
  await LocalDb.destroy(DB)
  const ks = await openKeystore()
  await ks.clear('keys')
  setKeyHolder(null)
})

describe('start', () => {
  it('signs in, then loads the module, publishes keys, authenticates the socket and connects', async () => {
    const client = newClient()
    await client.signIn(grantFlow(client))
    expect(log).toEqual(['module loaded', 'keys published'])
    const ws = FakeWebSocket.all[0]!
    ws.open()
    expect(ws.frames()[0]).toEqual({ t: 'auth', d: { token: 'A1' } })
    await Promise.resolve()
    expect(log).toEqual(['module loaded', 'keys published', 'connected', 'messenger connected'])
    expect(client.identity()).toEqual({ curve25519: 'C', ed25519: 'E' })
    expect(fakes.seen.engine).toMatchObject({ module: 'module', userId: 'u1', deviceId: 'dev1' })
    expect(fakes.seen.engine!.pickleKey).toHaveLength(32)
    expect((await storedSession())?.tokens?.access).toBe('A1')
  })

  it('restores the stored session after a restart, with the same pickle key', async () => {
    const first = newClient()
    await first.signIn(grantFlow(first))
    const pickle = fakes.seen.engine!.pickleKey
    const stored = await first.db!.getKV<string>('pickle_key')
    expect(base64ToBytes(stored!)).toEqual(pickle)
    first.stop()
    first.db!.close()

    const second = newClient()
    expect(await second.restore()).toBe(true)
    expect(second.user).toEqual(user)
    expect(second.deviceId).toBe('dev1')
    expect(second.api.accessToken).toBe('A1')
    expect(fakes.seen.engine!.pickleKey).toEqual(pickle)
    expect(FakeWebSocket.all).toHaveLength(2)
  })

  it.each([
    ['no record', undefined],
    ['a record without tokens', { user, device_id: 'dev1', tokens: null }],
  ])('answers false for %s and keeps the database open', async (_name, record) => {
    const first = newClient()
    if (record) {
      await first.signIn(async () => ({ ticket: 't', next: 'password' }))
      await first.db!.setKV('session', record)
      first.db!.close()
    }
    const client = newClient()
    expect(await client.restore()).toBe(false)
    expect(client.db).not.toBeNull()
    expect(await client.db!.getKV('session')).toEqual(record)
    expect(log).toEqual([])
  })

  it.each([
    ['a failed load', () => ({ load: () => Promise.reject(new Error('bad wasm')) }), 'crypto_load_failed', true],
    ['an ApiError of the key publication', () => ({ init: () => Promise.reject(new ApiError(0, 'network', 'network error')) }), 'network', false],
  ])('fails on %s and undoes nothing', async (_name, change, code, wrapped) => {
    const client = newClient()
    Object.assign(fakes.ctl, change())
    const error = await client.signIn(grantFlow(client)).catch((e: unknown) => e)
    expect((error as { code: string }).code).toBe(code)
    if (wrapped) {
      expect(error).toBeInstanceOf(BootTimeoutError)
      expect((error as Error).cause).toEqual(new Error('bad wasm'))
    } else {
      expect(error).toBeInstanceOf(ApiError)
    }
    expect(client.engine).toBeNull()
    expect(FakeWebSocket.all).toHaveLength(0)
    expect(client.api.accessToken).toBe('A1')
    expect((await storedSession())?.tokens?.access).toBe('A1')
  })

  it.each([
    ['module load', 'load', 30_000, 'crypto_load_failed'],
    ['engine set-up', 'init', 45_000, 'setup_timeout'],
  ] as const)('gives up on a %s that does not end within its limit', async (_name, part, limit, code) => {
    const client = newClient()
    await client.signIn(async () => ({ ticket: 't', next: 'password' }))
    client.user = user
    client.deviceId = 'dev1'
    let called = false
    // the clock is faked from the call on, so the limit's timer is the first one it sees
    fakes.ctl[part] = () => {
      called = true
      fakeTimers()
      return new Promise(() => {})
    }
    let outcome: unknown = 'running'
    client.start().catch((e: unknown) => (outcome = e))
    while (!called) await new Promise((r) => setImmediate(r))
    await vi.advanceTimersByTimeAsync(limit - 1)
    expect(outcome).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(outcome).toBeInstanceOf(BootTimeoutError)
    expect((outcome as BootTimeoutError).code).toBe(code)
    expect((outcome as BootTimeoutError).message).toBe(code)
  })

  it('flushes the outbox every 15 s only while connected, and stops with the session', async () => {
    fakeTimers()
    const client = newClient()
    await client.signIn(grantFlow(client))
    await vi.advanceTimersByTimeAsync(15_000)
    expect(fakes.messenger.flushOutbox).not.toHaveBeenCalled()
    const ws = FakeWebSocket.all[0]!
    ws.open()
    ws.onmessage?.({ data: JSON.stringify({ t: 'pong', d: {} }) })
    await vi.advanceTimersByTimeAsync(15_000)
    expect(fakes.messenger.flushOutbox).toHaveBeenCalledTimes(1)
    client.stop()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(fakes.messenger.flushOutbox).toHaveBeenCalledTimes(1)
    expect(fakes.messenger.stop).toHaveBeenCalled()
    expect(client.socket).toBeNull()
    expect(client.user).toEqual(user)
  })

  it('raises avatar for me and every known user with a profile once the profiles have loaded', async () => {
    const client = newClient()
    const avatars: string[] = []
    client.on('avatar', (id) => avatars.push(id))
    await client.signIn(grantFlow(client))
    await Promise.resolve()
    expect(avatars).toEqual(['u1', 'u2'])
  })
})

describe('lock', () => {
  it('boots locked without opening the database, and opens only with the passcode', async () => {
    const first = newClient()
    await first.signIn(grantFlow(first))
    await first.enableLock('2468')
    expect(await first.lockEnabled()).toBe(true)
    first.stop()
    first.db!.close()

    const client = newClient()
    await expect(client.restore()).rejects.toThrow(LockedError)
    expect(client.db).toBeNull()
    await expect(client.unlock('1357')).rejects.toThrow(WrongPasscodeError)
    expect(await client.unlock('2468')).toBe(true)
    expect(client.user).toEqual(user)
    expect(FakeWebSocket.all).toHaveLength(2)
  })

  it('unlocking a lock record with no session behind it answers false', async () => {
    const raw = crypto.getRandomValues(new Uint8Array(32))
    await putLockRecord(await sealDataKey(raw, '2468', 1_000))
    const client = newClient()
    expect(await client.unlock('2468')).toBe(false)
    expect(client.db).not.toBeNull()
  })
})

describe('sign-out and session loss', () => {
  async function signedIn() {
    const client = newClient()
    await client.signIn(grantFlow(client))
    FakeWebSocket.all[0]!.open()
    expect(holder.stored()).not.toBeNull()
    return client
  }

  async function expectWiped(client: SessionClient) {
    expect(client.db).toBeNull()
    expect(await databaseExists()).toBe(false)
    expect(holder.stored()).toBeNull()
    expect(client.user).toBeNull()
    expect(client.deviceId).toBe('')
    expect(client.api.getTokens()).toBeNull()
    expect(client.socket).toBeNull()
    expect(FakeWebSocket.all[0]!.closed).toBe(true)
  }

  it.each([
    ['telling the server', true, ['POST /v1/auth/logout']],
    ['without telling the server', false, []],
  ])('logout %s wipes the database, the credential-store key and the session', async (_n, tell, calls) => {
    const client = await signedIn()
    await client.logout(tell)
    expect(server.paths()).toEqual(calls)
    if (tell) expect(server.calls[0]!.auth).toBe('Bearer A1')
    await expectWiped(client)
  })

  it('wipes even when the server refuses the sign-out', async () => {
    server.routes.set('POST /v1/auth/logout', () => ({ status: 503 }))
    const client = await signedIn()
    await client.logout()
    await expectWiped(client)
  })

  it('leaves no session in a store whose deletion another tab blocks', async () => {
    const client = await signedIn()
    const blocker = await openDB(DB)
    try {
      fakeTimers()
      let outcome: unknown = 'running'
      void client.logout(false).then(
        () => (outcome = 'done'),
        (e: unknown) => (outcome = e),
      )
      // the logout waits on a real socket too: bound the loop by real time, not by turns
      const deadline = performance.now() + 15_000
      while (outcome === 'running' && performance.now() < deadline) {
        await new Promise((r) => setImmediate(r))
        await vi.advanceTimersByTimeAsync(500)
      }
      expect(outcome, String(outcome)).toBeInstanceOf(DbBlockedError)
      expect(holder.stored()).not.toBeNull()
      const sealed = (await blocker.get('kv', 'session')) as SealedValue
      const record = await openValue<SessionRecord>(await getOrCreateDataKey(), sealed)
      expect(record).toEqual({ user, device_id: 'dev1', tokens: null })
    } finally {
      blocker.close()
    }
  })

  it('a revoked device wipes its local data and the auth store ends signed out', async () => {
    server.routes.set('GET /v1/me', () => ({ status: 401, body: { error: { code: 'device_revoked', message: 'x' } } }))
    const client = await signedIn()
    setSessionClient(client)
    const auth = useAuthStore()
    auth.status = 'ready'
    await expect(client.api.me()).rejects.toThrow()
    await vi.waitFor(() => expect(auth.status).toBe('signed_out'))
    expect(auth.signedOutReason).toBe('revoked')
    await expectWiped(client)
  })

  it('erasing a locked device leaves nothing behind', async () => {
    const client = await signedIn()
    await client.eraseLocked()
    await expectWiped(client)
  })
})

describe('sign-in', () => {
  it('wipes and re-creates the store and data key at each step, and writes no record before tokens', async () => {
    const client = newClient()
    const step = { ticket: 't', next: 'password' }
    expect(await client.signIn(async () => step)).toEqual(step)
    const firstKey = holder.stored()
    expect(await client.db!.getKV('session')).toBeUndefined()
    await client.db!.setKV('leftover', 1)
    await client.signIn(grantFlow(client))
    expect(holder.stored()).not.toEqual(firstKey)
    expect(await client.db!.getKV('leftover')).toBeUndefined()
    expect(await client.db!.getKV('session')).toMatchObject({ user, device_id: 'dev1' })
  })

  it('an abandoned attempt never writes into the next one', async () => {
    server.routes.set('POST /v1/auth/refresh', () => ({ status: 200, body: { ...grant, access_token: 'A2' } }))
    const client = newClient()
    fakes.ctl.init = () => Promise.reject(new ApiError(0, 'network', 'network error'))
    await expect(client.signIn(grantFlow(client, { ...grant, expires_in: 120 }))).rejects.toThrow()
    fakeTimers()
    await client.signIn(async () => ({ ticket: 't', next: 'password' }))
    expect(client.user).toBeNull()
    expect(client.deviceId).toBe('')
    expect(client.api.getTokens()).toBeNull()
    await vi.advanceTimersByTimeAsync(120_000)
    expect(server.paths()).not.toContain('POST /v1/auth/refresh')
    vi.useRealTimers()
    expect(await client.db!.getKV('session')).toBeUndefined()
  })

  it('an attempt after a running session stops it first', async () => {
    const client = newClient()
    await client.signIn(grantFlow(client))
    await client.signIn(async () => ({ ticket: 't', next: 'password' }))
    expect(FakeWebSocket.all[0]!.closed).toBe(true)
    expect(client.socket).toBeNull()
    expect(client.engine).toBeNull()
  })

  it.each([
    ['a sign-out', async (c: SessionClient) => c.logout(false)],
    ['a sign-in over the running session', async (c: SessionClient) => void (await c.signIn(async () => ({ ticket: 't', next: 'password' })))],
  ])('%s closes the crypto engine once the messenger is idle', async (_n, end) => {
    const client = newClient()
    await client.signIn(grantFlow(client))
    log.length = 0
    await end(client)
    await vi.waitFor(() => expect(log).toEqual(['messenger idle', 'engine closed']))
  })

  it('a start whose key set-up fails closes the engine it made', async () => {
    const client = newClient()
    fakes.ctl.init = async () => {
      throw new Error('offline')
    }
    await expect(client.signIn(grantFlow(client))).rejects.toThrow('offline')
    await vi.waitFor(() => expect(log).toContain('engine closed'))
    expect(client.engine).toBeNull()
  })

  it('login signs in by password under the device name', async () => {
    server.routes.set('POST /v1/auth/login', () => ({ status: 200, body: grant }))
    const client = newClient()
    await client.login('a@b.c', 'secret')
    expect(server.paths()).toContain('POST /v1/auth/login')
    expect(client.user).toEqual(user)
    expect((await client.db!.getKV<SessionRecord>('session'))?.tokens?.access).toBe('A1')
    expect(log).toEqual(['module loaded', 'keys published'])
  })
})

describe('events and server events', () => {
  async function running() {
    const client = newClient()
    await client.signIn(grantFlow(client))
    FakeWebSocket.all[0]!.open()
    const events: unknown[] = []
    const lost: string[] = []
    client.on('event', (e) => events.push(e))
    client.on('authLost', (r) => lost.push(r))
    return { client, events, lost, callbacks: fakes.seen.messenger!.callbacks }
  }

  it.each([
    ['device_revoked for this device', { kind: 'device_revoked', device_id: 'dev1' }, 0, ['revoked']],
    ['device_revoked for another device', { kind: 'device_revoked', device_id: 'dev2' }, 1, []],
    ['contact_added', { kind: 'contact_added' }, 1, []],
  ])('%s', async (_name, event, raised, lost) => {
    const r = await running()
    r.callbacks.onEvent(event)
    expect(r.events).toHaveLength(raised)
    expect(r.lost).toEqual(lost)
  })

  it('resends the stored preferences with their old time when my devices change', async () => {
    const r = await running()
    const record = { read_receipts: false, typing: true, ts: 42 }
    await r.client.db!.setKV('prefs', record)
    r.callbacks.onEvent({ kind: 'devices_changed', user_id: 'u2' })
    r.callbacks.onEvent({ kind: 'devices_changed', user_id: 'u1' })
    await vi.waitFor(() => expect(fakes.messenger.syncPrefs).toHaveBeenCalledTimes(1))
    expect(fakes.messenger.syncPrefs).toHaveBeenCalledWith(record)
    expect(r.events).toHaveLength(2)
  })

  it('caches group members for 30 s, answers roles from the cache, and drops it on group_updated', async () => {
    let gets = 0
    server.routes.set('GET /v1/groups/g%2F1', () => {
      gets++
      return {
        status: 200,
        body: { group: { id: 'g/1', members: [{ user: { id: 'u1' }, role: 'owner' }, { user: { id: 'u2' }, role: 'member' }] } },
      }
    })
    const r = await running()
    fakeTimers()
    expect(await r.client.groupMemberIds('g/1')).toEqual(['u1', 'u2'])
    expect(await r.client.groupRole('g/1', 'u1')).toBe('owner')
    expect(gets).toBe(1)
    await r.client.groupMemberIds('g/1', true)
    expect(gets).toBe(2)
    await vi.advanceTimersByTimeAsync(30_000)
    await r.client.groupMemberIds('g/1')
    expect(gets).toBe(3)
    r.callbacks.onEvent({ kind: 'group_updated', group_id: 'g/1' })
    await r.client.groupMemberIds('g/1')
    expect(gets).toBe(4)
    expect(r.events).toHaveLength(1)
  })

  it('keeps the other listeners running when one throws', async () => {
    const client = newClient()
    const seen: string[] = []
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {})
    client.on('zone', () => {
      throw new Error('boom')
    })
    client.on('zone', (z) => seen.push(z))
    const off = client.on('zone', (z) => seen.push('off ' + z))
    off()
    client.emit('zone', 'Europe/Berlin')
    expect(seen).toEqual(['Europe/Berlin'])
    expect(quiet).toHaveBeenCalled()
  })
})

describe('switches and preferences', () => {
  it.each([
    [null, true],
    ['1', true],
    ['yes', true],
    ['0', false],
  ])('"quvo.typing" = %s reads as %s', async (value, on) => {
    if (value !== null) localStorage.setItem('quvo.typing', value)
    const client = newClient()
    await client.signIn(grantFlow(client))
    expect(fakes.seen.messenger!.typing()).toBe(on)
  })

  it.each([
    ['both switches', { read_receipts: false, typing: false, ts: 1 }, '0', '0'],
    ['no boolean typing', { read_receipts: true, ts: 1 }, '1', 'yes'],
  ])('a prefs record with %s writes the switches, then raises prefs', async (_n, record, receipts, typing) => {
    localStorage.setItem('quvo.typing', 'yes')
    const client = newClient()
    await client.signIn(grantFlow(client))
    const raised: unknown[] = []
    client.on('prefs', (r) => raised.push([r, localStorage.getItem('quvo.readReceipts')]))
    fakes.seen.messenger!.callbacks.onPrefs(record)
    expect(localStorage.getItem('quvo.readReceipts')).toBe(receipts)
    expect(localStorage.getItem('quvo.typing')).toBe(typing)
    expect(raised).toEqual([[record, receipts]])
  })

  it.each([
    [null, 'Europe/Oslo'],
    ['0', ''],
  ])('with "quvo.shareTz" = %s the engine is given the zone %j', async (value, zone) => {
    if (value !== null) localStorage.setItem('quvo.shareTz', value)
    const client = new SessionClient({
      apiBase: 'http://api.test',
      wsUrl: 'ws://api.test/v1/ws',
      parts: fakes.parts,
      dbName: DB,
      fetch: server.fetchFn,
      WebSocket: FakeWebSocket,
      localZone: () => 'Europe/Oslo',
    })
    made.push(client)
    await client.signIn(grantFlow(client))
    // "" while sharing is off, so my contacts clear the zone they hold
    expect(fakes.seen.messenger!.profile.tz()).toBe(zone)
  })

  it('a switch change is stored and pushed with both switches', async () => {
    const client = newClient()
    client.setTyping(false)
    expect(localStorage.getItem('quvo.typing')).toBe('0')
    await client.signIn(grantFlow(client))
    client.setReadReceipts(false)
    await Promise.resolve()
    expect(fakes.messenger.syncPrefs).toHaveBeenCalledTimes(1)
    expect(fakes.messenger.syncPrefs.mock.calls[0]).toEqual([
      expect.objectContaining({ read_receipts: false, typing: false }),
    ])
  })

  it('raises zone only on a change or when forced, and syncs profiles while connected', async () => {
    const client = newClient()
    await client.signIn(grantFlow(client))
    FakeWebSocket.all[0]!.open()
    const zones: string[] = []
    client.on('zone', (z) => zones.push(z))
    client.checkZone()
    expect(zones).toEqual([])
    client.checkZone(true)
    localStorage.setItem('quvo.shareTz', '0')
    client.checkZone()
    await Promise.resolve()
    expect(zones).toHaveLength(2)
    expect(zones[1]).toBe('')
    expect(fakes.messenger.syncProfiles).toHaveBeenCalledTimes(2)
  })
})

describe('device name', () => {
  const chromeWin = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'
  it.each([
    [chromeWin, false, 'Chrome on Windows (Web)'],
    [chromeWin + ' Edg/120.0', false, 'Edge on Windows (Web)'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0', false, 'Firefox on Linux (Web)'],
    ['Mozilla/5.0 (Linux; Android 14) Chrome/120.0', false, 'Chrome on Android (Web)'],
    ['curl/8', false, 'Browser (Web)'],
    [chromeWin, true, 'Quvo Desktop on Windows'],
    ['QtWebEngine/6.4.2', true, 'Quvo Desktop'],
  ])('%s (desktop %s) → %s', (ua, desktop, name) => {
    expect(deviceName(ua, desktop)).toBe(name)
  })
})
