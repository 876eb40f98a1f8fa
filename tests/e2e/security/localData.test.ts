import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, BrowserContext, Page } from 'playwright-core'
import { build } from 'vite'
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest'

import { launchBrowser } from '../support/browser.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'
import type {} from './page/entry.ts'

const pageRoot = fileURLToPath(new URL('./page', import.meta.url))

let out: string
let web: StaticServer
let browser: Browser
let context: BrowserContext

beforeAll(async () => {
  out = await mkdtemp(join(tmpdir(), 'quvo-security-'))
  await build({
    configFile: false,
    root: pageRoot,
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true, target: 'chrome102', minify: false },
  })
  web = await serveStatic(out)
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await web?.close()
  if (out) await rm(out, { recursive: true, force: true })
})

beforeEach(async () => {
  context = await browser.newContext()
})

afterEach(async () => {
  await context.close()
})

async function openPage(path = '/'): Promise<Page> {
  const page = await context.newPage()
  await page.goto(web.url + path)
  await page.waitForFunction(() => window.security !== undefined)
  return page
}

it('reports local_db_blocked while another page keeps the database open', async () => {
  const holder = await openPage()
  await holder.evaluate(
    () =>
      new Promise<void>((resolve, reject) => {
        const request = indexedDB.open('quvo', 1)
        request.onsuccess = () => resolve()
        request.onerror = () => reject(request.error)
      }),
  )
  const deleter = await openPage()
  const error = await deleter.evaluate(async () => {
    try {
      await window.security.LocalDb.destroy('quvo', 1_000)
      return null
    } catch (e) {
      const { code, message, name } = e as { code: string; message: string; name: string }
      return { code, message, name }
    }
  })
  expect(error).toEqual({ code: 'local_db_blocked', message: 'local_db_blocked', name: 'Error' })
})

it('makes another page holding the database close it and go to /login', async () => {
  const other = await openPage('/chats')
  await other.evaluate(async () => {
    const key = await window.security.getOrCreateDataKey()
    const db = await window.security.LocalDb.open(key)
    await db.setKV('probe', 'kept')
  })
  const deleter = await openPage()
  await deleter.evaluate(() => window.security.LocalDb.destroy('quvo', 5_000))
  await other.waitForURL(web.url + '/login')
  const left = await deleter.evaluate(async () => {
    const db = await window.security.LocalDb.open(await window.security.getOrCreateDataKey())
    const value = await db.getKV('probe')
    db.close()
    return value ?? null
  })
  expect(left).toBeNull()
})

it('keeps a non-extractable data key across a reload', async () => {
  const page = await openPage()
  await page.evaluate(async () => {
    const db = await window.security.LocalDb.open(await window.security.getOrCreateDataKey())
    await db.setKV('probe', { text: 'sealed before the reload' })
    db.close()
  })
  await page.reload()
  await page.waitForFunction(() => window.security !== undefined)
  const after = await page.evaluate(async () => {
    const key = await window.security.loadDataKey()
    if (!key) return null
    const exported = await crypto.subtle.exportKey('raw', key).then(
      () => 'exported',
      (e: Error) => e.name,
    )
    const db = await window.security.LocalDb.open(key)
    const value = await db.getKV('probe')
    db.close()
    return {
      extractable: key.extractable,
      algorithm: key.algorithm,
      usages: [...key.usages].sort(),
      exported,
      value,
    }
  })
  expect(after).toEqual({
    extractable: false,
    algorithm: { name: 'AES-GCM', length: 256 },
    usages: ['decrypt', 'encrypt'],
    exported: 'InvalidAccessError',
    value: { text: 'sealed before the reload' },
  })
})
