import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { chromium, type Browser, type Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { serveGallery } from '../../ui/gallery.ts'
import { chromiumPath } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import type { StaticServer } from '../support/staticServer.ts'
import { followsToneSilenceTone, toneSilenceTone } from '../support/toneWav.ts'

// The composer in Chromium over the real microphone path: a fake capture device that plays a
// WAV written here (1 s tone, 1 s silence, 1 s tone), the real MediaRecorder and decoder.

const root = fileURLToPath(new URL('../../..', import.meta.url))
const shots = join(root, 'build/reports/composer')

let server: StaticServer
let browser: Browser
let refusing: Browser
let dir: string

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'quvo-composer-'))
  const wav = join(dir, 'tone.wav')
  writeFileSync(wav, toneSilenceTone())
  mkdirSync(shots, { recursive: true })
  // a gallery of its own: the screenshot suite may be serving build/gallery meanwhile
  const gallery = join(dir, 'gallery')
  execFileSync('npm', ['run', '--silent', 'build:gallery', '-w', 'web', '--', '--outDir', gallery], { cwd: root, stdio: 'pipe' })
  const api = 'http://127.0.0.1:8787'
  const hosts = { api, media: api, ipc: ['ipc://localhost', 'http://ipc.localhost'] as [string, string] }
  server = await serveGallery({ 'content-security-policy': policyText(hosts, await scriptHashes(gallery)) }, gallery)
  const base = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--use-fake-device-for-media-stream']
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [...base, '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`],
  })
  // no fake prompt: the microphone request is refused
  refusing = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: base })
}, 180_000)

afterAll(async () => {
  await browser?.close()
  await refusing?.close()
  await server?.close()
  if (dir) rmSync(dir, { recursive: true, force: true })
})

interface Opened {
  page: Page
  errors: string[]
  close(): Promise<void>
}

async function open(query: Record<string, string>, o: { width?: number; on?: Browser } = {}): Promise<Opened> {
  const context = await (o.on ?? browser).newContext({ viewport: { width: o.width ?? 1280, height: 720 }, reducedMotion: 'reduce' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  const q = new URLSearchParams({ section: 'composer', theme: 'light', ...query })
  await page.goto(`${server.url}/gallery.html?${q}`)
  await page.waitForFunction(() => (window as unknown as { __composerReady?: boolean }).__composerReady === true)
  return { page, errors, close: () => context.close() }
}

type Ev = { name: string; args: unknown[] }
const events = (page: Page, name: string) =>
  page.evaluate((n) => (window as unknown as { __composerEvents: Ev[] }).__composerEvents.filter((e) => e.name === n).length, name)

/** The last recording reported: its type, duration, 64 bars and the decoded length of its blob. */
function lastVoice(page: Page) {
  return page.evaluate(async () => {
    const all = (window as unknown as { __composerEvents: Ev[] }).__composerEvents.filter((e) => e.name === 'voice')
    const rec = all.at(-1)!.args[0] as { blob: Blob; mime: string; duration_ms: number; waveform: string }
    const bars = [...atob(rec.waveform)].map((c) => c.charCodeAt(0))
    return { mime: rec.mime, duration: rec.duration_ms, bars, size: rec.blob.size, type: rec.blob.type }
  })
}

/**
 * Page-clock times (ms) of the recording bar's first level and of the presses, from events in the
 * page, so a busy machine's delays between the test and the page do not count.
 */
async function watchRecording(page: Page): Promise<() => Promise<{ level: number; presses: number[] }>> {
  await page.evaluate(() => {
    const seen = { level: 0, presses: [] as number[] }
    ;(window as unknown as { __recording: typeof seen }).__recording = seen
    const look = () => {
      if (!seen.level && document.querySelector('.recbar .level')) seen.level = performance.now()
    }
    new MutationObserver(look).observe(document.body, { childList: true, subtree: true })
    for (const type of ['pointerdown', 'pointerup'])
      window.addEventListener(type, (e) => seen.presses.push(e.timeStamp), { capture: true })
  })
  return () => page.evaluate(() => (window as unknown as { __recording: { level: number; presses: number[] } }).__recording)
}

describe('voice notes in Chromium', () => {
  it('a 3 s hold released sends a webm/opus note of that length whose bars follow tone, silence, tone', async () => {
    const { page, errors, close } = await open({ mic: 'real' })
    const box = (await page.locator('button.voice').boundingBox())!
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    // the recording starts once the microphone answers: time the hold from there
    await page.locator('.recbar').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('.recbar .level').length > 0)
    const t0 = Date.now()
    await page.waitForTimeout(3_000)
    await page.mouse.up()
    const held = Date.now() - t0
    await expect.poll(() => events(page, 'voice'), { timeout: 10_000 }).toBe(1)
    const v = await lastVoice(page)
    expect(v.mime).toBe('audio/webm;codecs=opus')
    expect(v.type).toBe('audio/webm;codecs=opus')
    expect(Math.abs(v.duration - held)).toBeLessThanOrEqual(150)
    expect(v.bars).toHaveLength(64)
    expect(followsToneSilenceTone(v.bars)).toMatchObject({ ok: true })
    expect(errors).toEqual([])
    await close()
  })

  it('tap, pause, resume and send leaves the pause out of the duration', async () => {
    const { page, close } = await open({ mic: 'real' })
    const recording = await watchRecording(page)
    await page.locator('button.voice').click()
    await page.locator('.recbar').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('.recbar .level').length > 0)
    await page.waitForTimeout(1_000)
    await page.locator('.recbar .icon-btn:not(.danger)').click()
    await expect.poll(() => page.locator('.recbar .status').innerText()).toBe('Paused')
    await page.waitForTimeout(1_500)
    await page.locator('.recbar .icon-btn:not(.danger)').click()
    await page.waitForTimeout(1_000)
    await page.locator('.recbar .round').click()
    await expect.poll(() => events(page, 'voice'), { timeout: 10_000 }).toBe(1)
    const v = await lastVoice(page)
    // presses (down, up): record, pause, resume, send; the clicks act on the release
    const { level, presses } = await recording()
    expect(presses).toHaveLength(8)
    const [paused, resumed, sent] = [presses[3]!, presses[5]!, presses[7]!]
    expect(resumed - paused).toBeGreaterThanOrEqual(1_500)
    const recorded = paused - level + (sent - resumed)
    expect(v.duration).toBeGreaterThan(1_800)
    expect(Math.abs(v.duration - recorded)).toBeLessThanOrEqual(300)
    await close()
  })

  it('a refused microphone toasts and leaves the composer idle', async () => {
    const { page, close } = await open({ mic: 'real' }, { on: refusing })
    await page.locator('button.voice').click()
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __ui: { toastText: string } }).__ui.toastText))
      .toBe('Allow the microphone to record voice messages.')
    expect(await page.locator('.recbar').count()).toBe(0)
    await close()
  })
})

describe('the text field in Chromium', () => {
  it('does not send an input-method composition on Enter, and sends once it is committed', async () => {
    const { page, close } = await open({ group: '0' })
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 })
    await page.keyboard.press('Enter')
    expect(await events(page, 'send')).toBe(0)
    await cdp.send('Input.insertText', { text: '日本' })
    expect(await field.inputValue()).toContain('日本')
    await page.keyboard.press('Enter')
    await expect.poll(() => events(page, 'send')).toBe(1)
    await close()
  })

  it('grows with its text up to 180 px, then scrolls, and shrinks back', async () => {
    const { page, close } = await open({ group: '0' })
    const field = page.locator('[data-view="Composer"] textarea')
    const height = () => field.evaluate((el) => el.getBoundingClientRect().height)
    const one = await height()
    await field.focus()
    await page.keyboard.type('line')
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Enter')
    const four = await height()
    expect(four).toBeGreaterThan(one)
    expect(four).toBeLessThan(180)
    for (let i = 0; i < 12; i++) await page.keyboard.press('Shift+Enter')
    expect(await height()).toBe(180)
    expect(await field.evaluate((el) => getComputedStyle(el).overflowY)).toBe('auto')
    await page.keyboard.press('Control+A')
    await page.keyboard.press('Backspace')
    expect(await height()).toBe(one)
    expect(await events(page, 'send')).toBe(0)
    await close()
  })

  it('reports a pasted image as a file and pastes no text', async () => {
    const { page, close } = await open({})
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
    await page.evaluate(async () => {
      const c = document.createElement('canvas')
      c.width = c.height = 8
      const png = await new Promise<Blob>((r) => c.toBlob((b) => r(b!), 'image/png'))
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })])
    })
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    await page.keyboard.press('Control+V')
    await expect.poll(() => events(page, 'files')).toBe(1)
    const file = await page.evaluate(() => {
      const e = (window as unknown as { __composerEvents: Ev[] }).__composerEvents.find((x) => x.name === 'files')!
      const f = (e.args[0] as File[])[0]!
      return { type: f.type, size: f.size }
    })
    expect(file.type).toBe('image/png')
    expect(file.size).toBeGreaterThan(0)
    expect(await field.inputValue()).toBe('')
    await close()
  })

  it('mentions with Tab and wraps a selection in spoiler marks with Ctrl+Shift+P', async () => {
    const { page, close } = await open({})
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    await page.keyboard.type('hi @李')
    await page.locator('.suggestion').first().waitFor()
    await page.keyboard.press('Tab')
    expect(await field.inputValue()).toBe('hi @李小龙 ')
    await page.keyboard.type('the code is 1234')
    await page.evaluate(() => {
      const f = document.querySelector('textarea')!
      f.setSelectionRange(f.value.length - 4, f.value.length)
    })
    await page.keyboard.press('Control+Shift+P')
    expect(await field.inputValue()).toBe('hi @李小龙 the code is ||1234||')
    const sel = await page.evaluate(() => {
      const f = document.querySelector('textarea')!
      return f.value.slice(f.selectionStart, f.selectionEnd)
    })
    expect(sel).toBe('1234')
    await page.keyboard.press('End')
    await page.keyboard.press('Enter')
    await expect.poll(() => events(page, 'send')).toBe(1)
    const sent = await page.evaluate(() => (window as unknown as { __composerEvents: Ev[] }).__composerEvents.find((e) => e.name === 'send')!.args)
    expect(sent).toEqual(['hi @李小龙 the code is ||1234||', ['u_li'], { noLink: false }])
    await close()
  })
})

const STATES: [string, Record<string, string>][] = [
  ['idle', {}],
  ['replying', { state: 'replying' }],
  ['uploading', { state: 'uploading' }],
  ['suggestions', { state: 'suggestions' }],
  ['chip', { state: 'chip' }],
  ['extras', { state: 'extras' }],
  ['recording', { state: 'recording' }],
  ['paused', { state: 'paused' }],
  ...['recent', 'smileys', 'people', 'nature', 'food', 'activity', 'travel', 'objects', 'symbols'].map(
    (tab) => ['picker-' + tab, { state: 'picker', tab }] as [string, Record<string, string>],
  ),
  ['stickers', { state: 'stickers' }],
  ['stickers-mine', { state: 'stickers-mine' }],
]

it('screenshots: every state, light and dark, 480 and 1,280 px, right to left', async () => {
  for (const [name, query] of STATES) {
    for (const [theme, width, dirn] of [
      ['light', 1280, 'ltr'],
      ['dark', 1280, 'ltr'],
      ['light', 480, 'ltr'],
      ['dark', 480, 'ltr'],
      ['light', 480, 'rtl'],
    ] as const) {
      const extra: Record<string, string> = dirn === 'rtl' ? { dir: 'rtl', locale: 'ar' } : {}
      const { page, errors, close } = await open({ ...query, theme, ...extra }, { width })
      await page.screenshot({ path: join(shots, `${name}-${theme}-${width}-${dirn}.png`) })
      expect(errors).toEqual([])
      await close()
    }
  }
}, 300_000)
