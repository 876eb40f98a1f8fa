// @vitest-environment node
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { firstUrl } from '../linkPreview'
import { decodeEntities, fetchLinkPreview, linkForSending, PreviewCache, type PreviewFetchOptions } from './linkFetch'
import type { UploadApi } from './transfer'

describe('firstUrl', () => {
  it.each([
    ['see https://a.example/x.', 'https://a.example/x'],
    ['(https://a.example/x).', 'https://a.example/x'],
    ['https://en.example/wiki/Foo_(bar)).', 'https://en.example/wiki/Foo_(bar)'],
    ['https://en.example/wiki/Foo_(bar', 'https://en.example/wiki/Foo_(bar'],
    ['見て https://a.example/路径。', 'https://a.example/路径'],
    ['https://a.example/q?x=1）、', 'https://a.example/q?x=1'],
    ['「https://a.example/」', 'https://a.example/'],
    ['【https://a.example/a】…', 'https://a.example/a'],
    ['HTTPS://A.example/"quoted"', 'HTTPS://A.example/'],
    ['<https://a.example/x>', 'https://a.example/x'],
    ['no link here ftp://a.example', undefined],
    ['http://', undefined],
  ])('%j → %j', (text, want) => expect(firstUrl(text)).toBe(want))

  it('refuses addresses over 2,048 characters', () => {
    expect(firstUrl('https://a.example/' + 'a'.repeat(2_030))).toBe('https://a.example/' + 'a'.repeat(2_030))
    expect(firstUrl('https://a.example/' + 'a'.repeat(2_031))).toBeUndefined()
  })
})

it('decodes only the short entity list', () => {
  expect(decodeEntities('a &amp; b &lt;&gt; &quot;&apos;&#39;&nbsp;&#x1F600;&hellip;&#xD800;&#1114112;')).toBe(
    'a & b <> "\'\'\u00a0😀&hellip;&#xD800;&#1114112;',
  )
})

let server: Server
let base: string
const routes = new Map<string, (res: import('node:http').ServerResponse) => void>()
const seen: { url: string; headers: Record<string, unknown> }[] = []

beforeAll(async () => {
  server = createServer((req, res) => {
    seen.push({ url: req.url!, headers: req.headers })
    const route = routes.get(req.url!)
    if (!route) {
      res.writeHead(404).end()
      return
    }
    route(res)
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})

afterAll(
  () =>
    new Promise<void>((r) => {
      server.closeAllConnections()
      server.close(() => r())
    }),
)

const html = (body: string, type = 'text/html; charset=utf-8') => (res: import('node:http').ServerResponse) => {
  res.writeHead(200, { 'content-type': type })
  res.end(body)
}

const jpegOf = (size: number): PreviewFetchOptions['toJpeg'] => async () => ({ data: new Uint8Array(size), w: 640, h: 320 })

describe('fetchLinkPreview', () => {
  it('takes the first of each meta tag, decodes a few entities and fetches the picture', async () => {
    routes.set(
      '/page',
      html(`<html><head><title>Page &amp; title</title>
        <meta property="OG:Title" content="First &amp; best &copy;">
        <meta property="og:title" content="Second">
        <meta name=description content='A \u202Edescription'>
        <meta property="og:image" content="/pic.png">
        </head>`),
    )
    routes.set('/pic.png', (res) => res.writeHead(200, { 'content-type': 'image/png' }).end(Buffer.alloc(10)))
    const got = await fetchLinkPreview(base + '/page', { toJpeg: jpegOf(1000) })
    expect(got?.preview).toEqual({ url: base + '/page', title: 'First & best &copy;', desc: 'A description', site: '127.0.0.1' })
    expect(got?.jpeg).toEqual({ data: new Uint8Array(1000), w: 640, h: 320 })
    const page = seen.find((s) => s.url === '/page')!
    expect(page.headers.referer).toBeUndefined()
    expect(page.headers.cookie).toBeUndefined()
  })

  it.each([
    ['a foreign http picture', '<meta property="og:image" content="http://192.0.2.1/p.png">', 1000, false],
    ['a picture above 204,800 bytes', '<meta property="og:image" content="/pic.png">', 300_000, false],
    ['a picture of 204,800 bytes', '<meta property="og:image" content="/pic.png">', 204_800, true],
  ])('keeps the title and drops %s', async (_, tag, size, kept) => {
    routes.set('/p2', html(`<title>Kept</title>${tag}`))
    const got = await fetchLinkPreview(base + '/p2', { toJpeg: jpegOf(size) })
    expect(got?.preview.title).toBe('Kept')
    expect(got?.jpeg !== undefined).toBe(kept)
  })

  it('reads at most 512 KiB of a page and cancels the rest', async () => {
    let written = 0
    let closed = false
    routes.set('/huge', (res) => {
      res.writeHead(200, { 'content-type': 'text/html' })
      res.on('close', () => (closed = true))
      const chunk = Buffer.alloc(64 * 1024, 'a')
      const pump = () => {
        while (!closed && written < 64 * 1024 * 1024) {
          written += chunk.length
          if (!res.write(chunk)) return void res.once('drain', pump)
        }
        res.end()
      }
      res.write('<title>Big</title>')
      pump()
    })
    const got = await fetchLinkPreview(base + '/huge', { toJpeg: jpegOf(1) })
    expect(got?.preview.title).toBe('Big')
    await new Promise((r) => setTimeout(r, 50))
    expect(written).toBeLessThan(16 * 1024 * 1024)
  })

  it.each([
    ['not found', '/missing', () => {}],
    ['not a page', '/json', () => routes.set('/json', html('{"title":"x"}', 'application/json'))],
    ['nothing to show', '/empty', () => routes.set('/empty', html('<p>hello</p>'))],
    ['a page slower than the time-out', '/slow', () => routes.set('/slow', (res) => setTimeout(() => html('<title>late</title>')(res), 300))],
  ])('ends in no preview for %s', async (_, path, arrange) => {
    arrange()
    expect(await fetchLinkPreview(base + path, { toJpeg: jpegOf(1), timeoutMs: 100 })).toBeUndefined()
  })

  it('ends in no preview when the fetch is refused at once', async () => {
    const blocked = (async () => Promise.reject(new TypeError('Refused by policy'))) as typeof fetch
    expect(await fetchLinkPreview('https://a.example/', { fetch: blocked, toJpeg: jpegOf(1) })).toBeUndefined()
  })
})

describe('linkForSending', () => {
  const api = (fail = false): UploadApi => ({
    createUpload: async () => (fail ? Promise.reject(new Error('x')) : { file_id: 'pic-1', upload_url: base + '/upload' }),
    downloadUrl: async () => ({}),
  })
  const put = (async () => new Response(null, { status: 204 })) as unknown as typeof fetch

  it('uploads the picture, drops only it when the upload fails, and respects the setting', async () => {
    const fetched = { preview: { url: 'https://a.example/x', title: 'T' }, jpeg: { data: new Uint8Array(30), w: 640.4, h: 320 } }
    const deps = (enabled: boolean, failing = false) => ({
      enabled: () => enabled,
      cache: new PreviewCache(),
      fetchPreview: async () => fetched,
      api: api(failing),
      fetch: put,
    })
    const link = await linkForSending('look https://a.example/x!', deps(true))
    expect(link).toMatchObject({ url: 'https://a.example/x', title: 'T', image: { file_id: 'pic-1', size: 30, w: 640, h: 320 } })
    expect(await linkForSending('look https://a.example/x!', deps(true, true))).toEqual({ url: 'https://a.example/x', title: 'T' })
    expect(await linkForSending('look https://a.example/x!', deps(false))).toBeUndefined()
    const pictureOnly = { ...deps(true, true), fetchPreview: async () => ({ ...fetched, preview: { url: fetched.preview.url } }) }
    expect(await linkForSending('https://a.example/x', pictureOnly)).toBeUndefined()
  })

  it('keeps 20 addresses, dropping the oldest', async () => {
    const cache = new PreviewCache()
    let started = 0
    const start = async () => (started++, undefined)
    for (let i = 0; i < 21; i++) void cache.get('u' + i, start)
    void cache.get('u20', start)
    void cache.get('u1', start)
    expect(started).toBe(21)
    void cache.get('u0', start)
    expect(started).toBe(22)
  })
})
