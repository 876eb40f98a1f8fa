import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { account, startClient, until, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import { befriend, go, person, signedInPage, withStores } from '../support/appPage.ts'
import { launchBrowser } from '../support/browser.ts'
import { startStandInWeb, type StandInWeb } from '../support/standInWeb.ts'

// One account in several browser profiles: the old device shows a transfer code, the new one
// films it and receives the chats, verified keys and settings; a cancelled code fails; the
// history-primary device offers recent chats to a new device; a new group member gets the
// group's last messages.

const shots = fileURLToPath(new URL('../../../build/reports/transfer/', import.meta.url))
const work = mkdtempSync(join(tmpdir(), 'quvo-transfer-camera-'))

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
  rmSync(work, { recursive: true, force: true })
})

async function freshPage(width = 1280, dark = false, clockAt?: number): Promise<Page> {
  const context = await stand.browser.newContext({ viewport: { width, height: 820 }, colorScheme: dark ? 'dark' : 'light' })
  contexts.push(context)
  if (clockAt !== undefined) await context.clock.install({ time: clockAt })
  const page = await context.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  return page
}

/** A browser whose camera films `picture`, as a phone held up to another screen would. */
function filming(picture: string): Promise<Browser> {
  const video = picture.replace(/\.png$/, '.y4m')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', picture, '-t', '2', '-r', '10',
    '-vf', 'scale=400:400:flags=neighbor,pad=640:480:120:40:white', '-pix_fmt', 'yuv420p', video])
  return launchBrowser(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`])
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

it('migrates by a filmed picture of the code: chats, a verified contact, theme and locale arrive', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  bob = await startClient(stand.api, b.grants[0]!)
  const conv = 'u:' + b.userId

  const oldDevice = await freshPage()
  await stand.signIn(oldDevice, 'alice@quvo.test')
  for (let i = 0; i < 5; i++) await bob.engine.sendText('u:' + alice.userId, `Hello Alice ${i}`)
  await go(oldDevice, '/chats/' + encodeURIComponent(conv))
  await oldDevice.locator('.row', { hasText: 'Hello Alice 4' }).waitFor({ timeout: 20_000 })
  // Bob's only device: marked verified at once from the chat's details
  await oldDevice.locator('.head [data-action="details"]').click()
  const panel = oldDevice.locator('[data-view="DirectPanel"]')
  await panel.getByRole('button', { name: 'Mark as verified' }).click()
  await panel.locator('[data-verified-badge]').waitFor({ timeout: 20_000 })
  await withStores(oldDevice, `stores.settings.themePref = 'dark'; stores.settings.locale = 'de'`)

  await go(oldDevice, '/me/devices')
  await oldDevice.locator('[data-transfer-send]').click()
  const drawn = oldDevice.locator('[data-test="transfer-dialog"] svg.qr')
  await drawn.waitFor({ timeout: 20_000 })
  await oldDevice.screenshot({ path: join(shots, 'code-dark-1280.png') })
  const picture = join(work, 'code.png')
  await drawn.screenshot({ path: picture })

  // the new device films the old one's screen
  const camera = await filming(picture)
  try {
    const context = await camera.newContext({ viewport: { width: 1280, height: 820 } })
    await context.grantPermissions(['camera'], { origin: stand.web.url })
    const newDevice = await context.newPage()
    newDevice.on('pageerror', (e) => console.error('page error:', e.message))
    await stand.signIn(newDevice, 'alice@quvo.test')
    await go(newDevice, '/me/devices')
    await newDevice.locator('[data-transfer-receive]').click()
    await newDevice.locator('[data-view="QrScanner"][data-state="live"]').waitFor({ timeout: 20_000 })
    await waitPhase(newDevice, 'done', 60_000)
    await waitPhase(oldDevice, 'done', 30_000)
    expect(await newDevice.locator('[data-view="QrScanner"]').count()).toBe(0)
    await newDevice.screenshot({ path: join(shots, 'done-receive-dark-1280.png') })
    await oldDevice.locator('[data-test="transfer-dialog"][data-phase="done"]').waitFor()
    await oldDevice.screenshot({ path: join(shots, 'done-send-dark-1280.png') })
    expect(await withStores(newDevice, 'return [stores.settings.themePref, stores.settings.locale]')).toEqual(['dark', 'de'])
    await newDevice.locator('[data-test="transfer-dialog"] button.primary').click()
    expect(await phase(newDevice)).toBe('idle')

    await go(newDevice, '/chats/' + encodeURIComponent(conv))
    await newDevice.locator('.row', { hasText: 'Hello Alice 4' }).waitFor({ timeout: 20_000 })
    expect(await newDevice.locator('.row', { hasText: 'Hello Alice' }).count()).toBe(5)
    await newDevice.locator('.head [data-action="details"]').click()
    await newDevice.locator('[data-view="DirectPanel"] [data-verified-badge]').waitFor({ timeout: 20_000 })
    await context.close()
  } finally {
    await camera.close()
  }
}, 240_000)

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

it('the primary device offers its last 90 days of chats to a new device once; "Not now" never asks again', async () => {
  const erin = await account(stand.api, 'erin@quvo.test', 0)
  const b = await account(stand.api, 'bert@quvo.test', 1)
  const bert = await startClient(stand.api, b.grants[0]!)
  try {
    // the primary's clock starts 100 days back, so what it writes first is too old for a new
    // device's history; then its clock comes to the present
    const realNow = Date.now()
    const primary = await freshPage(1280, true, realNow - 100 * 86_400_000)
    await stand.signIn(primary, 'erin@quvo.test')
    await withStores(primary, `await router.push('/chats/u:' + ${JSON.stringify(b.userId)})`)
    await primary.locator('.composer .field').fill('From long ago')
    await primary.keyboard.press('Enter')
    await until(() => bert.messages.some((x) => x.m.body.text === 'From long ago'), 'Bert receives', 20_000)
    await primary.clock.setSystemTime(Date.now())
    for (let i = 0; i < 3; i++) await bert.engine.sendText('u:' + erin.userId, `Recent ${i}`)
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
    expect(await fresh.locator('.row', { hasText: 'Recent' }).count()).toBe(3)
    expect(await fresh.locator('.row', { hasText: 'From long ago' }).count()).toBe(0)
    expect(await primary.locator('.row', { hasText: 'From long ago' }).count()).toBe(1)
    expect(await withStores(declined, 'return stores.transfer.phase')).toBe('idle')
  } finally {
    bert.stop()
  }
}, 180_000)

type ShellCall = { cmd: string; args?: Record<string, unknown> }
const shellCalls = (page: Page, cmd: string) =>
  page.evaluate(
    (name) => (window as unknown as { __fakeShell__: { calls: ShellCall[] } }).__fakeShell__.calls.filter((c) => c.cmd === name),
    cmd,
  ) as Promise<ShellCall[]>

it('three users: the owner keeps the last ten messages for new members; the added one sees them "Shared by", unannounced', async () => {
  const olga = await person(stand.api, 'olga_o', 'Olga')
  const mark = await person(stand.api, 'mark_m', 'Mark')
  const cleo = await person(stand.api, 'cleo_c', 'Cleo')
  await befriend(olga, mark)
  await befriend(olga, cleo)
  // the REST devices hold no keys; the pages and Mark's client are the devices
  await olga.api.revokeDevice(olga.grant.device_id)
  await cleo.api.revokeDevice(cleo.grant.device_id)
  const member = await startClient(stand.api, mark.grant, { liveGroups: true })
  try {
    const owner = await signedInPage(stand, 'olga_o@quvo.test')
    contexts.push(owner.context)
    const o = owner.page
    const gid = await withStores<string>(o, `return (await stores.contacts.createGroup('Reading circle', [${JSON.stringify(mark.id)}])).id`)
    const conv = 'g:' + gid
    await until(async () => ((await mark.api.group(gid))?.members as unknown[] | undefined)?.length === 2, 'Mark is a member', 20_000)
    for (let i = 0; i < 12; i++) await member.engine.sendText(conv, `Chapter ${i} notes`)
    await go(o, '/chats/' + encodeURIComponent(conv))
    await o.locator('.row', { hasText: 'Chapter 11 notes' }).waitFor({ timeout: 30_000 })
    const stored = (page: Page) =>
      withStores<[string, string, number][]>(page, `return (await stores.chat.loadMessages(${JSON.stringify(conv)})).map((m) => [m.id, m.body?.text ?? '', m.ts])`)
    await expect.poll(async () => (await stored(o)).length, { timeout: 30_000 }).toBe(12)
    // the owner's ten latest, in the owner's order (its clock of arrival, not the order of sending)
    const latest = (await stored(o)).slice(-10)

    // the owner, in the group's details: history for new members, then Cleo added
    await o.locator('.head [data-action="details"]').click()
    const panel = o.locator('[data-view="GroupPanel"]')
    await panel.locator('select[name="history_n"]').selectOption('10')
    await expect.poll(async () => ((await mark.api.group(gid))?.settings as { history_n?: number } | undefined)?.history_n, { timeout: 20_000 }).toBe(10)

    const joiner = await signedInPage(stand, 'cleo_c@quvo.test', {
      prepare: (c) => c.addInitScript(() => localStorage.setItem('quvo.notify', '1')),
    })
    contexts.push(joiner.context)
    const c = joiner.page
    await panel.locator('[data-action="add"]').click()
    const picker = o.locator('.modal, [role="dialog"]').filter({ hasText: 'Cleo' }).last()
    await picker.getByText('Cleo').click()
    await picker.getByRole('button', { name: 'Add' }).click()

    const shared = (page: Page) =>
      withStores<{ rows: [string, string, number][]; hist: string[]; unread: number }>(
        page,
        `const list = await stores.chat.loadMessages(${JSON.stringify(conv)})
        return {
          rows: list.map((m) => [m.id, m.body?.text ?? '', m.ts]),
          hist: list.map((m) => m.hist ?? ''),
          unread: stores.chat.conversations[${JSON.stringify(conv)}]?.unread ?? -1,
        }`,
      )
    // read from the device's database without opening the chat, which would mark it read
    await expect.poll(async () => (await shared(c)).hist.length, { timeout: 45_000 }).toBe(10)
    // the chat's row may reach the store a moment after the shared messages reach the database
    await expect.poll(() => shared(c), { timeout: 20_000 }).toEqual({
      rows: latest,
      hist: Array(10).fill(olga.id),
      unread: 0,
    })
    expect(await shellCalls(c, 'notify')).toEqual([])

    // a live message after joining is announced and counted, so the quiet above was the import's
    await member.engine.sendText(conv, 'Welcome, Cleo')
    await expect.poll(async () => (await shellCalls(c, 'notify')).length, { timeout: 45_000 }).toBe(1)
    expect((await shared(c)).unread).toBe(1)
    expect((await shared(c)).hist).toEqual([...Array(10).fill(olga.id), ''])

    await go(c, '/chats/' + encodeURIComponent(conv))
    await c.locator('.row', { hasText: 'Welcome, Cleo' }).waitFor({ timeout: 20_000 })
    const rows = c.locator('.row[data-kind="content"]')
    expect(await rows.filter({ hasText: /Shared by \W?Olga/ }).count()).toBe(10)
    expect(await rows.filter({ hasText: 'Welcome, Cleo' }).filter({ hasText: 'Shared by' }).count()).toBe(0)
    await c.screenshot({ path: join(shots, 'shared-history-light-1280.png') })
    expect([...owner.errors, ...joiner.errors]).toEqual([])
  } finally {
    member.stop()
  }
}, 240_000)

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
  const looks: [boolean, number, string][] = [[false, 480, 'en'], [false, 1280, 'en'], [true, 480, 'en'], [true, 1280, 'en'], [false, 1280, 'ar']]
  for (const [dark, width, locale] of looks) {
    const page = await freshPage(width, dark)
    await stand.signIn(page, 'pics@quvo.test')
    await withStores(page, `stores.settings.themePref = ${JSON.stringify(dark ? 'dark' : 'light')}; stores.settings.locale = ${JSON.stringify(locale)}; stores.transfer.declineHistory()`)
    for (const [name, set] of steps) {
      // states set by hand: the store is idle, so nothing runs behind them
      await withStores(page, set)
      await page.locator('.modal').last().waitFor()
      await page.screenshot({ path: join(shots, `${name}-${dark ? 'dark' : 'light'}-${width}${locale === 'en' ? '' : '-' + locale}.png`) })
      await withStores(page, `Object.assign(stores.transfer, { phase: 'idle', prompt: null, qr: '', done: 0, total: 0, skipped: 0, error: '' })`)
    }
  }
}, 180_000)
