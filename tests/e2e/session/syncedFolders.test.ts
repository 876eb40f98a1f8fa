import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account } from '../../../devserver/src/contract/messagingClient.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Two browser contexts signed in to one account against the stand-in: a folder made in one shows
// in the other without a reload.

const stand = useStandInSuite({ prefix: 'quvo-folders-' })

const signIn = (page: Page, email: string) => stand.signIn(page, email, { landed: '[data-view="ChatList"]' })

it('a folder made in one context shows in the other without a reload', async () => {
  await account(stand.api, 'ann@quvo.test', 0)
  const first = await (await stand.browser.newContext()).newPage()
  await signIn(first, 'ann@quvo.test')
  const second = await (await stand.browser.newContext()).newPage()
  await signIn(second, 'ann@quvo.test')
  // the first device offers its history to the new one; this test declines
  const notNow = first.getByRole('button', { name: 'Not now' })
  await notNow.waitFor({ timeout: 15_000 }).then(() => notNow.click(), () => undefined)
  await first.click('text=Edit folders')
  const modal = first.locator('.modal:has([data-mode])')
  await modal.locator('button', { hasText: 'New folder' }).click()
  await modal.locator('input').first().fill('Travel')
  await modal.locator('button[type="submit"]').click()
  await expect.poll(() => modal.locator('.row .name').allTextContents()).toEqual(['Travel'])
  await expect.poll(() => second.locator('[role="tab"]').allTextContents(), { timeout: 20_000 }).toContain('Travel')
  await first.context().close()
  await second.context().close()
})
