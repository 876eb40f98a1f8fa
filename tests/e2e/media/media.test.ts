import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import exifr from 'exifr'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import type { AttachmentRef } from '../../../web/src/messaging/attachmentRef'
import { openMediaPage, prepare as prepareIn, type MediaPage, type Prepared } from './mediaHarness.ts'

// Photo and video processing in Chromium under the shell's content-security policy: real
// decoders, canvas encoding and the video element.

const reports = fileURLToPath(new URL('../../../build/reports/media', import.meta.url))
let api: RunningServer
let media: MediaPage
let page: Page
let dir: string

beforeAll(async () => {
  mkdirSync(reports, { recursive: true })
  api = await createServer({ testMode: true, config: { powBits: 8 } })
  media = await openMediaPage(api.url)
  page = media.page
  dir = media.dir
})

afterAll(async () => {
  await media?.close()
  await api?.close()
})

async function grantFor(email: string): Promise<unknown> {
  const res = await fetch(api.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email, devices: 1 }),
  })
  return ((await res.json()) as { devices: unknown[] }).devices[0]
}

const prepare = (path: string, name: string, type: string, original: boolean) => prepareIn(page, path, name, type, original)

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

  it('gets no preview, at once, where the policy blocks the fetch, and sends the text without a link', async () => {
    const { got, ms } = await page.evaluate(() => (window as any).media.preview('https://example.org/'))
    expect(got).toBeNull()
    expect(ms).toBeLessThan(2_000)
    const grant = await grantFor('preview@quvo.test')
    const link = await page.evaluate(([base, g]) => (window as any).media.linkFor(base, g, 'see https://example.org/!'), [api.url, grant] as const)
    expect(link).toBeNull()
  })

  it('carries an original-quality photo from one user to another through the stand-in, GPS zeroed', async () => {
    const [alice, bob] = [await grantFor('alice@quvo.test'), await grantFor('bob@quvo.test')]
    const ref = (await page.evaluate(
      ([base, g]) => (window as any).media.send(base, g, '/big.jpg', 'IMG.jpg', 'image/jpeg', true),
      [api.url, alice] as const,
    )) as AttachmentRef
    expect(ref).toMatchObject({ kind: 'image', name: 'IMG.jpg', mime: 'image/jpeg', size: readFileSync(join(dir, 'big.jpg')).length })
    const other = await media.newPage()
    const opened = await other.evaluate(([base, g, r]) => (window as any).media.open(base, g, r), [api.url, bob, ref] as const)
    const data = new Uint8Array(Buffer.from(opened as string, 'base64'))
    writeFileSync(join(reports, 'photo-received.jpg'), data)
    expect(await exifr.gps(data)).toBeUndefined()
    expect((await exifr.parse(data)).Make).toBe('Quvo')
  })

  it('strips a view-once photo of its location and sends it without a thumbnail', async () => {
    const [alice, bob] = [await grantFor('once-a@quvo.test'), await grantFor('once-b@quvo.test')]
    const message = await page.evaluate(
      ([base, g]) => (window as any).media.viewOnce(base, g, '/big.jpg', 'once.jpg', 'image/jpeg'),
      [api.url, alice] as const,
    )
    expect(message.type).toBe('view_once')
    expect(message.body.thumb).toBeUndefined()
    const other = await media.newPage()
    const opened = await other.evaluate(([base, g, r]) => (window as any).media.open(base, g, r), [api.url, bob, message.body] as const)
    const data = new Uint8Array(Buffer.from(opened as string, 'base64'))
    expect(data.length).toBe(readFileSync(join(dir, 'big.jpg')).length)
    expect(await exifr.gps(data)).toBeUndefined()
  })

  it('records a voice note from the microphone that the other user plays', async () => {
    const [alice, bob] = [await grantFor('voice-a@quvo.test'), await grantFor('voice-b@quvo.test')]
    const ref = (await page.evaluate(([base, g]) => (window as any).media.recordVoice(base, g), [api.url, alice] as const)) as AttachmentRef
    expect(ref).toMatchObject({ kind: 'voice', mime: expect.stringMatching(/^audio\//) })
    expect(ref.duration_ms).toBeGreaterThan(1_000)
    const other = await media.newPage()
    const heard = await other.evaluate(([base, g, r]) => (window as any).media.playVoice(base, g, r), [api.url, bob, ref] as const)
    expect(heard.playable).toBe(true)
    expect(heard.played).toBeGreaterThan(0.2)
    expect(Math.max(...heard.bars)).toBe(255)
    expect(new Set(heard.bars).size).toBeGreaterThan(1)
  })
})
