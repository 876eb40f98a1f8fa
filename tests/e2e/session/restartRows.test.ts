import { expect, it } from 'vitest'

import { account, startClient } from '../../../devserver/src/contract/messagingClient.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// The built client in Chromium whose page dies before the chat store writes its rows: opened
// again, the chat list still counts and shows every message the page had stored.

const stand = useStandInSuite({ prefix: 'quvo-restart-' })

it('a page that crashes before its chat rows are written shows every stored message after reopening', async () => {
  const alice = await account(stand.api, 'rowsalice@quvo.test', 0)
  const b = await account(stand.api, 'rowsbob@quvo.test', 1)
  const context = stand.keep(await stand.browser.newContext())
  // the chat store's own row writes (60 ms after a change) never come: as if the page always died first
  await context.addInitScript(() => {
    const later = window.setTimeout
    window.setTimeout = ((fn: TimerHandler, ms?: number, ...rest: unknown[]) =>
      ms === 60 ? 0 : later(fn, ms, ...rest)) as typeof window.setTimeout
  })
  const first = await context.newPage()
  const errors: string[] = []
  first.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(first, 'rowsalice@quvo.test')

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const conv = 'u:' + alice.userId
  for (const text of ['one', 'two', 'the last one']) await bob.engine.sendText(conv, text)
  await expect.poll(() => first.title(), { timeout: 30_000 }).toBe('(3) Quvo')
  // counted once stored; then the renderer dies without a page-hide
  const cdp = await context.newCDPSession(first)
  const crashed = new Promise<void>((done) => first.once('crash', () => done()))
  void cdp.send('Page.crash').catch(() => {})
  await crashed

  const again = await context.newPage()
  again.on('pageerror', (e) => errors.push(e.message))
  await again.goto(stand.web.url + '/chats')
  await again.locator('.shell').waitFor({ timeout: 40_000 })
  await expect.poll(() => again.title(), { timeout: 10_000 }).toBe('(3) Quvo')
  // the saved-messages chat stays first; Bob's row shows his last message
  await expect.poll(() => again.locator('.conv-item .preview', { hasText: 'the last one' }).count()).toBe(1)
  expect(errors).toEqual([])
}, 120_000)
