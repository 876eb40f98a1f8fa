import { mkdirSync, readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Browser, BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'

import { launchBrowser } from './browser.ts'
import { policyHeaders } from './policy.ts'
import { serveStatic, type StaticServer } from './staticServer.ts'

export const webDist = fileURLToPath(new URL('../../../web/dist', import.meta.url))

function envValue(name: string): string {
  const env = readFileSync(fileURLToPath(new URL('../../../web/.env', import.meta.url)), 'utf8')
  const line = env.split('\n').find((l) => l.startsWith(name + '='))
  return line ? line.slice(name.length + 1).trim() : ''
}

/** Serves the built browser client under the shell's policy, with the API host of its build. */
export async function serveWebClient(): Promise<StaticServer> {
  return serveStatic(webDist, await policyHeaders(envValue('VITE_API_BASE'), webDist))
}

export interface OpenedWebClient {
  web: StaticServer
  browser: Browser
  close(): Promise<void>
}

/** The built client served as serveWebClient does, and a browser; close ends both. */
export async function openWebClient(): Promise<OpenedWebClient> {
  const web = await serveWebClient()
  let browser: Browser
  try {
    browser = await launchBrowser()
  } catch (e) {
    await web.close()
    throw e
  }
  return {
    web,
    browser,
    close: async () => {
      await browser.close()
      await web.close()
    },
  }
}

/** Policy violations and page errors, collected from before the page's first script. */
export async function watchPage(context: BrowserContext): Promise<void> {
  await context.addInitScript(() => {
    const w = window as unknown as { __violations: string[]; __readyCount: number }
    w.__violations = []
    w.__readyCount = 0
    document.addEventListener('securitypolicyviolation', (e) => {
      w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`)
    })
    window.addEventListener('quvo:ready', () => {
      w.__readyCount++
    })
  })
}

export function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)
}

export function readyCount(page: Page): Promise<number> {
  return page.evaluate(() => (window as unknown as { __readyCount: number }).__readyCount)
}

/**
 * Test-only sign-in: marks the session ready in the page's auth store and goes on as the sign-in
 * screen does (to `next` when it is a path, else /chats). Stands in until the session client
 * exists; it reaches the stores through the mounted application.
 */
export async function testSignIn(page: Page): Promise<void> {
  await page.evaluate(async () => {
    interface MountedApp {
      config: {
        globalProperties: {
          $pinia: { state: { value: Record<string, { status: string }> } }
          $router: {
            currentRoute: { value: { query: Record<string, unknown> } }
            replace(to: string): Promise<unknown>
          }
        }
      }
    }
    const app = (document.querySelector('#app') as unknown as { __vue_app__: MountedApp }).__vue_app__
    const { $pinia, $router } = app.config.globalProperties
    $pinia.state.value.auth!.status = 'ready'
    const next = $router.currentRoute.value.query.next
    await $router.replace(typeof next === 'string' && next.startsWith('/') ? next : '/chats')
  })
}

export async function newPage(browser: Browser): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext()
  await watchPage(context)
  const page = await context.newPage()
  return { context, page }
}

export interface WebClientSuiteOptions {
  /** Folders the suite writes screenshots and reports into; made before the first test. */
  reports?: string | string[]
}

/**
 * Registers the suite's beforeAll and afterAll: the built client served as serveWebClient does
 * and a browser, opened once; the handles read through the answer once the hook has run.
 */
export function useWebClientSuite(options: WebClientSuiteOptions = {}): Omit<OpenedWebClient, 'close'> {
  let opened: OpenedWebClient | undefined
  beforeAll(async () => {
    for (const dir of [options.reports ?? []].flat()) mkdirSync(dir, { recursive: true })
    opened = await openWebClient()
  })
  afterAll(async () => {
    await opened?.close()
  })
  const started = (): OpenedWebClient => {
    if (!opened) throw new Error('the client is opened by the suite’s beforeAll')
    return opened
  }
  return {
    get web() {
      return started().web
    },
    get browser() {
      return started().browser
    },
  }
}
