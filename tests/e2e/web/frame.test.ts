import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { newPage, useWebClientSuite, testSignIn } from '../support/webClient.ts'

const opened = useWebClientSuite()

async function visible(page: Page): Promise<Record<string, number>> {
  return page.evaluate(() => {
    const out: Record<string, number> = {}
    for (const name of ['rail', 'list-pane', 'main-pane', 'tabs']) {
      const el = document.querySelector(`.shell .${name}`) as HTMLElement | null
      out[name] = el && el.offsetParent !== null ? Math.round(el.getBoundingClientRect().width) : 0
    }
    return out
  })
}

// Asks a question through the page's ui store and answers the promise's outcome.
function ask(page: Page, text: string): Promise<boolean> {
  return page.evaluate((q) => {
    const app = (document.querySelector('#app') as unknown as {
      __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, { ask(t: string): Promise<boolean> }> } } } }
    }).__vue_app__
    return app.config.globalProperties.$pinia._s.get('ui')!.ask(q)
  }, text)
}

describe('confirmation dialog', () => {
  it('puts the focus on OK, so Enter confirms; Escape declines', async () => {
    const { context, page } = await newPage(opened.browser)
    await page.goto(opened.web.url + '/login')
    await page.keyboard.press('x') // leave the intro
    await page.waitForSelector('#intro', { state: 'detached' })
    const yes = ask(page, 'Delete this chat?')
    await page.waitForSelector('.modal-backdrop')
    await expect.poll(() => page.evaluate(() => document.activeElement?.className)).toBe('ok')
    await page.keyboard.press('Enter')
    expect(await yes).toBe(true)
    const no = ask(page, 'Leave the group?')
    await page.waitForSelector('.modal-backdrop')
    await page.keyboard.press('Escape')
    expect(await no).toBe(false)
    expect(await page.locator('.modal-backdrop').count()).toBe(0)
    await context.close()
  })
})

describe('signed-in frame layout', () => {
  it('fits the panes to the window width', async () => {
    const { context, page } = await newPage(opened.browser)
    await page.goto(opened.web.url + '/chats')
    await page.keyboard.press('x') // leave the intro
    await page.waitForURL((u) => u.pathname === '/login')
    await testSignIn(page)
    await page.waitForSelector('.shell')

    await page.setViewportSize({ width: 1280, height: 800 })
    expect(await visible(page)).toEqual({ rail: 72, 'list-pane': 340, 'main-pane': 868, tabs: 0 })
    await page.setViewportSize({ width: 1100, height: 800 })
    expect(await visible(page)).toMatchObject({ rail: 72, 'list-pane': 312, tabs: 0 })

    await page.setViewportSize({ width: 1000, height: 800 })
    expect(await visible(page)).toEqual({ rail: 0, 'list-pane': 1000, 'main-pane': 0, tabs: 1000 })
    await page.evaluate(() => history.pushState(null, '', '/chats/' + encodeURIComponent('u:1')))
    await page.evaluate(() => dispatchEvent(new PopStateEvent('popstate')))
    await page.waitForURL(/\/chats\/u%3A1$/)
    await expect.poll(() => visible(page)).toEqual({ rail: 0, 'list-pane': 0, 'main-pane': 1000, tabs: 0 })
    // the offline banner moves above the conversation in the narrow layout
    expect(await page.locator('.main-pane .banner').isVisible()).toBe(true)
    await context.close()
  })
})
