import { fileURLToPath } from 'node:url'

import type { BrowserContext, Page } from 'playwright-core'
import { afterEach, beforeEach, expect, it } from 'vitest'

import { useBuiltPage } from '../support/builtPage.ts'
import type {} from './page/entry.ts'

const pageRoot = fileURLToPath(new URL('./page', import.meta.url))

const built = useBuiltPage({
  root: pageRoot,
  prefix: 'quvo-security-',
  vite: { configFile: false, build: { target: 'chrome102', minify: false } },
})
let context: BrowserContext

beforeEach(async () => {
  context = await built.browser.newContext()
})

afterEach(async () => {
  await context.close()
})

async function openPage(path = '/'): Promise<Page> {
  const page = await context.newPage()
  await page.goto(built.web.url + path)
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
  await other.waitForURL(built.web.url + '/login')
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
