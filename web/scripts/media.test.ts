import { execFileSync } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { afterAll, describe, expect, it } from 'vitest'

import { STICKER_PACKS } from '../src/messaging/bodies'
import { makeMedia, textFiles } from './make-media.mjs'
import { PLACEHOLDERS } from './media/legal.mjs'
import { chunks, decodeRgba, encode, flattenToRgb, header } from './media/png.mjs'

const pub = join(import.meta.dirname, '../public')
const read = (rel: string) => readFileSync(join(pub, rel))
const text = (rel: string) => read(rel).toString('utf8')

function files(dir: string, base = ''): string[] {
  return readdirSync(join(dir, base), { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(dir, join(base, e.name)) : [join(base, e.name)],
  )
}

const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html')
const viewBox = (svg: string) => parse(svg).querySelector('svg')?.getAttribute('viewBox')

describe('icons', () => {
  it.each([
    ['apple-touch-icon.png', 180],
    ['icon-192.png', 192],
    ['icon-512.png', 512],
    ['icon-maskable-512.png', 512],
    ['icon.png', 1024],
  ])('%s is %i square, 8-bit RGB without alpha', (name, size) => {
    const file = read(name)
    expect(header(file)).toMatchObject({ width: size, height: size, depth: 8, colorType: 2, interlace: 0 })
    expect(chunks(file).map((c: { type: string }) => c.type)).not.toContain('tRNS')
    // a full dark square, corners included, with the light mark drawn on it
    const { pixels } = decodeRgba(file) as { pixels: Buffer }
    const at = (x: number, y: number) => [...pixels.subarray((y * size + x) * 4, (y * size + x) * 4 + 3)]
    for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1]]) {
      for (const c of at(x!, y!)) expect(c).toBeLessThan(40)
    }
    let brightest = 0
    for (let i = 0; i < pixels.length; i += 4) brightest = Math.max(brightest, pixels[i]!)
    expect(brightest).toBeGreaterThan(220)
  })

  it('flattens transparent pixels over the background and keeps opaque ones', () => {
    // white at half alpha, opaque red, and a row below that exercises the row filters
    const px = [255, 255, 255, 128, 255, 0, 0, 255, 0, 0, 0, 0, 10, 20, 30, 255]
    const out = flattenToRgb(encode(2, 2, Buffer.from(px), 4), '#000010')
    expect(header(out)).toMatchObject({ width: 2, height: 2, colorType: 2, depth: 8 })
    expect([...decodeRgba(out).pixels]).toEqual([128, 128, 136, 255, 255, 0, 0, 255, 0, 0, 16, 255, 10, 20, 30, 255])
  })
})

describe('poster and intro video', () => {
  it('the poster is a baseline JPEG of 390 × 844', () => {
    const jpg = read('intro-poster.jpg')
    expect(jpg.readUInt16BE(0)).toBe(0xffd8)
    // walk the markers up to the first frame header
    let at = 2
    let sof = 0
    while (at < jpg.length) {
      const marker = jpg.readUInt16BE(at)
      if (marker >= 0xffc0 && marker <= 0xffcf && marker !== 0xffc4 && marker !== 0xffc8 && marker !== 0xffcc) {
        sof = marker
        break
      }
      at += 2 + jpg.readUInt16BE(at + 2)
    }
    expect(sof.toString(16)).toBe('ffc0')
    expect([jpg.readUInt16BE(at + 7), jpg.readUInt16BE(at + 5)]).toEqual([390, 844])
  })

  it.each([
    ['intro.mp4', 'h264', 'mov,mp4,m4a,3gp,3g2,mj2'],
    ['intro.webm', 'vp9', 'matroska,webm'],
  ])('%s is %s, 390 × 844 at 30 frames a second, 85 frames, no sound', (name, codec, container) => {
    const out = execFileSync(
      'ffprobe',
      ['-v', 'error', '-count_frames', '-show_streams', '-show_format', '-of', 'json', join(pub, name)],
      { encoding: 'utf8' },
    )
    const probe = JSON.parse(out) as {
      streams: { codec_type: string; codec_name: string; width: number; height: number; r_frame_rate: string; nb_read_frames: string }[]
      format: { format_name: string; duration: string }
    }
    expect(probe.format.format_name).toBe(container)
    expect(probe.streams.map((s) => s.codec_type)).toEqual(['video'])
    expect(probe.streams[0]).toMatchObject({ codec_name: codec, width: 390, height: 844, r_frame_rate: '30/1', nb_read_frames: '85' })
    expect(Number(probe.format.duration)).toBeCloseTo(85 / 30, 2)
  })
})

describe('vector files and the manifest', () => {
  it('draws the favicon, the splash and every sticker in its view box', () => {
    expect(viewBox(text('favicon.svg'))).toBe('0 0 512 512')
    expect(viewBox(text('splash.svg'))).toBe('0 0 390 844')
    for (const [pack, ids] of Object.entries(STICKER_PACKS)) {
      for (const id of ids) expect(viewBox(text(`stickers/${pack}/${id}.svg`)), `${pack}/${id}`).toBe('0 0 512 512')
    }
  })

  it('has one sticker file for each entry of the table and no other', () => {
    const want = Object.entries(STICKER_PACKS).flatMap(([pack, ids]) => ids.map((id) => `${pack}/${id}.svg`))
    expect(files(join(pub, 'stickers')).sort()).toEqual([...want].sort())
  })

  it('describes the web app with its icons', () => {
    expect(JSON.parse(text('manifest.webmanifest'))).toEqual({
      name: 'Quvo',
      short_name: 'Quvo',
      description: 'Private messages and calls, encrypted end to end.',
      id: '/',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      background_color: '#050506',
      theme_color: '#050506',
      icons: [
        { src: '/icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
        { src: '/icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
        { src: '/icon-maskable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
      ],
    })
  })

  it('is linked from the index page with the home-screen icon', () => {
    const page = parse(readFileSync(join(import.meta.dirname, '../index.html'), 'utf8'))
    expect(page.querySelector('link[rel="manifest"]')?.getAttribute('href')).toBe('/manifest.webmanifest')
    expect(page.querySelector('link[rel="apple-touch-icon"]')?.getAttribute('href')).toBe('/apple-touch-icon.png')
    expect(page.querySelector('link[rel="icon"]')?.getAttribute('href')).toBe('/favicon.svg')
  })
})

const PAGES = {
  privacy: { title: 'Privacy Policy · Quvo', current: 'Privacy', mail: ['support', 'privacy'], version: true },
  terms: { title: 'Terms of Service · Quvo', current: 'Terms', mail: ['support', 'abuse'], version: true },
  support: { title: 'Support · Quvo', current: 'Support', mail: ['support', 'abuse'], version: false },
  'delete-account': { title: 'Delete your account · Quvo', current: null, mail: ['support'], version: false },
} as const

describe.each(Object.entries(PAGES))('legal page %s', (page, want) => {
  const html = text(`legal/${page}.html`)
  const doc = parse(html)

  it('has the shared frame and no script', () => {
    expect(html).not.toMatch(/<script/i)
    expect(html).not.toMatch(/\son\w+\s*=/i)
    expect(doc.title).toBe(want.title)
    expect(doc.documentElement.getAttribute('lang')).toBe('en')
    expect(doc.querySelector('link[rel="canonical"]')?.getAttribute('href')).toBe(`https://quvo.app/legal/${page}.html`)
    expect(doc.querySelector('meta[name="robots"]')?.getAttribute('content')).toBe('index,follow')
    expect(doc.querySelector('meta[name="color-scheme"]')?.getAttribute('content')).toBe('dark')
    expect(doc.querySelector('meta[name="description"]')?.getAttribute('content')).toMatch(/\S/)
    expect(doc.querySelector('link[rel="icon"]')?.getAttribute('href')).toBe('/favicon.svg')
    expect(doc.querySelectorAll('style')).toHaveLength(1)
    expect(doc.querySelectorAll('link[rel="stylesheet"]')).toHaveLength(0)
    expect(doc.querySelector('style')?.textContent).toMatch(/\.ph\s*\{[^}]*color:\s*#F59E0B/i)

    const top = [...doc.querySelectorAll('header nav a')].map((a) => a.textContent)
    expect(top).toEqual(['Privacy', 'Terms', 'Support'])
    const current = [...doc.querySelectorAll('header nav a[aria-current="page"]')].map((a) => a.textContent)
    expect(current).toEqual(want.current ? [want.current] : [])
    const footer = [...doc.querySelectorAll('footer a')].map((a) => a.getAttribute('href'))
    expect(footer).toEqual(['/legal/privacy.html', '/legal/terms.html', '/legal/support.html', '/legal/delete-account.html'])
    expect(doc.querySelector('footer')?.textContent).toContain('Private messages and calls, encrypted end to end.')
    expect(doc.querySelector('footer .ph')?.textContent).toBe('{{COMPANY_NAME}}')
  })

  it('marks exactly its placeholders, each inside .ph', () => {
    const mine = Object.entries(PLACEHOLDERS)
      .filter(([, pages]) => (pages as string[]).includes(page))
      .map(([name]) => `{{${name}}}`)
    const marked = [...doc.querySelectorAll('.ph')].map((e) => e.textContent)
    expect(new Set(marked.filter((t) => t?.startsWith('{{')))).toEqual(new Set(mine))
    // every placeholder in the text sits alone inside a .ph element
    const inText = html.match(/\{\{[A-Z_]+\}\}/g) ?? []
    expect(inText.length).toBe(marked.filter((t) => t?.startsWith('{{')).length)
    expect(html.match(/<span class="ph">\{\{[A-Z_]+\}\}<\/span>/g)?.length).toBe(inText.length)
    // the privacy policy marks the web app's address the same way
    expect(marked.includes('https://app.quvo.app')).toBe(page === 'privacy')
  })

  it('names its mailboxes on the web host and its version', () => {
    const mailboxes = new Set([...doc.querySelectorAll('a[href^="mailto:"]')].map((a) => a.getAttribute('href')))
    expect([...mailboxes].sort()).toEqual(want.mail.map((m) => `mailto:${m}@quvo.app`).sort())
    const version = doc.querySelector('.meta')?.textContent ?? ''
    if (want.version) expect(version).toBe('Version 1.0 · Effective {{EFFECTIVE_DATE}}')
    else expect(html).not.toContain('Version 1.0')
  })
})

describe('the generator', () => {
  const out = mkdtempSync(join(tmpdir(), 'quvo-media-test-'))
  afterAll(() => rmSync(out, { recursive: true, force: true }))

  it('writes the SVG, JSON and HTML files again byte for byte', () => {
    makeMedia(out, { textOnly: true })
    const written = files(out).sort()
    expect(written).toEqual(textFiles().map(([rel]: [string]) => rel).sort())
    for (const rel of written) expect(readFileSync(join(out, rel)).equals(read(rel)), rel).toBe(true)
    // and public/ holds no vector file that the generator no longer makes
    const committed = files(pub).filter((f) => /\.(svg|webmanifest|html)$/.test(f))
    expect(committed.sort()).toEqual(written)
  })
})
