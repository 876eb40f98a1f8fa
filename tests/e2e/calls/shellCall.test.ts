import { mkdirSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { account } from '../../../devserver/src/contract/messagingClient.ts'
import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { Desktop, Shell, freePort, missingBinaries, sleep } from '../shell/desktopSession.ts'
import { launchBrowser } from '../support/browser.ts'
import type { StaticServer } from '../support/staticServer.ts'
import { serveWebClient } from '../support/webClient.ts'
import { APP, FAKE_MEDIA, roomForwardsMedia } from './callsHarness.ts'

// One direct call between the desktop shell and Chromium. Both builds talk to the stand-in at the
// address compiled into them (web/.env), which this suite takes, with the loopback media room.

const BUILT_API_PORT = 8787
const shots = fileURLToPath(new URL('../../../build/reports/calls/', import.meta.url))

const missing = missingBinaries() ?? (roomForwardsMedia ? undefined : 'the loopback media room forwards no media yet')
if (missing) console.warn(`shell call skipped: ${missing}`)

async function until(what: string, probe: () => Promise<boolean>, ms = 30_000): Promise<void> {
  const end = Date.now() + ms
  while (!(await probe().catch(() => false))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(100)
  }
}

describe.skipIf(missing)('a call with the shell on one side', () => {
  let api: RunningServer
  let web: StaticServer
  let desktop: Desktop
  let shell: Shell
  let context: BrowserContext
  let page: Page
  let closeBrowser: () => Promise<void>

  beforeAll(async () => {
    api = await createServer({
      port: BUILT_API_PORT,
      testMode: true,
      loopbackMedia: true,
      origins: ['quvo-app://localhost'],
      config: { powBits: 8 },
    })
    web = await serveWebClient()
    const browser = await launchBrowser(FAKE_MEDIA)
    closeBrowser = () => browser.close()
    context = await browser.newContext({ viewport: { width: 1280, height: 820 } })
    page = await context.newPage()
    desktop = await Desktop.start()
    shell = Shell.launch(desktop, await freePort(), [], {
      QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${FAKE_MEDIA.join(' ')}`,
    })
    await shell.attach()
  }, 120_000)

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    await desktop?.stop()
    await closeBrowser?.()
    await web?.close()
    await api?.close()
  })

  const code = async (email: string) =>
    ((await (await fetch(`${api.url}/__test/mail?email=${encodeURIComponent(email)}`)).json()) as { code: string }).code

  /** Signs the shell's page in by e-mail code through the DevTools connection. */
  async function signInShell(email: string): Promise<void> {
    const has = (sel: string) => shell.evaluate(`!!document.querySelector(${JSON.stringify(sel)})`) as Promise<boolean>
    await until('the sign-in screen', async () => {
      if (await shell.evaluate(`!!document.getElementById('intro')`)) {
        await shell.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 })
        await shell.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 27 })
      }
      return has('[data-view="AuthView"][data-step="email"] input[name="email"]')
    })
    await shell.evaluate(`document.querySelector('input[name="email"]').focus()`)
    await shell.send('Input.insertText', { text: email })
    await shell.evaluate(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Continue').click()`)
    await until('the code step', () => has('[data-step="code"] input[name="digit-0"]'))
    await shell.evaluate(`document.querySelector('input[name="digit-0"]').focus()`)
    await shell.send('Input.insertText', { text: await code(email) })
    await until('the chats frame', () => has('.shell'), 45_000)
    await until('the calls store', async () => (await shell.evaluate(`!!${APP}.stores.calls`)) === true)
  }

  async function signInBrowser(email: string): Promise<void> {
    await page.goto(web.url + '/login')
    await page.locator('input[name="email"]').fill(email)
    await page.getByRole('button', { name: 'Continue' }).click()
    await page.locator('input[name="digit-0"]').focus()
    await page.keyboard.type(await code(email))
    await page.waitForURL((u) => u.pathname === '/chats', { timeout: 40_000 })
    await until('the calls store', async () => (await page.evaluate(`!!${APP}.stores.calls`)) === true)
  }

  const shellPhase = () => shell.evaluate(`${APP}.stores.calls.phase`) as Promise<string>
  const pagePhase = () => page.evaluate(`${APP}.stores.calls.phase`) as Promise<string>
  const decodes = (prefix: string) =>
    `[...document.querySelectorAll('.call-tile')].some((el) => { const v = el.querySelector('video');
      return (el.dataset.view ?? '').startsWith(${JSON.stringify(prefix + ':')}) && !!v && v.videoWidth > 0 && v.currentTime > 0 })`

  it('the shell calls Chromium by video; both decode; the shell hangs up', async () => {
    const inShell = await account(api, 'desk@quvo.test', 0)
    const inBrowser = await account(api, 'web@quvo.test', 0)
    await signInShell('desk@quvo.test')
    await signInBrowser('web@quvo.test')
    expect(await shell.evaluate(`typeof RTCRtpScriptTransform !== 'undefined' || typeof RTCRtpSender.prototype.createEncodedStreams === 'function'`)).toBe(true)

    await shell.evaluate(`${APP}.stores.calls.start('u:${inBrowser.userId}', 'video', false)`)
    await page.locator('[role="alertdialog"]').waitFor({ timeout: 20_000 })
    await page.getByRole('button', { name: 'Accept', exact: true }).click()
    await until('both active', async () => (await shellPhase()) === 'active' && (await pagePhase()) === 'active')
    await until('the browser decodes the shell', async () => (await page.evaluate(decodes(inShell.userId))) === true)
    await until('the shell decodes the browser', async () => (await shell.evaluate(decodes(inBrowser.userId))) === true)

    mkdirSync(shots, { recursive: true })
    const shot = (await shell.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(`${shots}shell-video-call.png`, Buffer.from(shot.data, 'base64'))

    await shell.evaluate(`${APP}.stores.calls.hangup()`)
    await until('the browser hears the end', async () => (await pagePhase()) === 'ended', 10_000)
  })
})
