import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import exifr from 'exifr'
import type { Browser, Page } from 'playwright-core'
import { build } from 'vite'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { launchBrowser } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'

// Photo and video processing in Chromium under the shell's content-security policy: real
// decoders, canvas encoding and the video element.

const reports = fileURLToPath(new URL('../../../build/reports/media', import.meta.url))
let dir: string
let server: StaticServer
let browser: Browser
let page: Page

const run = (cmd: string, args: string[]) => execFileSync(cmd, args, { cwd: dir, stdio: 'pipe' })
const ff = (...args: string[]) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quvo-media-'))
  mkdirSync(reports, { recursive: true })
  // a 4,000 × 3,000 camera photo turned by its orientation tag, with a location
  ff('-f', 'lavfi', '-i', 'testsrc2=size=4000x3000:rate=1', '-frames:v', '1', '-q:v', '2', 'big.jpg')
  run('exiftool', ['-q', '-overwrite_original', '-Orientation#=6', '-GPSLatitude=48.8577', '-GPSLatitudeRef=N', '-GPSLongitude=2.295', '-GPSLongitudeRef=E', '-Make=Quvo', 'big.jpg'])
  ff('-f', 'lavfi', '-i', 'testsrc2=size=800x600:rate=1', '-frames:v', '1', 'photo.webp')
  ff('-f', 'lavfi', '-i', 'testsrc2=size=64x48:rate=5', '-t', '1', 'anim.gif')
  ff('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-t', '3', '-c:v', 'libvpx', '-b:v', '300k', 'clip.webm')
  writeFileSync(join(dir, 'broken.jpg'), Uint8Array.from({ length: 5_000 }, (_, i) => (i * 7919) & 0xff))

  await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      outDir: join(dir, 'js'),
      emptyOutDir: true,
      minify: false,
      lib: { entry: fileURLToPath(new URL('./mediaPage.ts', import.meta.url)), formats: ['iife'], name: 'mediaPage', fileName: () => 'media.js' },
    },
  })
  writeFileSync(join(dir, 'index.html'), '<!doctype html><html><head><script src="/js/media.js"></script></head><body></body></html>')
  const policy = policyText(
    { api: 'https://api.example', media: 'https://media.example', ipc: ['ipc://localhost', 'http://ipc.localhost'] },
    await scriptHashes(join(dir, 'js')),
  )
  server = await serveStatic(dir, { 'content-security-policy': policy })
  browser = await launchBrowser()
  page = await browser.newPage()
  await page.goto(server.url + '/')
  await page.waitForFunction(() => 'media' in window)
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  rmSync(dir, { recursive: true, force: true })
})

type Prepared = { name: string; mime: string; data: string; w?: number; h?: number; ms: number; error?: string }

const prepare = (path: string, name: string, type: string, original: boolean): Promise<Prepared> =>
  page.evaluate(([p, n, t, o]) => (window as any).media.prepare(p, n, t, o), [path, name, type, original] as const)

function bytes(p: Prepared, report: string): Uint8Array {
  const b = new Uint8Array(Buffer.from(p.data, 'base64'))
  writeFileSync(join(reports, report), b)
  return b
}

describe('media processing in Chromium', () => {
  it('sends a large photo upright at 1,920 × 2,560 without Exif', async () => {
    const out = await prepare('/big.jpg', 'IMG_0001.JPG', 'image/jpeg', false)
    expect(out).toMatchObject({ name: 'IMG_0001.jpg', mime: 'image/jpeg', w: 1920, h: 2560 })
    const data = bytes(out, 'photo-sent.jpg')
    expect(data.length).toBeLessThan(readFileSync(join(dir, 'big.jpg')).length)
    expect(await exifr.parse(data).catch(() => undefined)).toBeUndefined()
  })

  it('keeps the original size with the flag, GPS zeroed', async () => {
    const out = await prepare('/big.jpg', 'IMG_0001.JPG', 'image/jpeg', true)
    expect(out).toMatchObject({ name: 'IMG_0001.JPG', mime: 'image/jpeg', w: 3000, h: 4000 })
    const data = bytes(out, 'photo-original.jpg')
    expect(data.length).toBe(readFileSync(join(dir, 'big.jpg')).length)
    expect(await exifr.gps(data)).toBeUndefined()
    expect((await exifr.parse(data)).Make).toBe('Quvo')
  })

  it('re-encodes a WebP at full size, keeps a GIF byte for byte and refuses what it cannot decode', async () => {
    const webp = await prepare('/photo.webp', 'p.webp', 'image/webp', true)
    expect(webp).toMatchObject({ name: 'p.jpg', mime: 'image/jpeg', w: 800, h: 600 })
    expect(bytes(webp, 'webp-original.jpg').subarray(0, 2)).toEqual(Uint8Array.of(0xff, 0xd8))
    const gif = await prepare('/anim.gif', 'a.gif', 'image/gif', false)
    expect(bytes(gif, 'anim.gif')).toEqual(new Uint8Array(readFileSync(join(dir, 'anim.gif'))))
    expect(await prepare('/broken.jpg', 'b.jpg', 'image/jpeg', false)).toEqual({ error: 'media_unreadable' })
  })

  it('makes a picture thumbnail and the facts and poster frame of a WebM', async () => {
    const thumb = await page.evaluate(() => (window as any).media.thumb('/photo.webp', 'image/webp'))
    expect(thumb).toMatchObject({ w: 800, h: 600 })
    expect(thumb.thumb.length).toBeLessThanOrEqual(48_000)
    const video = await page.evaluate(() => (window as any).media.video('/clip.webm', 'video/webm'))
    expect(video.info).toMatchObject({ w: 640, h: 360 })
    expect(Math.abs(video.info.duration_ms - 3000)).toBeLessThan(100)
    expect(video.info.thumb.length).toBeGreaterThan(100)
    writeFileSync(join(reports, 'video-thumb.jpg'), Buffer.from(video.info.thumb, 'base64'))
    expect([video.created, video.revoked, video.videos]).toEqual([1, 1, 0])
  })

  it('gets no preview, at once, where the policy blocks the fetch', async () => {
    const { got, ms } = await page.evaluate(() => (window as any).media.preview('https://example.org/'))
    expect(got).toBeNull()
    expect(ms).toBeLessThan(2_000)
  })
})
