import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { chromium, type Browser, type Page } from 'playwright-core'
import { build } from 'vite'

import { chromiumPath } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'

export interface MediaPage {
  dir: string
  page: Page
  /** Another user's page on the same client, in a context of its own. */
  newPage(): Promise<Page>
  close(): Promise<void>
}

/** A 4,000 × 3,000 camera photo turned by its orientation tag, with a location, and other media. */
export function makeMedia(dir: string): void {
  const run = (cmd: string, args: string[]) => execFileSync(cmd, args, { cwd: dir, stdio: 'pipe' })
  const ff = (...args: string[]) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
  ff('-f', 'lavfi', '-i', 'testsrc2=size=4000x3000:rate=1', '-frames:v', '1', '-q:v', '2', 'big.jpg')
  run('exiftool', [
    '-q', '-overwrite_original', '-Orientation#=6', '-GPSLatitude=48.8577', '-GPSLatitudeRef=N',
    '-GPSLongitude=2.295', '-GPSLongitudeRef=E', '-Make=Quvo', 'big.jpg',
  ])
  ff('-f', 'lavfi', '-i', 'testsrc2=size=800x600:rate=1', '-frames:v', '1', 'photo.webp')
  ff('-f', 'lavfi', '-i', 'testsrc2=size=64x48:rate=5', '-t', '1', 'anim.gif')
  ff('-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-t', '3', '-c:v', 'libvpx', '-b:v', '300k', 'clip.webm')
  writeFileSync(join(dir, 'broken.jpg'), Uint8Array.from({ length: 5_000 }, (_, i) => (i * 7919) & 0xff))
}

/**
 * Chromium on a page that holds the processing routines, served under the shell's policy with
 * `api` (the stand-in's address, when given) as its API and media host.
 */
export async function openMediaPage(api = 'https://api.example'): Promise<MediaPage> {
  const dir = mkdtempSync(join(tmpdir(), 'quvo-media-'))
  let server: StaticServer | undefined
  let browser: Browser | undefined
  try {
    makeMedia(dir)
    await build({
      configFile: false,
      logLevel: 'silent',
      build: {
        outDir: join(dir, 'js'),
        emptyOutDir: true,
        minify: false,
        lib: {
          entry: fileURLToPath(new URL('./mediaPage.ts', import.meta.url)),
          formats: ['iife'],
          name: 'mediaPage',
          fileName: () => 'media.js',
        },
      },
    })
    writeFileSync(join(dir, 'index.html'), '<!doctype html><html><head><script src="/js/media.js"></script></head><body></body></html>')
    const policy = policyText(
      { api, media: api, ipc: ['ipc://localhost', 'http://ipc.localhost'] },
      await scriptHashes(join(dir, 'js')),
    )
    server = await serveStatic(dir, { 'content-security-policy': policy })
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: [
        '--disable-gpu',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        // a microphone that plays a tone, allowed without asking; playback without a gesture
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        '--autoplay-policy=no-user-gesture-required',
      ],
    })
    const s = server
    const b = browser
    const newPage = async () => {
      const page = await (await b.newContext()).newPage()
      await page.goto(s.url + '/')
      await page.waitForFunction(() => 'media' in window)
      return page
    }
    return {
      dir,
      page: await newPage(),
      newPage,
      close: async () => {
        await b.close()
        await s.close()
        rmSync(dir, { recursive: true, force: true })
      },
    }
  } catch (err) {
    await browser?.close()
    await server?.close()
    rmSync(dir, { recursive: true, force: true })
    throw err
  }
}

export type Prepared = { name: string; mime: string; data: string; w?: number; h?: number; ms: number; error?: string }

export function prepare(page: Page, path: string, name: string, type: string, original: boolean): Promise<Prepared> {
  return page.evaluate(
    ([p, n, t, o]) => (window as unknown as { media: { prepare(...a: unknown[]): Promise<Prepared> } }).media.prepare(p, n, t, o),
    [path, name, type, original] as const,
  )
}
