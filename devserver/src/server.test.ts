import { afterEach, describe, expect, it } from 'vitest'

import { createServer, type RunningServer } from './server.ts'

describe('createServer', () => {
  let server: RunningServer | undefined
  afterEach(async () => {
    await server?.close()
    server = undefined
  })

  it('listens on loopback only and answers health', async () => {
    server = await createServer()
    expect(server.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/)
    const res = await fetch(server.url + '/v1/health')
    expect(res.status).toBe(200)
    expect(await res.json()).toEqual({ ok: true })
  })

  it('answers an unknown endpoint with the error object', async () => {
    server = await createServer()
    const res = await fetch(server.url + '/v1/nothing')
    expect(res.status).toBe(404)
    expect(await res.json()).toEqual({ error: { code: 'not_found', message: 'no such endpoint' } })
  })
})
