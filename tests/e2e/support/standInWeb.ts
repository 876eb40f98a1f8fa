import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'
import { build } from 'vite'

import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { launchBrowser } from './browser.ts'
import { policyText, scriptHashes } from './policy.ts'
import { serveStatic, type StaticServer } from './staticServer.ts'

// The web client built against a stand-in in test mode, served on loopback, and a browser.

const webRoot = fileURLToPath(new URL('../../../web', import.meta.url))

export interface StandInWebOptions {
  /** Proof-of-work difficulty of the stand-in; 8 unless told. */
  powBits?: number
  /** Serve under the shell's policy (the default) or without one. */
  policy?: boolean
  /** Name of the temporary build folder. */
  prefix?: string
  /** Run the loopback media room, so calls have media. */
  media?: boolean
  /** Further browser switches (fake camera and microphone, for instance). */
  browserArgs?: string[]
}

export interface SignInOptions {
  /** Open /login first (the default); false signs in on the screen the page shows. */
  open?: boolean
  /** What shows once in: '.shell' unless told; null stops at typing the code. */
  landed?: string | null
}

export interface StandInWeb {
  api: RunningServer
  web: StaticServer
  browser: Browser
  /** The test mailbox's last code for `email` ('' when the mailbox answers an error), and its status. */
  mailedCode(email: string): Promise<{ status: number; code: string }>
  /** Signs in with the e-mail code read from the stand-in's mailbox. */
  signIn(page: Page, email: string, options?: SignInOptions): Promise<void>
  close(): Promise<void>
}

/** Builds the client with `apiBase` as its API host, into `outDir`. */
async function buildClient(apiBase: string, outDir: string): Promise<void> {
  const saved = process.env.VITE_API_BASE
  process.env.VITE_API_BASE = apiBase
  try {
    await build({ root: webRoot, logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  } finally {
    if (saved === undefined) delete process.env.VITE_API_BASE
    else process.env.VITE_API_BASE = saved
  }
}

export async function startStandInWeb(options: StandInWebOptions = {}): Promise<StandInWeb> {
  const api = await createServer({
    port: 0,
    testMode: true,
    config: { powBits: options.powBits ?? 8 },
    loopbackMedia: options.media === true,
  })
  let out: string | undefined
  let web: StaticServer | undefined
  let browser: Browser | undefined
  const close = async (): Promise<void> => {
    await browser?.close()
    await web?.close()
    await api.close()
    if (out) await rm(out, { recursive: true, force: true })
  }
  try {
    out = await mkdtemp(join(tmpdir(), options.prefix ?? 'quvo-web-'))
    await buildClient(api.url, out)
    const headers: Record<string, string> = {}
    if (options.policy ?? true) {
      const hosts = { api: api.url, media: api.url, ipc: ['ipc://localhost', 'http://ipc.localhost'] as [string, string] }
      headers['content-security-policy'] = policyText(hosts, await scriptHashes(out))
    }
    web = await serveStatic(out, headers)
    browser = await launchBrowser(options.browserArgs)
  } catch (e) {
    await close()
    throw e
  }
  const served = web

  const mailedCode = async (email: string) => {
    const res = await fetch(`${api.url}/__test/mail?email=${encodeURIComponent(email)}`)
    return { status: res.status, code: res.ok ? ((await res.json()) as { code: string }).code : '' }
  }

  const signIn = async (page: Page, email: string, { open = true, landed = '.shell' }: SignInOptions = {}) => {
    if (open) await page.goto(served.url + '/login')
    await page.locator('[data-view="AuthView"][data-step="email"]').waitFor()
    await page.locator('input[name="email"]').fill(email)
    await page.getByRole('button', { name: 'Continue' }).click()
    await page.locator('[data-step="code"]').waitFor()
    const { code } = await mailedCode(email)
    await page.locator('input[name="digit-0"]').focus()
    await page.keyboard.type(code)
    if (landed === null) return
    await page.waitForURL((u) => u.pathname === '/chats', { timeout: 40_000 })
    await page.locator(landed).waitFor()
  }

  return { api, web, browser, mailedCode, signIn, close }
}
