import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { account, startClient, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import { withStores } from '../support/appPage.ts'
import { startStandInWeb, type StandInWeb } from '../support/standInWeb.ts'

// One account in several browser profiles: the old device shows a transfer code, the new one
// takes it and receives the chats and settings; a cancelled code fails.

const shots = fileURLToPath(new URL('../../../build/reports/transfer/', import.meta.url))

let stand: StandInWeb
let bob: RealClient | null = null
const contexts: BrowserContext[] = []

beforeAll(async () => {
  stand = await startStandInWeb({ prefix: 'quvo-transfer-' })
  mkdirSync(shots, { recursive: true })
}, 180_000)

afterAll(async () => {
  bob?.stop()
  for (const c of contexts) await c.close()
  await stand?.close()
})

async function freshPage(width = 1280, dark = false): Promise<Page> {
  const context = await stand.browser.newContext({ viewport: { width, height: 820 }, colorScheme: dark ? 'dark' : 'light' })
  contexts.push(context)
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  return page
}

const phase = (page: Page) => withStores<string>(page, 'return stores.transfer.phase')

async function waitPhase(page: Page, want: string, timeout = 30_000): Promise<void> {
  await page.waitForFunction(
    (p) => {
      const props = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, { phase?: string }> } } } } }).__vue_app__.config.globalProperties
      return props.$pinia._s.get('transfer')?.phase === p
    },
    want,
    { timeout },
  )
}

it('migrates chats and settings to a new device of the same account', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  bob = await startClient(stand.api, b.grants[0]!)
  const conv = 'u:' + b.userId

  const oldDevice = await freshPage()
  await stand.signIn(oldDevice, 'alice@quvo.test')
  for (let i = 0; i < 5; i++) await bob.engine.sendText('u:' + alice.userId, `Hello Alice ${i}`)
  await withStores(oldDevice, `await router.push('/chats/' + ${JSON.stringify(conv)})`)
  await oldDevice.locator('.row', { hasText: 'Hello Alice 4' }).waitFor({ timeout: 20_000 })
  await withStores(oldDevice, `stores.settings.themePref = 'dark'; stores.settings.locale = 'de'`)

  const newDevice = await freshPage()
  await stand.signIn(newDevice, 'alice@quvo.test')
  // the old device may offer its history to the new one; this test moves everything by hand
  await withStores(oldDevice, 'stores.transfer.declineHistory()')

  void withStores(oldDevice, 'void stores.transfer.startMigrate()')
  await waitPhase(oldDevice, 'qr')
  await oldDevice.screenshot({ path: join(shots, 'code-dark-1280.png') })
  const code = await withStores<string>(oldDevice, 'return stores.transfer.qr')
  expect(code).toMatch(/^quvo-xfer:1\?s=[A-Za-z0-9_-]{22}&k=[A-Za-z0-9_-]{43}$/)

  await withStores(newDevice, 'stores.transfer.startScan()')
  void withStores(newDevice, `void stores.transfer.scanned(${JSON.stringify(code)})`)
  await waitPhase(newDevice, 'done', 60_000)
  await waitPhase(oldDevice, 'done', 30_000)
  await newDevice.screenshot({ path: join(shots, 'done-receive-dark-1280.png') })
  await oldDevice.screenshot({ path: join(shots, 'done-send-dark-1280.png') })
  expect(await withStores(newDevice, 'return [stores.settings.themePref, stores.settings.locale]')).toEqual(['dark', 'de'])
  await withStores(newDevice, `stores.transfer.close(); await router.push('/chats/' + ${JSON.stringify(conv)})`)
  await newDevice.locator('.row', { hasText: 'Hello Alice 4' }).waitFor({ timeout: 20_000 })
  expect(await newDevice.locator('.row', { hasText: 'Hello Alice' }).count()).toBe(5)
  expect(await phase(newDevice)).toBe('idle')
}, 180_000)

it('a code cancelled on the old device fails on the new one', async () => {
  await account(stand.api, 'carol@quvo.test', 0)
  const oldDevice = await freshPage(480)
  await stand.signIn(oldDevice, 'carol@quvo.test')
  const newDevice = await freshPage(480)
  await stand.signIn(newDevice, 'carol@quvo.test')
  await withStores(oldDevice, 'stores.transfer.declineHistory()')
  void withStores(oldDevice, 'void stores.transfer.startMigrate()')
  await waitPhase(oldDevice, 'qr')
  await oldDevice.screenshot({ path: join(shots, 'code-light-480.png') })
  const code = await withStores<string>(oldDevice, 'return stores.transfer.qr')
  await oldDevice.getByRole('button', { name: 'Cancel' }).click()
  await waitPhase(oldDevice, 'idle')
  await withStores(newDevice, 'stores.transfer.startScan()')
  await withStores(newDevice, `await stores.transfer.scanned(${JSON.stringify(code)})`)
  expect(await phase(newDevice)).toBe('error')
  expect(['expired', 'cancelled_remote']).toContain(await withStores(newDevice, 'return stores.transfer.error'))
  await newDevice.screenshot({ path: join(shots, 'error-light-480.png') })
}, 120_000)

it('the primary device offers its recent chats to a new device once; "Not now" never asks again', async () => {
  const erin = await account(stand.api, 'erin@quvo.test', 0)
  const b = await account(stand.api, 'bert@quvo.test', 1)
  const bert = await startClient(stand.api, b.grants[0]!)
  try {
    const primary = await freshPage(1280, true)
    await stand.signIn(primary, 'erin@quvo.test')
    for (let i = 0; i < 3; i++) await bert.engine.sendText('u:' + erin.userId, `Recent ${i}`)
    await withStores(primary, `await router.push('/chats/u:' + ${JSON.stringify(b.userId)})`)
    await primary.locator('.row', { hasText: 'Recent 2' }).waitFor({ timeout: 20_000 })
    await withStores(primary, 'await stores.transfer.setPrimary(stores.auth.deviceId)')

    // a device the user turns down is not offered again
    const declined = await freshPage(480)
    await stand.signIn(declined, 'erin@quvo.test')
    await primary.waitForSelector('[data-test="transfer-prompt"]', { timeout: 20_000 })
    await primary.screenshot({ path: join(shots, 'prompt-dark-1280.png') })
    await primary.getByRole('button', { name: 'Not now' }).click()
    await withStores(primary, 'await stores.transfer.checkNewDevices()')
    expect(await withStores(primary, 'return stores.transfer.prompt')).toBeNull()

    const fresh = await freshPage(480)
    await stand.signIn(fresh, 'erin@quvo.test')
    await primary.waitForSelector('[data-test="transfer-prompt"]', { timeout: 20_000 })
    await primary.getByRole('button', { name: 'Send' }).click()
    await waitPhase(fresh, 'done', 60_000)
    await waitPhase(primary, 'done', 30_000)
    await fresh.screenshot({ path: join(shots, 'done-history-light-480.png') })
    expect(await withStores(fresh, 'return stores.transfer.kind')).toBe('history')
    await withStores(fresh, `stores.transfer.close(); await router.push('/chats/u:' + ${JSON.stringify(b.userId)})`)
    await fresh.locator('.row', { hasText: 'Recent 2' }).waitFor({ timeout: 20_000 })
    expect(await withStores(declined, 'return stores.transfer.phase')).toBe('idle')
  } finally {
    bert.stop()
  }
}, 180_000)

it('pictures of each step, light and dark, narrow and wide', async () => {
  await account(stand.api, 'pics@quvo.test', 0)
  const steps: [string, string][] = [
    ['code', `Object.assign(stores.transfer, { phase: 'qr', role: 'send', kind: 'migrate', qr: 'quvo-xfer:1?s=x&k=y' })`],
    ['progress', `Object.assign(stores.transfer, { phase: 'sending', role: 'send', kind: 'migrate', done: 3120, total: 10000 })`],
    ['receiving', `Object.assign(stores.transfer, { phase: 'receiving', role: 'receive', kind: 'history', done: 0, total: 0 })`],
    ['done', `Object.assign(stores.transfer, { phase: 'done', role: 'send', kind: 'migrate', skipped: 2 })`],
    ['error', `Object.assign(stores.transfer, { phase: 'error', role: 'receive', kind: 'migrate', error: 'wrong_device' })`],
    ['prompt', `Object.assign(stores.transfer, { phase: 'idle', prompt: { id: 'x', name: 'قاسم’s very long laptop name 🚀 测试设备 with many words', platform: 'web', created_at: '', last_seen_at: '' } })`],
  ]
  for (const dark of [false, true]) {
    for (const width of [480, 1280]) {
      const page = await freshPage(width, dark)
      await stand.signIn(page, 'pics@quvo.test')
      await withStores(page, `stores.settings.themePref = ${JSON.stringify(dark ? 'dark' : 'light')}; stores.transfer.declineHistory()`)
      for (const [name, set] of steps) {
        // states set by hand: the store is idle, so nothing runs behind them
        await withStores(page, set)
        await page.waitForTimeout(100)
        await page.screenshot({ path: join(shots, `${name}-${dark ? 'dark' : 'light'}-${width}.png`) })
        await withStores(page, `Object.assign(stores.transfer, { phase: 'idle', prompt: null, qr: '', done: 0, total: 0, skipped: 0, error: '' })`)
      }
    }
  }
}, 180_000)
