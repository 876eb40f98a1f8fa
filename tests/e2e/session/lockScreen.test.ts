import { fileURLToPath } from 'node:url'

import type { Browser, BrowserContext, Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest'

import { launchBrowser } from '../support/browser.ts'
import { textContrast } from '../support/contrast.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'

const dist = fileURLToPath(new URL('../../../web/dist', import.meta.url))
const PASSCODE = '2468'

let web: StaticServer
let browser: Browser
let context: BrowserContext

beforeAll(async () => {
  web = await serveStatic(dist)
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await web?.close()
})

beforeEach(async () => {
  context = await browser.newContext()
})

afterEach(async () => {
  await context.close()
})

/**
 * Puts a lock record over a fresh data key into the key store and removes the stored key, as
 * turning the lock on does; with both present the start would drop the lock as interrupted.
 */
async function lockDevice(page: Page): Promise<void> {
  await page.evaluate(async (passcode) => {
    const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes))
    const salt = crypto.getRandomValues(new Uint8Array(16))
    const iv = crypto.getRandomValues(new Uint8Array(12))
    const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(passcode), 'PBKDF2', false, [
      'deriveKey',
    ])
    const key = await crypto.subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 1_000 },
      material,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt'],
    )
    const ct = new Uint8Array(
      await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, crypto.getRandomValues(new Uint8Array(32))),
    )
    const record = { v: 1, kdf: 'PBKDF2-SHA256', iter: 1_000, salt: b64(salt), iv: b64(iv), ct: b64(ct) }
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open('quvo-keystore', 1)
      open.onupgradeneeded = () => open.result.createObjectStore('keys')
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const tx = open.result.transaction('keys', 'readwrite')
        tx.objectStore('keys').put(record, 'lock')
        tx.objectStore('keys').delete('local')
        tx.oncomplete = () => {
          open.result.close()
          resolve()
        }
        tx.onerror = () => reject(tx.error)
      }
    })
  }, PASSCODE)
}

async function unlockWith(page: Page, passcode: string): Promise<void> {
  await page.locator('input[type=password]').fill(passcode)
  await page.locator('button[type=submit]').click()
}

it('boots a locked device into the lock screen, counts a wrong passcode, and unlocks to sign-in', async () => {
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(web.url + '/chats')
  // the first start, signed out, has made its data key
  await page.waitForURL((url) => url.pathname === '/login')
  await lockDevice(page)
  await page.reload()

  await page.locator('h1', { hasText: 'Quvo is locked' }).waitFor()
  // the unlock button's text stays readable on its fill in both themes
  for (const colorScheme of ['dark', 'light'] as const) {
    await page.emulateMedia({ colorScheme })
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, colorScheme)
    expect(await textContrast(page.locator('button[type=submit]')), colorScheme).toBeGreaterThanOrEqual(4.5)
  }
  await unlockWith(page, '1357')
  await page.locator('[role=alert]', { hasText: 'Wrong passcode.' }).waitFor()
  expect(await page.evaluate(() => sessionStorage.getItem('quvo.lockFails'))).toBe('1')

  await page.reload()
  await page.locator('h1', { hasText: 'Quvo is locked' }).waitFor()
  await unlockWith(page, PASSCODE)
  await page.locator('.lock-screen').waitFor({ state: 'detached' })
  expect(new URL(page.url()).pathname).toBe('/login')
  expect(await page.evaluate(() => sessionStorage.getItem('quvo.lockFails'))).toBeNull()
  expect(await page.locator('input[type=password]').count()).toBe(0)
  expect(errors).toEqual([])
})
