import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import type { Browser } from 'playwright-core'
import { build, type InlineConfig } from 'vite'
import { afterAll, beforeAll } from 'vitest'

import { launchBrowser } from './browser.ts'
import { serveStatic, type StaticServer } from './staticServer.ts'

// A test page built by Vite into a temporary folder, served on loopback, and a browser.

export interface BuiltPageOptions {
  /** The page's folder, holding its index.html. */
  root: string
  /** Name of the temporary build folder. */
  prefix: string
  /** More of Vite's build settings (a config file, a target); the output folder is ours. */
  vite?: InlineConfig
  /** Process environment while Vite builds (it reads VITE_ values from it). */
  env?: Record<string, string>
  /** Response headers for the built files (a policy over their script hashes, for instance). */
  headers?: (out: string) => Promise<Record<string, string>>
  /** Further browser switches. */
  browserArgs?: string[]
}

export interface BuiltPage {
  /** The build folder; close removes it. */
  dir: string
  web: StaticServer
  browser: Browser
  close(): Promise<void>
}

/** Runs `body` with `env` set in the process environment, then puts the old values back. */
async function withEnv<T>(env: Record<string, string>, body: () => Promise<T>): Promise<T> {
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]))
  Object.assign(process.env, env)
  try {
    return await body()
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k]
      else process.env[k] = v
    }
  }
}

/** Builds the page, serves it and starts a browser; close ends all three, as does a failed start. */
export async function startBuiltPage(options: BuiltPageOptions): Promise<BuiltPage> {
  let out: string | undefined
  let web: StaticServer | undefined
  let browser: Browser | undefined
  const close = async (): Promise<void> => {
    await browser?.close()
    await web?.close()
    if (out) await rm(out, { recursive: true, force: true })
  }
  try {
    out = await mkdtemp(join(tmpdir(), options.prefix))
    const vite = options.vite ?? {}
    await withEnv(options.env ?? {}, () =>
      build({
        logLevel: 'warn',
        ...vite,
        root: options.root,
        build: { ...vite.build, outDir: out, emptyOutDir: true },
      }),
    )
    web = await serveStatic(out, (await options.headers?.(out)) ?? {})
    browser = await launchBrowser(options.browserArgs)
  } catch (e) {
    await close()
    throw e
  }
  return { dir: out, web, browser, close }
}

/**
 * Registers the suite's beforeAll and afterAll around startBuiltPage; the handles read through the
 * answer once the hook has run.
 */
export function useBuiltPage(options: BuiltPageOptions): Omit<BuiltPage, 'close'> {
  let page: BuiltPage | undefined
  beforeAll(async () => {
    page = await startBuiltPage(options)
  })
  afterAll(async () => {
    await page?.close()
  })
  const started = (): BuiltPage => {
    if (!page) throw new Error('the page is built by the suite’s beforeAll')
    return page
  }
  return {
    get dir() {
      return started().dir
    },
    get web() {
      return started().web
    },
    get browser() {
      return started().browser
    },
  }
}
