import { join, resolve } from 'node:path'

import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { newPage, useWebClientSuite } from '../support/webClient.ts'

const reports = resolve(import.meta.dirname, '../../../build/reports/update')
const NEWER = 'fffffff-20991231T235959Z'

const opened = useWebClientSuite({ reports })

/**
 * A page on a fake clock whose build file names another build. It counts its loads in session
 * storage, and reads as hidden while session storage says so (a headless page is never hidden).
 */
async function pageWithNewerBuild(): Promise<Page> {
  const { context, page } = await newPage(opened.browser)
  await context.addInitScript(() => {
    sessionStorage.setItem('test.loads', String(Number(sessionStorage.getItem('test.loads') ?? 0) + 1))
    Object.defineProperty(document, 'visibilityState', {
      configurable: true,
      get: () => (sessionStorage.getItem('test.hidden') ? 'hidden' : 'visible'),
    })
  })
  await page.route('**/version.json', (route) =>
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ version: NEWER, release: '1.01' }) }),
  )
  await page.clock.install()
  await page.goto(opened.web.url + '/login')
  await page.waitForSelector('#app')
  return page
}

const loads = (page: Page) => page.evaluate(() => Number(sessionStorage.getItem('test.loads')))

describe('update banner in the browser', () => {
  it('the build file names the running build: nothing shows', async () => {
    const { page } = await newPage(opened.browser)
    await page.clock.install()
    await page.goto(opened.web.url + '/login')
    await page.waitForSelector('#app')
    const own = await page.evaluate(async () => (await (await fetch('/version.json')).json()).version as string)
    expect(own).toMatch(/^[0-9a-f]{7}-\d{8}T\d{6}Z$/)
    await page.clock.fastForward(15_000 + 120_000)
    expect(await page.locator('.update-banner').count()).toBe(0)
    await page.context().close()
  })

  it('a hidden page reloads once within 5 s for a new build, and not again for it', async () => {
    const page = await pageWithNewerBuild()
    await page.clock.fastForward(15_000)
    await page.waitForSelector('.update-banner')
    expect(await loads(page)).toBe(1)
    await page.evaluate(() => sessionStorage.setItem('test.hidden', '1'))
    await page.clock.fastForward(5_000)
    await expect.poll(() => loads(page).catch(() => 0)).toBe(2)
    await page.waitForSelector('#app')
    expect(await page.evaluate(() => sessionStorage.getItem('quvo.autoReloadedFor'))).toBe(NEWER)
    // The reloaded page still finds the same newer build: it shows the banner and stays.
    await page.clock.fastForward(15_000)
    await page.waitForSelector('.update-banner')
    await page.clock.fastForward(120_000)
    expect(await loads(page)).toBe(2)
    await page.context().close()
  })

  it('a visible page waits while text is typed, then reloads after a quiet minute', async () => {
    const page = await pageWithNewerBuild()
    await page.evaluate(() => {
      const box = document.createElement('textarea')
      box.id = 'draft'
      document.body.append(box)
    })
    await page.focus('#draft')
    await page.keyboard.type('half a message')
    await page.clock.fastForward(15_000)
    await page.waitForSelector('.update-banner')
    expect(await page.locator('.update-banner button.action').count()).toBe(1)

    for (const [theme, width] of [
      ['dark', 390],
      ['dark', 1280],
      ['light', 390],
      ['light', 1280],
    ] as const) {
      await page.setViewportSize({ width, height: 800 })
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme)
      const box = await page.locator('.update-banner').boundingBox()
      expect(box && box.x >= 0 && box.x + box.width <= width, `${theme} ${width}: inside the window`).toBe(true)
      await page.screenshot({ path: join(reports, `banner-${theme}-${width < 600 ? 'narrow' : 'wide'}.png`) })
    }

    await page.clock.fastForward(120_000)
    expect(await loads(page)).toBe(1)
    await page.fill('#draft', '')
    await page.clock.fastForward(65_000)
    await expect.poll(() => loads(page).catch(() => 0)).toBe(2)
    await page.context().close()
  })
})
