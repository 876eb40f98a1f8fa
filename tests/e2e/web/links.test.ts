import { describe, expect, it } from 'vitest'

import { installFakeShell, type FakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { newPage, readyCount, useWebClientSuite, testSignIn, violations } from '../support/webClient.ts'

const opened = useWebClientSuite()

const INVITE = 'quvo://g/abcdefghijklmnop'

function shellCalls(page: import('playwright-core').Page, cmd: string) {
  return page.evaluate(
    (c) => (window as unknown as { __fakeShell__: FakeShell }).__fakeShell__.calls.filter((x) => x.cmd === c),
    cmd,
  )
}

describe('links in the browser', () => {
  it('keeps a contact link through sign-in and opens it afterwards, once', async () => {
    const { context, page } = await newPage(opened.browser)
    await page.goto(opened.web.url + '/add?u=alice')
    await page.waitForURL((u) => u.pathname === '/login')
    expect(new URL(page.url()).searchParams.get('next')).toBe('/add?u=alice')

    await testSignIn(page)
    await page.waitForURL((u) => u.pathname === '/add' && u.searchParams.get('u') === 'alice')
    await page.waitForSelector('[data-view="AddContact"]', { state: 'attached' })

    // the saved link was used up: the next navigation goes where it is sent
    await page.click('a[href="/chats"]')
    await page.waitForURL((u) => u.pathname === '/chats')
    expect(await violations(page)).toEqual([])
    await context.close()
  })
})

describe('links inside the shell', () => {
  it('routes a queued scheme link announced by the shell, and sends outside links out', async () => {
    const { context, page } = await newPage(opened.browser)
    await context.addInitScript(installFakeShell, { os: 'windows' })
    await page.goto(opened.web.url + '/chats')
    await page.waitForURL((u) => u.pathname === '/login')
    await expect.poll(() => readyCount(page)).toBe(1)
    expect(await page.evaluate(() => document.documentElement.classList.contains('desktop'))).toBe(true)
    await testSignIn(page)
    await page.waitForURL((u) => u.pathname === '/chats')

    await page.evaluate((link) => {
      const shell = (window as unknown as { __fakeShell__: FakeShell }).__fakeShell__
      shell.queueLinks([link])
      shell.emit('quvo:links')
    }, INVITE)
    await page.waitForURL((u) => u.pathname === '/join' && u.searchParams.get('g') === 'abcdefghijklmnop')
    expect((await shellCalls(page, 'take_links')).length).toBeGreaterThanOrEqual(2)

    const before = page.url()
    await page.evaluate(() => {
      const a = document.createElement('a')
      a.href = 'https://example.org/docs'
      a.textContent = 'outside'
      a.id = 'outside'
      document.body.append(a)
    })
    await page.click('#outside')
    await expect.poll(() => shellCalls(page, 'open_external')).toEqual([
      { cmd: 'open_external', args: { url: 'https://example.org/docs' } },
    ])
    expect(page.url()).toBe(before)
    expect(page.context().pages()).toHaveLength(1)

    await page.keyboard.press('Control+2')
    await page.waitForURL((u) => u.pathname === '/contacts')
    expect(await violations(page)).toEqual([])
    await context.close()
  })

  it('takes links queued before the page started once its first navigation settles', async () => {
    const { context, page } = await newPage(opened.browser)
    await context.addInitScript(installFakeShell, { links: [INVITE] })
    await page.goto(opened.web.url + '/chats')
    // signed out: the link is kept for after sign-in
    await page.waitForURL((u) => u.pathname === '/login' && u.searchParams.get('next') === '/join?g=abcdefghijklmnop')
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('quvo.pendingAdd'))).toContain('/join?g=')
    await expect.poll(() => readyCount(page)).toBe(1)
    await testSignIn(page)
    await page.waitForURL((u) => u.pathname === '/join' && u.searchParams.get('g') === 'abcdefghijklmnop')
    await context.close()
  })
})
