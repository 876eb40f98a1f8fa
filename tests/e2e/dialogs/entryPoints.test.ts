import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { app, go, lightAndDark, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in the built client, Bob a real client in Node: every chat dialog reached the way a user
// reaches it (header menu, bubble actions, the composer's extras, the file intake).

const shots = fileURLToPath(new URL('../../../build/reports/dialogs/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-entry-', reports: shots })

const LOOKS = lightAndDark([1280, 800])

const shoot = (page: Page, name: string) =>
  shootLooks(page, LOOKS, (theme, width) => `${shots}${name}-${theme}-${width}.png`, { settle: 150 })

/** Four photos put into the composer's file input, as a user's pick does. */
const PICK_PHOTOS = `(async () => {
  const files = await Promise.all(['#e8590c', '#1e88e5', '#2e7d32', '#7b3fbf'].map((c, i) => new Promise((res) => {
    const cv = document.createElement('canvas'); cv.width = 320; cv.height = 240
    const g = cv.getContext('2d'); g.fillStyle = c; g.fillRect(0, 0, 320, 240)
    cv.toBlob((b) => res(new File([b], 'photo-' + (i + 1) + '.png', { type: 'image/png' })), 'image/png')
  })))
  const dt = new DataTransfer()
  for (const f of files) dt.items.add(f)
  const input = document.querySelector('.composer input[type=file][multiple]')
  input.files = dt.files
  input.dispatchEvent(new Event('change'))
})()`

it('opens each dialog from its entry point and closes it by Escape; forwards to two chats; sends four photos as an album', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const shown = await stand.signedIn('alice@quvo.test')
  const { page, errors } = shown

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const conv = 'u:' + b.userId
  await bob.engine.sendText('u:' + alice.userId, 'Hi Alice 👋')
  await go(page, '/chats/' + conv)
  await expect.poll(() => page.locator('.row[data-kind="content"]').count(), { timeout: 20_000 }).toBe(1)
  await page.locator('.composer .field').fill('My own line')
  await page.keyboard.press('Enter')
  await page.locator('.row.own', { hasText: 'My own line' }).waitFor({ timeout: 20_000 })

  const header = (entry: string) => async () => {
    await page.locator('.head [aria-haspopup=menu]').click()
    await page.locator(`.head .menu [data-entry=${entry}]`).click()
  }
  const extra = (label: string) => async () => {
    await page.locator('.composer .extras [aria-haspopup=menu]').click()
    await page.locator('.composer .extras [role=menuitem]', { hasText: label }).click()
  }
  const action = (row: string, label: string) => async () => {
    const r = page.locator('.row', { hasText: row })
    await r.locator('.bubble').click()
    await r.locator(`.actions button[aria-label="${label}"]`).click()
  }
  const cases: [string, string, () => Promise<void>][] = [
    ['timer', 'timer', header('timer')],
    ['restrict', 'restrict', header('restrict')],
    ['clear', 'delete', header('clear')],
    ['deleteChat', 'delete', header('deleteChat')],
    ['poll', 'poll', extra('Poll')],
    ['live', 'live', extra('Live location')],
    ['schedule', 'schedule', extra('Schedule message')],
    ['theme', 'theme', extra('Theme')],
    ['forward', 'forward', action('Hi Alice', 'Forward')],
    ['edit', 'edit', action('My own line', 'Edit')],
    ['delete', 'delete', action('My own line', 'Delete')],
  ]
  for (const [name, kind, press] of cases) {
    await press()
    const dialog = page.locator(`[data-dialog="${kind}"]`)
    await dialog.waitFor({ timeout: 10_000 })
    if (name === 'forward') await shoot(page, 'chat-with-forward')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    expect(await page.locator('[role=dialog]').count(), name).toBe(0)
  }

  // forward Bob's message to two chats: back to Bob and to my saved messages
  await action('Hi Alice', 'Forward')()
  await page.locator(`[data-target="${conv}"] input`).check()
  await page.locator('[data-dialog=forward] input[type=search]').fill('  SAVED ')
  await page.locator('[data-dialog=forward] [data-target] input').first().check()
  await page.locator('[data-dialog=forward] [data-action=send]').click()
  await page.locator('[data-dialog=forward]').waitFor({ state: 'detached' })
  await until(() => bob!.messages.filter((x) => x.m.body.text === 'Hi Alice 👋').length > 0, 'Bob gets the forward', 20_000)
  await expect.poll(() => page.evaluate(`(${app})().stores.ui.toastText`), { timeout: 20_000 }).toBe('Forwarded')

  // four photos through the file intake and the media dialog: one album
  await page.evaluate(PICK_PHOTOS)
  await page.locator('[data-dialog=media]').waitFor()
  await page.locator('[data-dialog=media] [data-action=send]').click()
  await until(() => bob!.messages.some((x) => x.m.type === 'album'), 'Bob gets the album', 30_000)
  const album = bob!.messages.find((x) => x.m.type === 'album')!.m
  expect((album.body.items as unknown[]).length).toBe(4)

  expect(errors).toEqual([])
}, 240_000)
