// Backup write and restore in Chromium: 10,000 text messages, then the same with 300 MiB of
// attachments (30 files of 10 MiB), and with 100 MiB of the same files to show that the peaks do
// not follow the total. Prints the time of each step (the key is derived beforehand
// and not counted) and the peak JS heap of the page while it ran. Not a test: it prints figures.
//
//   npx tsx tests/e2e/bench/backup.ts
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { chromium } from 'playwright-core'
import { build } from 'vite'

import { chromiumPath } from '../support/browser.ts'
import { serveStatic } from '../support/staticServer.ts'
import type {} from '../backup/page/entry.ts'

const MiB = 1024 * 1024
const pageRoot = fileURLToPath(new URL('../backup/page', import.meta.url))
const webDir = fileURLToPath(new URL('../../../web/', import.meta.url))

const out = await mkdtemp(join(tmpdir(), 'quvo-backup-bench-'))
await build({
  configFile: join(webDir, 'vite.config.ts'),
  envDir: webDir,
  root: pageRoot,
  logLevel: 'warn',
  build: { outDir: out, emptyOutDir: true },
})
const web = await serveStatic(out)
const browser = await chromium.launch({
  executablePath: chromiumPath(),
  headless: true,
  args: ['--disable-gpu', '--no-first-run', '--enable-precise-memory-info'],
})

const mib = (n: number) => `${(n / MiB).toFixed(1)} MiB`

async function run(label: string, files: number, fileBytes: number) {
  const context = await browser.newContext()
  const page = await context.newPage()
  await page.goto(`${web.url}/?user=alice&bench=1`)
  await page.waitForFunction(() => window.backupPage !== undefined)
  await page.evaluate(([f, b]) => window.backupPage.benchSeed(10_000, f!, b!), [files, fileBytes])
  const idle = await page.evaluate(() => window.backupPage.heap())
  const write = await page.evaluate((w) => window.backupPage.benchCreate(w), files > 0)
  const restore = await page.evaluate(() => window.backupPage.benchRestore())
  console.log(`${label}:`)
  console.log(`  write   ${write.ms.toFixed(0)} ms, file ${mib(write.bytes)}, peak heap ${mib(write.peak)} (idle ${mib(idle)})`)
  console.log(`  restore ${restore.ms.toFixed(0)} ms, ${restore.messages} messages, peak heap ${mib(restore.peak)}`)
  await context.close()
}

try {
  await run('10,000 messages, no attachments', 0, 0)
  // the same files, a third as many: the peaks should not follow the total
  await run('10,000 messages + 100 MiB of attachments (10 x 10 MiB)', 10, 10 * MiB)
  await run('10,000 messages + 300 MiB of attachments (30 x 10 MiB)', 30, 10 * MiB)
} finally {
  await browser.close()
  await web.close()
  await rm(out, { recursive: true, force: true })
}
