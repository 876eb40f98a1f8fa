import { describe, expect, it } from 'vitest'

import { newPage, readyCount, useWebClientSuite, violations } from '../support/webClient.ts'

const opened = useWebClientSuite()

describe('page boot under the policy', () => {
  it('boots without a policy violation, announces ready once and skips the intro on reload', async () => {
    const { context, page } = await newPage(opened.browser)
    const errors: string[] = []
    page.on('pageerror', (e) => errors.push(e.message))

    opened.web.requests.length = 0
    await page.goto(opened.web.url + '/chats')
    await page.waitForURL(/\/login$/)
    await expect.poll(() => readyCount(page)).toBe(1)
    // the intro plays on the first load of a tab and leaves on its own
    await page.waitForSelector('#intro', { state: 'detached', timeout: 10_000 })
    expect(await page.evaluate(() => document.documentElement.classList.contains('intro-skip'))).toBe(true)
    expect(await violations(page)).toEqual([])
    expect(errors).toEqual([])

    // the policy is really in force: an inline script is refused
    await page.evaluate(() => {
      const s = document.createElement('script')
      s.textContent = 'window.__inlineRan = true'
      document.head.append(s)
    })
    await expect.poll(() => violations(page)).toEqual([expect.stringMatching(/^script-src/)])
    expect(await page.evaluate(() => 'inlineRan' in window || '__inlineRan' in window)).toBe(false)

    // the first load did ask for the video, so its absence below means something
    expect(opened.web.requests.some((p) => /^\/intro\.(mp4|webm)$/.test(p))).toBe(true)
    opened.web.requests.length = 0
    await page.reload()
    await expect.poll(() => readyCount(page)).toBe(1)
    expect(await page.locator('#intro').count()).toBe(0)
    expect(await page.evaluate(() => document.documentElement.classList.contains('intro-skip'))).toBe(true)
    expect(opened.web.requests.filter((p) => /^\/intro\.(mp4|webm)$/.test(p))).toEqual([])
    expect(await violations(page)).toEqual([])
    await context.close()
  })

  it('leaves the intro at once on a key press and shows the sign-in route', async () => {
    const { context, page } = await newPage(opened.browser)
    await page.goto(opened.web.url + '/')
    await page.keyboard.press('x')
    await page.waitForSelector('#intro', { state: 'detached', timeout: 2_000 })
    await page.waitForURL(/\/login$/)
    expect(await readyCount(page)).toBe(1)
    await context.close()
  })

  it('sets the theme before first paint from the stored choice', async () => {
    const { context, page } = await newPage(opened.browser)
    await context.addInitScript(() => localStorage.setItem('quvo.theme', 'light'))
    await page.goto(opened.web.url + '/')
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light')
    await context.close()
  })
})
