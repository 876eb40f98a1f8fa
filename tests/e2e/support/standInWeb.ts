import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'

import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { startBuiltPage, type BuiltPage } from './builtPage.ts'
import { policyHeaders } from './policy.ts'
import type { StaticServer } from './staticServer.ts'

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

export async function startStandInWeb(options: StandInWebOptions = {}): Promise<StandInWeb> {
  const api = await createServer({
    port: 0,
    testMode: true,
    config: { powBits: options.powBits ?? 8 },
    loopbackMedia: options.media === true,
  })
  let built: BuiltPage
  try {
    built = await startBuiltPage({
      root: webRoot,
      prefix: options.prefix ?? 'quvo-web-',
      env: { VITE_API_BASE: api.url },
      headers: async (dir) => ((options.policy ?? true) ? policyHeaders(api.url, dir) : {}),
      browserArgs: options.browserArgs,
    })
  } catch (e) {
    await api.close()
    throw e
  }
  const { web, browser } = built
  const close = async (): Promise<void> => {
    await built.close()
    await api.close()
  }

  const mailedCode = async (email: string) => {
    const res = await fetch(`${api.url}/__test/mail?email=${encodeURIComponent(email)}`)
    return { status: res.status, code: res.ok ? ((await res.json()) as { code: string }).code : '' }
  }

  const signIn = async (page: Page, email: string, { open = true, landed = '.shell' }: SignInOptions = {}) => {
    if (open) await page.goto(web.url + '/login')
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
