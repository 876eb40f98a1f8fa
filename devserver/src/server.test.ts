import { connect } from 'node:net'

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

  it('answers request targets the URL parser refuses with 400, upgrade or not, and keeps running', async () => {
    server = await createServer()
    const { port } = new URL(server.url)
    const upgrade =
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n'
    for (const target of ['//[/v1/ws', 'http://a:99999/v1/ws', 'http://a:99999/v1/health']) {
      for (const extra of [upgrade, '']) {
        const status = await new Promise<string>((resolve, reject) => {
          const socket = connect(Number(port), '127.0.0.1')
          let text = ''
          socket.on('data', (chunk) => {
            text += chunk.toString()
            if (text.includes('\r\n')) {
              resolve(text.slice(0, text.indexOf('\r\n')))
              socket.destroy()
            }
          })
          socket.on('error', reject)
          socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${extra}\r\n`)
        })
        expect(status, `${target} ${extra ? 'with' : 'without'} upgrade`).toMatch(/^HTTP\/1\.1 400 /)
      }
    }
    expect((await fetch(server.url + '/v1/health')).status).toBe(200)
  })
})
