import { mkdirSync, writeFileSync } from 'node:fs'
import { resolve } from 'node:path'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { DesktopRun, desktopSkip, signUp, type PageDriver, type RunningShell } from '../process/desktopRun.ts'

// The transfer dialog inside the real shell: a code is made through the stand-in's relay, shown,
// and cancelled, which deletes the session.

const reports = resolve(import.meta.dirname, '../../../build/reports/transfer')
const missing = desktopSkip('shell transfer test')

describe.skipIf(missing)('device transfer in the shell', () => {
  let run: DesktopRun
  let shell: RunningShell
  let page: PageDriver

  beforeAll(async () => {
    mkdirSync(reports, { recursive: true })
    run = await DesktopRun.start({ keyring: 'unlocked' })
    shell = await run.launch()
    page = await shell.attach()
  }, 120_000)

  afterAll(async () => {
    await shell?.kill()
    await run?.stop()
  })

  it('shows a transfer code and cancels it', async () => {
    await signUp(run, page, 'shell.transfer@example.com', 'Shell Transfer')
    await page.store('transfer', 'void store.startMigrate(); return true')
    await page.waitFor('[data-test="transfer-dialog"][data-phase="qr"]')
    const code = (await page.store('transfer', 'return store.qr')) as string
    expect(code).toMatch(/^quvo-xfer:1\?s=[A-Za-z0-9_-]{22}&k=[A-Za-z0-9_-]{43}$/)
    const shot = (await page.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(reports, 'shell-code.png'), Buffer.from(shot.data, 'base64'))
    await page.click('[data-test="transfer-dialog"] button.secondary')
    await page.waitUntil('the dialog to close', `!document.querySelector('[data-test="transfer-dialog"]')`)
    expect(await page.store('transfer', 'return [store.phase, store.qr, store.error]')).toEqual(['idle', '', ''])
    expect(await page.allProblems()).toEqual([])
  }, 180_000)
})
