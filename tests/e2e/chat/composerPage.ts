import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { chromium, type Browser, type Page } from 'playwright-core'
import { build } from 'vite'
import { afterAll, beforeAll } from 'vitest'

import { serveGallery } from '../../ui/gallery.ts'
import { chromiumPath } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import type { StaticServer } from '../support/staticServer.ts'
import { toneSilenceTone } from '../support/toneWav.ts'

// The composer's gallery page in Chromium over the real microphone path: a fake capture device
// that plays a WAV written here (1 s tone, 1 s silence, 1 s tone), the real MediaRecorder and
// decoder; a second browser refuses the microphone.

const root = fileURLToPath(new URL('../../..', import.meta.url))
export const shots = join(root, 'build/reports/composer')

export interface Opened {
  page: Page
  errors: string[]
  close(): Promise<void>
}

export interface ComposerGallery {
  readonly server: StaticServer
  /** Grants the microphone, which plays the WAV. */
  readonly browser: Browser
  /** Refuses the microphone (no fake prompt). */
  readonly refusing: Browser
  open(query: Record<string, string>, o?: { width?: number; on?: Browser }): Promise<Opened>
}

/** Registers the suite's beforeAll and afterAll: a gallery built for the suite, served, and both browsers. */
export function useComposerGallery(): ComposerGallery {
  let server: StaticServer | undefined
  let browser: Browser | undefined
  let refusing: Browser | undefined
  let dir: string | undefined

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quvo-composer-'))
    const wav = join(dir, 'tone.wav')
    writeFileSync(wav, toneSilenceTone())
    mkdirSync(shots, { recursive: true })
    // a gallery of its own: the screenshot suite may be serving build/gallery meanwhile
    const gallery = join(dir, 'gallery')
    await build({ root: join(root, 'web'), mode: 'gallery', logLevel: 'warn', build: { outDir: gallery, emptyOutDir: true } })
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

  const started = <T>(thing: T | undefined): T => {
    if (!thing) throw new Error('the gallery is started by the suite’s beforeAll')
    return thing
  }
  const gallery: ComposerGallery = {
    get server() {
      return started(server)
    },
    get browser() {
      return started(browser)
    },
    get refusing() {
      return started(refusing)
    },
    async open(query, o = {}) {
      const context = await (o.on ?? gallery.browser).newContext({ viewport: { width: o.width ?? 1280, height: 720 }, reducedMotion: 'reduce' })
      const page = await context.newPage()
      const errors: string[] = []
      page.on('pageerror', (e) => errors.push(e.message))
      const q = new URLSearchParams({ section: 'composer', theme: 'light', ...query })
      await page.goto(`${gallery.server.url}/gallery.html?${q}`)
      await page.waitForFunction(() => (window as unknown as { __composerReady?: boolean }).__composerReady === true)
      return { page, errors, close: () => context.close() }
    },
  }
  return gallery
}

export type Ev = { name: string; args: unknown[] }
export const events = (page: Page, name: string) =>
  page.evaluate((n) => (window as unknown as { __composerEvents: Ev[] }).__composerEvents.filter((e) => e.name === n).length, name)

/** The last recording reported: its type, duration, 64 bars and the decoded length of its blob. */
export function lastVoice(page: Page) {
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
export async function watchRecording(page: Page): Promise<() => Promise<{ level: number; presses: number[] }>> {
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

