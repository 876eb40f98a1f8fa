import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'

import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { startBuiltPage, type BuiltPage } from '../support/builtPage.ts'
import { policyHeaders } from '../support/policy.ts'
import type { StaticServer } from '../support/staticServer.ts'
import type {} from './page/entry.ts'

// The call page built from the web client, served under the shell's policy with the stand-in
// (and its loopback media room) as API and media host, and a browser with fake devices.

const pageRoot = fileURLToPath(new URL('./page', import.meta.url))
const webDir = fileURLToPath(new URL('../../../web/', import.meta.url))

export interface RoomGrant {
  url: string
  token: string
  identity: string
}

export interface FrameCounts {
  sealed: number
  refused: number
  keys: number[]
}

export interface CallRig {
  api: RunningServer
  web: StaticServer
  browser: Browser
  /** Room grants for `devices` devices of one user calling another, all in one room. */
  grants(devices: number): Promise<RoomGrant[]>
  /** A fresh grant for the holder of `grant`, asked of the stand-in again. */
  grantAgain(grant: RoomGrant): Promise<RoomGrant>
  /** A call page in a fresh profile, connected with `grant` and `key` at `index`; resolves with the connect time. */
  join(grant: RoomGrant, key: string | null, index?: number): Promise<{ page: Page; connectMs: number }>
  /** What the room saw of the frames, by identity, over all rooms. */
  frames(): Promise<Record<string, FrameCounts>>
  close(): Promise<void>
}

const CALL_FLAGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--allow-loopback-in-peer-connection',
]

let calls = 0

export async function startCallRig(): Promise<CallRig> {
  const api = await createServer({ port: 0, testMode: true, loopbackMedia: true, config: { powBits: 8 } })
  let built: BuiltPage
  try {
    built = await startBuiltPage({
      root: pageRoot,
      prefix: 'quvo-call-',
      vite: { configFile: join(webDir, 'vite.config.ts'), envDir: webDir },
      headers: (dir) => policyHeaders(api.url, dir),
      browserArgs: CALL_FLAGS,
    })
  } catch (e) {
    await api.close()
    throw e
  }
  const { web: served, browser: running } = built
  const close = async (): Promise<void> => {
    await built.close()
    await api.close()
  }

  const control = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(api.url + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`)
    return (await res.json()) as T
  }

  const grants = async (devices: number): Promise<RoomGrant[]> => {
    calls += 1
    type Device = { access_token: string; user: { id: string } }
    const caller = await control<{ devices: Device[] }>('POST', '/__test/accounts', {
      email: `caller${calls}@quvo.test`,
      devices,
    })
    const callee = await control<{ devices: Device[] }>('POST', '/__test/accounts', {
      email: `callee${calls}@quvo.test`,
      devices: 1,
    })
    const callId = `call-${calls}-0123456789abcdef`
    return Promise.all(
      caller.devices.map(async (d) => {
        const ask = () => callToken(d.access_token, 'u:' + callee.devices[0]!.user.id, callId)
        const grant = await ask()
        asks.set(grant.identity, ask)
        return grant
      }),
    )
  }
  const asks = new Map<string, () => Promise<RoomGrant>>()
  const callToken = async (access: string, conv: string, callId: string): Promise<RoomGrant> => {
    const res = await fetch(api.url + '/v1/calls/token', {
      method: 'POST',
      headers: { authorization: 'Bearer ' + access, 'content-type': 'application/json' },
      body: JSON.stringify({ conv, call_id: callId }),
    })
    if (!res.ok) throw new Error(`call token: ${res.status}`)
    return (await res.json()) as RoomGrant
  }
  const grantAgain = (grant: RoomGrant) => asks.get(grant.identity)!()

  const joinCall = async (grant: RoomGrant, key: string | null, index = 0) => {
    const context = await running.newContext({ permissions: ['camera', 'microphone'] })
    const page = await context.newPage()
    page.on('pageerror', (e) => console.error('page error:', e.message))
    page.on('console', (m) => {
      if (m.type() === 'error') console.error('console:', m.text())
    })
    await page.goto(served.url + '/')
    await page.waitForFunction(() => window.callPage !== undefined)
    const connectMs = await page.evaluate(
      ([url, token, k, i]) => window.callPage.connect(url, token, k, i),
      [grant.url, grant.token, key, index] as const,
    )
    return { page, connectMs }
  }

  const frames = async () => {
    const { rooms } = await control<{ rooms: Record<string, Record<string, FrameCounts>> }>('GET', '/__test/media/frames')
    return Object.assign({}, ...Object.values(rooms)) as Record<string, FrameCounts>
  }

  return { api, web: served, browser: running, grants, grantAgain, join: joinCall, frames, close }
}
