// Pictures of the backup block and its dialogs, light and dark, narrow and wide, written to
// build/reports/backup/. Not a test.
//
//   npx tsx tests/e2e/backup/screenshots.ts
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { build } from 'vite'

import { launchBrowser } from '../support/browser.ts'
import { serveStatic } from '../support/staticServer.ts'
import type {} from './page/entry.ts'

const pageRoot = fileURLToPath(new URL('./page', import.meta.url))
const webDir = fileURLToPath(new URL('../../../web/', import.meta.url))
const target = fileURLToPath(new URL('../../../build/reports/backup/', import.meta.url))

const out = await mkdtemp(join(tmpdir(), 'quvo-backup-shots-'))
await build({ configFile: join(webDir, 'vite.config.ts'), envDir: webDir, root: pageRoot, logLevel: 'warn', build: { outDir: out, emptyOutDir: true } })
const web = await serveStatic(out)
const browser = await launchBrowser()
await mkdir(target, { recursive: true })

async function shots(theme: 'light' | 'dark', width: number) {
  const context = await browser.newContext({ viewport: { width, height: 720 }, colorScheme: theme })
  const page: Page = await context.newPage()
  await page.goto(`${web.url}/?user=alice&theme=${theme}`)
  await page.waitForFunction(() => window.backupPage !== undefined)
  const name = (what: string) => join(target, `${what}-${theme}-${width}.png`)
  await page.screenshot({ path: name('no-key') })
  await page.click('[data-test="setup"]')
  await page.screenshot({ path: name('choose') })
  await page.click('[data-test="use-recovery"]')
  await page.screenshot({ path: name('recovery-key') })
  await page.click('[data-test="continue"]')
  await page.fill('[data-test="group-0"]', 'ZZZZ')
  await page.fill('[data-test="group-1"]', 'ZZZZ')
  await page.click('[data-test="confirm"]')
  await page.screenshot({ path: name('confirm-wrong') })
  await page.click('[data-test="setup-cancel"]')
  await page.click('[data-test="setup"]')
  await page.click('[data-test="use-passphrase"]')
  await page.fill('[data-test="phrase"]', 'a passphrase for the pictures')
  await page.fill('[data-test="phrase-again"]', 'a passphrase for the pictures')
  await page.click('[data-test="save-phrase"]')
  await page.waitForSelector('[data-test="create"]', { timeout: 30_000 })
  await page.screenshot({ path: name('with-key') })
  await context.close()
}

try {
  for (const theme of ['light', 'dark'] as const) for (const width of [420, 1100]) await shots(theme, width)
  console.log(`written to ${target}`)
} finally {
  await browser.close()
  await web.close()
  await rm(out, { recursive: true, force: true })
}
