import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { useWebClientSuite, testSignIn, violations, watchPage } from '../support/webClient.ts'

const shots = fileURLToPath(new URL('../../../build/reports/locales/', import.meta.url))

function catalogue(code: string): Record<string, Record<string, unknown>> {
  const file = new URL(`../../../web/src/locales/${code}.json`, import.meta.url)
  return JSON.parse(readFileSync(fileURLToPath(file), 'utf8'))
}

const opened = useWebClientSuite({ reports: shots })

async function openIn(code: string, width: number): Promise<Page> {
  const context = await opened.browser.newContext({ viewport: { width, height: 800 } })
  await watchPage(context)
  await context.addInitScript((c) => {
    localStorage.setItem('quvo.locale', c)
    sessionStorage.setItem('quvo.intro', '1') // this tab has seen the intro
  }, code)
  const page = await context.newPage()
  await page.goto(opened.web.url + '/login')
  return page
}

function overflow(page: Page): Promise<number> {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
}

describe('the client in other scripts and directions', () => {
  it.each([
    ['ar', 'rtl'],
    ['ja', 'ltr'],
    ['hi', 'ltr'],
    ['th', 'ltr'],
    ['ru', 'ltr'],
  ])('%s: sign-in, chats and Me in the locale, %s, without overflow', async (code, dir) => {
    const texts = catalogue(code)
    for (const width of [480, 1280]) {
      const page = await openIn(code, width)
      await page.getByText(texts.auth.welcome as string).waitFor()
      expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([
        code,
        dir,
      ])
      expect(await overflow(page)).toBeLessThanOrEqual(0)
      await page.screenshot({ path: `${shots}${code}-signin-${width}.png` })

      await testSignIn(page)
      await page.waitForSelector('.shell')
      expect(await page.evaluate(() => document.body.textContent)).toContain(texts.nav.chats)
      await page.screenshot({ path: `${shots}${code}-chats-${width}.png` })
      await page.evaluate(() => history.pushState({}, '', '/me'))
      await page.evaluate(() => window.dispatchEvent(new PopStateEvent('popstate')))
      await page.waitForURL('**/me')
      await page.waitForSelector('.shell')
      expect(await overflow(page)).toBeLessThanOrEqual(0)
      await page.screenshot({ path: `${shots}${code}-me-${width}.png` })
      expect(await violations(page)).toEqual([])
      await page.context().close()
    }
  })
})
