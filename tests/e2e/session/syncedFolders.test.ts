import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'
import { build } from 'vite'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { account } from '../../../devserver/src/contract/messagingClient.ts'
import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { launchBrowser } from '../support/browser.ts'
import { policyText, scriptHashes } from '../support/policy.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'

// Two browser contexts signed in to one account against the stand-in: a folder made in one shows
// in the other without a reload.

const webRoot = fileURLToPath(new URL('../../../web', import.meta.url))

let api: RunningServer
let out: string
let web: StaticServer
let browser: Browser

beforeAll(async () => {
  api = await createServer({ port: 0, testMode: true, config: { powBits: 8 } })
  out = await mkdtemp(join(tmpdir(), 'quvo-folders-'))
  const saved = process.env.VITE_API_BASE
  process.env.VITE_API_BASE = api.url
  try {
    await build({ root: webRoot, logLevel: 'warn', build: { outDir: out, emptyOutDir: true } })
  } finally {
    if (saved === undefined) delete process.env.VITE_API_BASE
    else process.env.VITE_API_BASE = saved
  }
  const policy = policyText({ api: api.url, media: api.url, ipc: ['ipc://localhost', 'http://ipc.localhost'] }, await scriptHashes(out))
  web = await serveStatic(out, { 'content-security-policy': policy })
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await web?.close()
  await api?.close()
  if (out) await rm(out, { recursive: true, force: true })
})

async function signIn(page: Page, email: string): Promise<void> {
  await page.goto(web.url + '/login')
  await page.locator('[data-view="AuthView"][data-step="email"]').waitFor()
  await page.locator('input[name="email"]').fill(email)
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.locator('[data-step="code"]').waitFor()
  const mail = (await (await fetch(`${api.url}/__test/mail?email=${encodeURIComponent(email)}`)).json()) as { code: string }
  await page.locator('input[name="digit-0"]').focus()
  await page.keyboard.type(mail.code)
  await page.waitForURL((u) => u.pathname === '/chats', { timeout: 40_000 })
  await page.locator('[data-view="ChatList"]').waitFor()
}

it('a folder made in one context shows in the other without a reload', async () => {
  await account(api, 'ann@quvo.test', 0)
  const first = await (await browser.newContext()).newPage()
  await signIn(first, 'ann@quvo.test')
  const second = await (await browser.newContext()).newPage()
  await signIn(second, 'ann@quvo.test')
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
