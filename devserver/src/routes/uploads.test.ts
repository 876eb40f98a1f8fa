import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { control, startServer } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

let server: RunningServer
let grant: TokenGrant

beforeEach(async () => {
  server = await startServer()
  grant = (await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email: 'a@quvo.test', devices: 1 })).devices[0]!
})

afterEach(async () => {
  await server.close()
})

async function call(method: string, path: string, body?: unknown) {
  const res = await fetch(server.url + path, {
    method,
    headers: { authorization: 'Bearer ' + grant.access_token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  return { status: res.status, body: (text ? JSON.parse(text) : {}) as Record<string, any> }
}

async function ticket(size: number) {
  const answer = await call('POST', '/v1/uploads', { size })
  expect(answer.status).toBe(200)
  return answer.body as { file_id: string; upload_url: string; method: string; headers: Record<string, string> }
}

const put = (url: string, bytes: Uint8Array<ArrayBuffer>) =>
  fetch(url, { method: 'PUT', headers: { 'content-type': 'application/octet-stream' }, body: bytes })

describe('upload routes', () => {
  it('stores exactly one body of the announced length and serves it on a short-lived address', async () => {
    const bytes = new Uint8Array(1000).map((_, i) => i & 0xff)
    const t = await ticket(bytes.length)
    expect(t.file_id).toMatch(/^[A-Za-z0-9-]{1,64}$/)
    expect(t.method).toBe('PUT')
    expect(new URL(t.upload_url).pathname).toMatch(/^\/blobs\/up\/[A-Za-z0-9_-]{43}$/)
    expect((await put(t.upload_url, bytes)).status).toBe(204)
    // the address is spent
    expect((await put(t.upload_url, bytes)).status).toBe(403)

    const down = await call('POST', `/v1/uploads/${t.file_id}/download`)
    expect(down.status).toBe(200)
    const res = await fetch(down.body.download_url)
    expect(res.status).toBe(200)
    expect(new Uint8Array(await res.arrayBuffer())).toEqual(bytes)

    await control(server, 'POST', '/__test/clock', { advance_ms: 301_000 })
    expect((await fetch(down.body.download_url)).status).toBe(403)
    expect((await call('POST', '/v1/uploads/nofile/download')).status).toBe(404)
  })

  it('refuses bodies of another length, spending the address', async () => {
    for (const length of [999, 1001]) {
      const t = await ticket(1000)
      expect((await put(t.upload_url, new Uint8Array(length))).status).toBe(400)
      expect((await put(t.upload_url, new Uint8Array(1000))).status).toBe(403)
      expect((await call('POST', `/v1/uploads/${t.file_id}/download`)).status).toBe(404)
    }
  })

  it('lets an upload address expire', async () => {
    const t = await ticket(10)
    await control(server, 'POST', '/__test/clock', { advance_ms: 901_000 })
    expect((await put(t.upload_url, new Uint8Array(10))).status).toBe(403)
  })

  it('checks size, purpose and the bearer', async () => {
    const cases: [unknown, number][] = [
      [{ size: 104_857_600 }, 200],
      [{ size: 104_857_601 }, 413],
      [{ size: 0 }, 400],
      [{ size: 1.5 }, 400],
      [{ size: '10' }, 400],
      [{ size: 10, purpose: 'avatar' }, 200],
      [{ size: 10, purpose: 'story' }, 200],
      [{ size: 10, purpose: 'other' }, 400],
      [{ size: 0, probe: true }, 200],
    ]
    for (const [body, status] of cases) expect([body, (await call('POST', '/v1/uploads', body)).status]).toEqual([body, status])
    const anonymous = await fetch(server.url + '/v1/uploads', { method: 'POST', body: '{"size":10}' })
    expect(anonymous.status).toBe(401)
  })

  it('answers 501 everywhere while attachments are switched off', async () => {
    const t = await ticket(16)
    expect((await put(t.upload_url, new Uint8Array(16))).status).toBe(204)
    await control(server, 'PUT', '/__test/config', { attachments: false })
    for (const [path, body] of [
      ['/v1/uploads', { size: 0, probe: true }],
      ['/v1/uploads', { size: 16 }],
      [`/v1/uploads/${t.file_id}/download`, undefined],
    ] as const) {
      const answer = await call('POST', path, body)
      expect(answer.status).toBe(501)
      expect(answer.body.error.code).toBe('attachments_disabled')
    }
  })

  it('corrupts a stored file on request', async () => {
    const t = await ticket(4)
    await put(t.upload_url, new Uint8Array([1, 2, 3, 4]))
    await control(server, 'POST', `/__test/blobs/${t.file_id}/corrupt`)
    const down = await call('POST', `/v1/uploads/${t.file_id}/download`)
    expect(new Uint8Array(await (await fetch(down.body.download_url)).arrayBuffer())).toEqual(new Uint8Array([1, 2, 2, 4]))
  })

  it('answers the preflight of allowed page origins only', async () => {
    const t = await ticket(4)
    const preflight = (origin: string) =>
      fetch(t.upload_url, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'PUT', 'access-control-request-headers': 'content-type' },
      })
    const page = await preflight('http://127.0.0.1:5173')
    expect(page.status).toBe(204)
    expect(page.headers.get('access-control-allow-origin')).toBe('http://127.0.0.1:5173')
    expect(page.headers.get('access-control-allow-methods')).toContain('PUT')
    expect(page.headers.get('access-control-allow-headers')?.toLowerCase()).toContain('content-type')
    expect((await preflight('https://evil.test')).headers.get('access-control-allow-origin')).toBeNull()

    const res = await fetch(t.upload_url, { method: 'PUT', headers: { origin: 'http://localhost:5173' }, body: new Uint8Array(4) })
    expect(res.headers.get('access-control-allow-origin')).toBe('http://localhost:5173')
  })
})
