import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { useBuiltPage } from '../support/builtPage.ts'
import { textContrast } from '../support/contrast.ts'
import type {} from './page/entry.ts'

const pageRoot = fileURLToPath(new URL('./page', import.meta.url))
const webDir = fileURLToPath(new URL('../../../web/', import.meta.url))
const PASSPHRASE = 'a passphrase for the browser test'

const built = useBuiltPage({
  root: pageRoot,
  prefix: 'quvo-backup-',
  vite: { configFile: join(webDir, 'vite.config.ts'), envDir: webDir, build: { minify: false } },
})

/** A page in a fresh browser profile, signed in as `user`. */
async function openAs(user: string): Promise<Page> {
  const context = await built.browser.newContext({ acceptDownloads: true })
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  page.on('console', (m) => { if (m.type() === 'error') console.error('console:', m.text()) })
  await page.goto(`${built.web.url}/?user=${user}`)
  await page.waitForFunction(() => window.backupPage !== undefined)
  return page
}

async function restoreFile(page: Page, path: string): Promise<void> {
  const chooser = page.waitForEvent('filechooser')
  await page.click('[data-test="choose"]')
  await (await chooser).setFiles(path)
  await page.fill('[data-test="secret"]', PASSPHRASE)
  await page.click('[data-test="restore"]')
}

it('writes a backup with attachments and restores it in a fresh profile', async () => {
  const a = await openAs('alice')
  await a.evaluate(() => window.backupPage.seed())
  await a.click('[data-test="setup"]')
  await a.click('[data-test="use-passphrase"]')
  await a.fill('[data-test="phrase"]', PASSPHRASE)
  await a.fill('[data-test="phrase-again"]', PASSPHRASE)
  await a.click('[data-test="save-phrase"]')
  // the real Argon2id at its full cost runs in a worker
  await a.waitForSelector('[data-test="create"]', { timeout: 30_000 })
  await a.check('[data-test="attachments"]')
  const download = a.waitForEvent('download')
  await a.click('[data-test="create"]')
  const file = await download
  expect(file.suggestedFilename()).toMatch(/^quvo-backup-\d{8}-\d{4}\.quvobackup$/)
  const path = join(built.dir, 'alice.quvobackup')
  await file.saveAs(path)
  // the toast of the key saved before may still be up
  await expect.poll(() => a.evaluate(() => window.backupPage.toast())).toBe('Backup saved to your downloads')
  await a.context().close()

  const fresh = await openAs('alice')
  expect(await fresh.evaluate(() => window.backupPage.count())).toBe(0)
  const reloaded = fresh.waitForEvent('load', { timeout: 30_000 })
  await restoreFile(fresh, path)
  await fresh.waitForFunction(() => window.backupPage.toast().startsWith('Restored'), null, { timeout: 30_000 })
  expect(await fresh.evaluate(() => window.backupPage.toast())).toBe('Restored 2 messages in 1 chats')
  const picture = await fresh.evaluate(() => window.backupPage.picture())
  await reloaded
  await fresh.waitForFunction(() => window.backupPage !== undefined)
  // the image opens from the copy in the file, without the server
  expect(await fresh.evaluate(() => window.backupPage.kept('img-1'))).toBe(picture)
  await fresh.waitForFunction(() => window.backupPage !== undefined)
  expect(await fresh.evaluate(() => window.backupPage.count())).toBe(2)
  expect(await fresh.evaluate(() => window.backupPage.message('m-text'))).toMatchObject({ body: { text: 'hello Bob' }, status: 'read' })
  await fresh.context().close()

  const bob = await openAs('bob')
  await bob.evaluate(() => {
    ;(window as unknown as { marker: number }).marker = 1
  })
  await restoreFile(bob, path)
  await bob.waitForSelector('[data-test="restore-error"]', { timeout: 30_000 })
  expect(await bob.textContent('[data-test="restore-error"]')).toBe('This backup belongs to another account.')
  await bob.waitForTimeout(1_500)
  expect(await bob.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(1)
  expect(await bob.evaluate(() => window.backupPage.count())).toBe(0)
  await bob.context().close()
}, 120_000)

it('draws the main buttons readable in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const context = await built.browser.newContext({ colorScheme: theme as 'dark' | 'light' })
    const page = await context.newPage()
    await page.goto(`${built.web.url}/?user=contrast&theme=${theme}`)
    await page.waitForFunction(() => window.backupPage !== undefined)
    const ratio = await textContrast(page.locator('[data-test="setup"]'))
    expect(ratio, theme).toBeGreaterThanOrEqual(4.5)
    await context.close()
  }
})
