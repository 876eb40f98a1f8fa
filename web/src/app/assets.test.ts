import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { AssetError, readAsset, readAssetJson, readAssetText } from './assets'

// A real server on loopback that the page's origin points at.
const files: Record<string, { type: string; body: Buffer }> = {
  '/assets/mod.wasm': { type: 'application/wasm', body: Buffer.from([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, 0xff]) },
  '/version.json': { type: 'application/json', body: Buffer.from('{"build":"abc"}') },
}
let server: Server
let origin: string

beforeAll(async () => {
  server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname
    if (path === '/broken') {
      res.writeHead(500).end('no')
      return
    }
    if (path === '/hang') {
      req.socket.destroy()
      return
    }
    const file = files[path]
    if (!file) {
      res.writeHead(404).end('missing')
      return
    }
    res.writeHead(200, { 'content-type': file.type }).end(file.body)
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
  ;(window as unknown as { happyDOM: { setURL(u: string): void } }).happyDOM.setURL(origin + '/chats')
})

afterAll(() => new Promise((r) => server.close(r)))

async function failure(p: Promise<unknown>): Promise<AssetError> {
  const err = await p.then(
    () => undefined,
    (e: unknown) => e,
  )
  expect(err).toBeInstanceOf(AssetError)
  return err as AssetError
}

describe('readAsset', () => {
  it('answers the exact bytes of a file, relative to the page or absolute', async () => {
    for (const url of ['/assets/mod.wasm', 'assets/mod.wasm', `${origin}/assets/mod.wasm`, new URL('/assets/mod.wasm', origin)]) {
      const bytes = new Uint8Array(await readAsset(url))
      expect([...bytes]).toEqual([...files['/assets/mod.wasm']!.body])
    }
    expect(await readAssetText('/version.json')).toBe('{"build":"abc"}')
    expect(await readAssetJson('/version.json')).toEqual({ build: 'abc' })
  })

  it.each([
    ['a missing file', '/assets/gone.wasm', 'asset_not_found', 404, 'HTTP 404'],
    ['a server error', '/broken', 'asset_http', 500, 'HTTP 500'],
    ['a dropped connection', '/hang', 'asset_network', 0, 'network error'],
  ])('rejects %s with a clear error', async (_, path, code, status, text) => {
    const err = await failure(readAsset(path))
    expect(err).toMatchObject({ code, status, url: origin + path })
    expect(err.message).toContain(text)
  })

  it('rejects when nothing answers at all', async () => {
    const closed = createServer()
    await new Promise<void>((r) => closed.listen(0, '127.0.0.1', r))
    const port = (closed.address() as AddressInfo).port
    await new Promise((r) => closed.close(r))
    const here = location.href
    const { happyDOM } = window as unknown as { happyDOM: { setURL(u: string): void } }
    happyDOM.setURL(`http://127.0.0.1:${port}/`)
    try {
      expect(await failure(readAsset('/assets/mod.wasm'))).toMatchObject({ code: 'asset_network', status: 0 })
    } finally {
      happyDOM.setURL(here)
    }
  })

  it('reads only the client own files', async () => {
    const err = await failure(readAsset('https://example.org/assets/mod.wasm'))
    expect(err.code).toBe('asset_cross_origin')
  })

  it('stops on an abort signal', async () => {
    const ac = new AbortController()
    ac.abort(new Error('stop'))
    await expect(readAsset('/assets/mod.wasm', { signal: ac.signal })).rejects.toThrow('stop')
  })
})
