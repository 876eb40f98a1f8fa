import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { withStores } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in the built client chats with Bob (a real client in Node), backs up, signs out, signs in
// on a fresh profile and restores; Bob's account refuses her file.

const out = fileURLToPath(new URL('../../../build/reports/backup/', import.meta.url))
const PASSPHRASE = 'a passphrase for the stand-in test'

const stand = useStandInSuite({ prefix: 'quvo-backup-real-', reports: out })

async function freshPage(): Promise<Page> {
  const context = await stand.browser.newContext({ viewport: { width: 1280, height: 820 }, acceptDownloads: true })
  stand.keep(context)
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  return page
}

const PICTURE = `(() => {
  const canvas = document.createElement('canvas')
  canvas.width = 64
  canvas.height = 48
  const g = canvas.getContext('2d')
  g.fillStyle = '#c33'
  g.fillRect(0, 0, 64, 48)
  g.fillStyle = '#36c'
  g.fillRect(16, 12, 32, 24)
  return new Promise((r) => canvas.toBlob((b) => r(new File([b], 'square.png', { type: 'image/png' })), 'image/png'))
})()`

async function restore(page: Page, path: string): Promise<void> {
  await withStores(page, `await router.push('/me/backup')`)
  const chooser = page.waitForEvent('filechooser')
  await page.click('[data-test="choose"]')
  await (await chooser).setFiles(path)
  await page.fill('[data-test="secret"]', PASSPHRASE)
  await page.click('[data-test="restore"]')
}

it('a real chat with an image is backed up, restored on a fresh profile, and refused by another account', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const conv = 'u:' + b.userId

  const a = await freshPage()
  await stand.signIn(a, 'alice@quvo.test')
  await bob.engine.sendText('u:' + alice.userId, 'Hello Alice')
  await withStores(a, `await router.push('/chats/' + ${JSON.stringify(conv)})`)
  await a.locator('.row', { hasText: 'Hello Alice' }).waitFor({ timeout: 20_000 })
  await a.locator('.composer .field').fill('Hi Bob, a picture follows')
  await a.keyboard.press('Enter')
  await withStores(a, `await stores.chat.sendMedia(${JSON.stringify(conv)}, [await ${PICTURE}], false, false)`)
  await until(() => bob!.messages.some((x) => x.m.type === 'attachment'), 'Bob gets the picture', 20_000)
  const before = await withStores<{ ids: string[]; picture: string }>(
    a,
    `const list = stores.chat.messages[${JSON.stringify(conv)}]
     const image = list.find((m) => m.type === 'attachment')
     const opened = await stores.chat.attachment(image.body)
     return { ids: list.map((m) => m.id).sort(), picture: btoa(String.fromCharCode(...opened.data)) }`,
  )
  expect(before.ids).toHaveLength(3)

  // a passphrase, then a backup with attachments; the download holds the file
  await withStores(a, `await router.push('/me/backup')`)
  await a.click('[data-test="setup"]')
  await a.click('[data-test="use-passphrase"]')
  await a.fill('[data-test="phrase"]', PASSPHRASE)
  await a.fill('[data-test="phrase-again"]', PASSPHRASE)
  await a.click('[data-test="save-phrase"]')
  await a.waitForSelector('[data-test="create"]', { timeout: 30_000 })
  await a.check('[data-test="attachments"]')
  const download = a.waitForEvent('download')
  await a.click('[data-test="create"]')
  const path = join(out, 'alice-real.quvobackup')
  await (await download).saveAs(path)
  await a.screenshot({ path: join(out, 'real-after-create.png') })

  await withStores(a, `await stores.auth.logout()`)
  await a.locator('[data-view="AuthView"]').waitFor()

  // a fresh profile: a new device of the same account, with no history until the restore
  const fresh = await freshPage()
  await stand.signIn(fresh, 'alice@quvo.test')
  expect(await withStores(fresh, `return (stores.chat.messages[${JSON.stringify(conv)}] ?? []).length`)).toBe(0)
  const reloaded = fresh.waitForEvent('load', { timeout: 30_000 })
  await restore(fresh, path)
  await reloaded
  await fresh.locator('.shell').waitFor({ timeout: 40_000 })
  await withStores(fresh, `await router.push('/chats/' + ${JSON.stringify(conv)})`)
  await fresh.locator('.row', { hasText: 'Hi Bob, a picture follows' }).waitFor({ timeout: 20_000 })
  const after = await withStores<{ ids: string[]; picture: string }>(
    fresh,
    `const list = stores.chat.messages[${JSON.stringify(conv)}]
     const image = list.find((m) => m.type === 'attachment')
     const opened = await stores.chat.attachment(image.body)
     return { ids: list.map((m) => m.id).sort(), picture: btoa(String.fromCharCode(...opened.data)) }`,
  )
  expect(after).toEqual(before)
  expect(await fresh.locator('.row', { hasText: 'Hello Alice' }).count()).toBe(1)
  await fresh.screenshot({ path: join(out, 'real-restored-chat.png') })

  // Bob's account refuses Alice's file and the page stays
  const other = await freshPage()
  await stand.signIn(other, 'bob@quvo.test')
  await other.evaluate(() => ((window as unknown as { marker: number }).marker = 1))
  await restore(other, path)
  await other.waitForSelector('[data-test="restore-error"]', { timeout: 30_000 })
  expect(await other.textContent('[data-test="restore-error"]')).toBe('This backup belongs to another account.')
  await other.waitForTimeout(1_500)
  expect(await other.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(1)
}, 240_000)
