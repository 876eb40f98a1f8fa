import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { galleryRoot, serveGallery } from '../../ui/gallery.ts'
import { launchBrowser } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import type { StaticServer } from '../support/staticServer.ts'

// The composer's "+" menu against the chat's details, drawn over the chat in a narrow window.

const root = fileURLToPath(new URL('../../..', import.meta.url))
const shots = join(root, 'build/reports/chat')

let server: StaticServer
let browser: Browser

beforeAll(async () => {
  mkdirSync(shots, { recursive: true })
  execFileSync('npm', ['run', '--silent', 'build:gallery', '-w', 'web'], { cwd: root, stdio: 'pipe' })
  const api = 'http://127.0.0.1:8787'
  const hosts = { api, media: api, ipc: ['ipc://localhost', 'http://ipc.localhost'] as [string, string] }
  server = await serveGallery({ 'content-security-policy': policyText(hosts, await scriptHashes(galleryRoot)) })
  browser = await launchBrowser()
}, 180_000)

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

type Look = { theme: 'light' | 'dark'; dir: 'ltr' | 'rtl'; width: number }

async function open(look: Look): Promise<{ page: Page; errors: string[]; close(): Promise<void> }> {
  const context = await browser.newContext({ viewport: { width: look.width, height: 720 }, hasTouch: true, reducedMotion: 'reduce' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  const q = new URLSearchParams({ section: 'frame', path: '/live/u:u_mia', theme: look.theme, dir: look.dir })
  await page.goto(`${server.url}/gallery.html?${q}`)
  await page.waitForFunction(() => (window as unknown as { __galleryReady?: boolean }).__galleryReady === true)
  await page.locator('.composer').waitFor()
  return { page, errors, close: () => context.close() }
}

const plus = (page: Page) => page.locator('.composer .extras > button')
const menu = (page: Page) => page.locator('.composer .menu[role="menu"]')
const details = (page: Page) => page.locator('.head [data-action="details"]').first()
const overlay = (page: Page) => page.locator('aside.aside.over')

/** Whether every menu item is the topmost element at its own centre. */
const menuOnTop = (page: Page) =>
  menu(page).evaluate((m) =>
    [...m.querySelectorAll('[role="menuitem"]')].every((item) => {
      const r = item.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return !!hit && item.contains(hit)
    }),
  )

it('the "+" menu closes when the details open over the chat, and opened over them it is on top and usable', async () => {
  const { page, errors, close } = await open({ theme: 'light', dir: 'ltr', width: 800 })
  try {
    // opened by touch, then the details: a tap never leaves the menu by pointer
    await plus(page).tap()
    await menu(page).waitFor()
    await details(page).tap()
    await overlay(page).waitFor()
    expect(await menu(page).count()).toBe(0)
    // by keyboard: focus moving on to the details button closes it too
    await page.keyboard.press('Escape')
    await page.locator('aside.aside.over button[aria-label="Close"]').click()
    await overlay(page).waitFor({ state: 'detached' })
    await plus(page).focus()
    await page.keyboard.press('Enter')
    await menu(page).waitFor()
    await details(page).focus()
    expect(await menu(page).count()).toBe(0)
    await page.keyboard.press('Enter')
    await overlay(page).waitFor()

    // with the details open, the menu opens above them and its items answer
    await plus(page).click()
    await menu(page).waitFor()
    expect(await menuOnTop(page)).toBe(true)
    await page.keyboard.press('Escape')
    expect(await menu(page).count()).toBe(0)
    await plus(page).click()
    await menu(page).getByRole('menuitem').first().click()
    expect(await menu(page).count()).toBe(0)
    expect(errors).toEqual([])
  } finally {
    await close()
  }
}, 60_000)

it('screenshots: the menu over the details, light and dark, narrow and wide, right to left', async () => {
  const looks: Look[] = [
    { theme: 'light', dir: 'ltr', width: 480 },
    { theme: 'dark', dir: 'ltr', width: 480 },
    { theme: 'light', dir: 'ltr', width: 800 },
    { theme: 'dark', dir: 'ltr', width: 800 },
    { theme: 'light', dir: 'rtl', width: 800 },
    { theme: 'dark', dir: 'rtl', width: 480 },
    { theme: 'light', dir: 'ltr', width: 1280 },
    { theme: 'dark', dir: 'rtl', width: 1280 },
  ]
  for (const look of looks) {
    const { page, errors, close } = await open(look)
    try {
      await details(page).click()
      await page.locator('aside.aside').waitFor()
      await plus(page).click()
      await menu(page).waitFor()
      expect(await menuOnTop(page)).toBe(true)
      await page.screenshot({ path: join(shots, `composer-menu-details-${look.theme}-${look.dir}-${look.width}.png`) })
      expect(errors).toEqual([])
    } finally {
      await close()
    }
  }
}, 120_000)
