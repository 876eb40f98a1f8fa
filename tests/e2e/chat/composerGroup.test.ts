import type { Page } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { account, startClient, until, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import { mentionsMe } from '../../../web/src/messaging/mentions.ts'
import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { startStandInWeb, type StandInWeb } from '../support/standInWeb.ts'

// Alice writes in the built client, Bob reads as a real client in Node: a mention picked with
// Tab reaches Bob as a mention of him, and a selection wrapped by Ctrl+Shift+P arrives covered.

let stand: StandInWeb
let bob: RealClient | null = null

beforeAll(async () => {
  stand = await startStandInWeb({ prefix: 'quvo-composer-group-' })
}, 180_000)

afterAll(async () => {
  bob?.stop()
  await stand?.close()
})

const field = (page: Page) => page.locator('[data-view="Composer"] textarea')

it('a mention picked with Tab and a spoiler made with Ctrl+Shift+P reach the other member', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  bob = await startClient(stand.api, b.grants[0]!, { liveGroups: true })
  await bob.api.request('PATCH', '/v1/me', { display_name: 'Bob Brown' })
  const group = (await bob.api.createGroup('Walkers', [alice.userId]))!.id as string
  const conv = 'g:' + group

  const context = await stand.browser.newContext({ viewport: { width: 1280, height: 820 } })
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(page, 'alice@quvo.test')
  await bob.engine.sendText(conv, 'hello walkers')
  const item = page.locator('.conv-item', { hasText: 'Walkers' })
  await item.waitFor({ timeout: 20_000 })
  await item.click()
  await page.locator('.row[data-kind="content"]').first().waitFor({ timeout: 20_000 })

  await field(page).click()
  await page.keyboard.type('@Bo')
  await page.locator('.suggestion', { hasText: 'Bob Brown' }).waitFor({ timeout: 20_000 })
  await page.keyboard.press('Tab')
  expect(await field(page).inputValue()).toBe('@Bob Brown ')
  await page.keyboard.type('look at this')
  await page.keyboard.press('Enter')
  await until(() => bob!.messages.some((x) => x.m.body.text === '@Bob Brown look at this'), 'Bob gets the mention', 20_000)
  const mention = bob.messages.find((x) => x.m.body.text === '@Bob Brown look at this')!.m
  expect(mention.body.mentions).toEqual([b.userId])
  expect(mentionsMe(mention.body.mentions, b.userId, 'owner')).toBe(true)

  await page.keyboard.type('the code is 1234')
  await page.evaluate(() => {
    const f = document.querySelector<HTMLTextAreaElement>('[data-view="Composer"] textarea')!
    f.setSelectionRange(12, 16)
  })
  await page.keyboard.press('Control+Shift+P')
  expect(await field(page).inputValue()).toBe('the code is ||1234||')
  await page.keyboard.press('End')
  await page.keyboard.press('Enter')
  await until(() => bob!.messages.some((x) => x.m.body.text === 'the code is 1234'), 'Bob gets the spoiler', 20_000)
  const covered = bob.messages.find((x) => x.m.body.text === 'the code is 1234')!.m
  expect(covered.body.entities).toEqual([{ type: 'spoiler', offset: 12, length: 4 }])
  // Alice's own bubble shows it covered too
  await expect.poll(() => page.locator('.row.own').last().locator('.spoiler').count(), { timeout: 10_000 }).toBe(1)
  expect(errors).toEqual([])
  await context.close()
})
