import 'fake-indexeddb/auto'
import '../../../web/src/security/testing/cryptoWasmFile'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { ApiError } from '../../../web/src/net/apiError'
import type { SocketState } from '../../../web/src/net/realtimeSocket'
import { SessionClient } from '../../../web/src/net/sessionClient'
import { pageParts } from '../../../web/src/net/pageParts'
import type { SessionParts } from '../../../web/src/net/sessionParts'
import { openKeystore } from '../../../web/src/security/keyStore'
import { LocalDb } from '../../../web/src/security/localDb'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import { client as plainClient, mailedCode, NodeWebSocket, proof, startServer } from './harness.ts'

const DB = 'quvo-contract-session'

// The page's own parts, with the compiled module read from disk instead of fetched.
const parts: SessionParts = { ...pageParts, loadModule: () => loadTestModule() }

let server: RunningServer
const made: SessionClient[] = []

function pageClient(): { client: SessionClient; states: SocketState[]; errors: unknown[] } {
  const client = new SessionClient({
    apiBase: server.url,
    wsUrl: server.url.replace(/^http/, 'ws') + '/v1/ws',
    parts,
    dbName: DB,
    WebSocket: NodeWebSocket,
    userAgent: () => 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0',
  })
  const states: SocketState[] = []
  const errors: unknown[] = []
  client.on('state', (s) => states.push(s))
  client.on('error', (e) => errors.push(e))
  made.push(client)
  return { client, states, errors }
}

async function until(check: () => boolean, what: string): Promise<void> {
  const end = Date.now() + 5_000
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 5))
  }
}

/** Drops the page: the session stops and the database connection goes, nothing is wiped. */
function unload(client: SessionClient): void {
  client.stop()
  client.api.setTokens(null)
  client.db?.close()
}

beforeEach(async () => {
  // the session listens to the page's window and document
  vi.stubGlobal('window', new EventTarget())
  vi.stubGlobal('document', Object.assign(new EventTarget(), { visibilityState: 'visible' }))
  server = await startServer()
})

afterEach(async () => {
  for (const c of made.splice(0)) unload(c)
  await LocalDb.destroy(DB)
  await (await openKeystore()).clear('keys')
  vi.unstubAllGlobals()
  await server.close()
})

describe('session client against the stand-in', () => {
  it('signs up by e-mail code, restores after a restart, and signs out', async () => {
    const email = 'ann@example.test'
    const { client, states, errors } = pageClient()
    const device = { name: client.deviceName(), platform: 'web' as const }
    expect(device.name).toBe('Chrome on Linux (Web)')

    await client.api.emailStart(email, 'en', await proof(client.api))
    const code = await mailedCode(server, email)
    const step = await client.signIn(() => client.api.emailVerify(email, code, device))
    expect(step).toMatchObject({ next: expect.any(String) })
    expect(client.user).toBeNull()
    if (!('ticket' in step)) throw new Error('expected the profile step')
    const grant = await client.signIn(() => client.api.emailProfile(step.ticket, 'Ann', device))

    expect(client.user?.id).toBe(grant.user.id)
    expect(client.deviceId).toBe(grant.device_id)
    const identity = client.identity()
    expect(identity?.ed25519).toMatch(/.{40,}/)
    expect(await client.api.keyCount()).toBeGreaterThan(0)
    await until(() => states.includes('open'), 'the socket')
    expect(await client.socket!.request('ping', {})).toBeDefined()
    expect(errors).toEqual([])

    unload(client)
    const next = pageClient()
    expect(await next.client.restore()).toBe(true)
    expect(next.client.user?.id).toBe(grant.user.id)
    expect(next.client.deviceId).toBe(grant.device_id)
    expect(next.client.identity()).toEqual(identity)
    await until(() => next.states.includes('open'), 'the restored socket')
    await next.client.socket!.request('ping', {})
    expect(next.errors).toEqual([])
    const sentWith = next.client.api.accessToken!

    await next.client.logout()
    expect(next.client.db).toBeNull()
    expect((await indexedDB.databases()).some((d) => d.name === DB)).toBe(false)
    const other = plainClient(server)
    other.api.setTokens({ access: sentWith, refresh: 'gone', expiresAt: Date.now() + 3_600_000 })
    const refused = await other.api.me().catch((e: unknown) => e)
    expect(refused).toBeInstanceOf(ApiError)
    expect((refused as ApiError).status).toBe(401)
    other.api.stop()

    const after = pageClient()
    expect(await after.client.restore()).toBe(false)
  })

  it('a start whose key publication the server cannot take fails, and the next load tries again', async () => {
    const email = 'bob@example.test'
    const { client } = pageClient()
    const device = { name: client.deviceName(), platform: 'web' as const }
    await client.api.emailStart(email, 'en', await proof(client.api))
    const step = await client.signIn(async () => client.api.emailVerify(email, await mailedCode(server, email), device))
    if (!('ticket' in step)) throw new Error('expected the profile step')
    const realFetch = globalThis.fetch
    const failing = vi.spyOn(globalThis, 'fetch').mockImplementation((input, init) =>
      String(input).endsWith('/v1/keys') ? Promise.reject(new TypeError('fetch failed')) : realFetch(input, init),
    )
    const error = await client.signIn(() => client.api.emailProfile(step.ticket, 'Bob', device)).catch((e: unknown) => e)
    expect((error as ApiError).code).toBe('network')
    failing.mockRestore()
    unload(client)

    const next = pageClient()
    expect(await next.client.restore()).toBe(true)
    expect(await next.client.api.keyCount()).toBeGreaterThan(0)
  })
})
