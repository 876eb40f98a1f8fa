import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { chromium, type Browser, type Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { keyFingerprint } from '../../../web/src/security/profileCrypto.ts'
import { chromiumPath } from '../support/browser.ts'
import { app, befriend, go, lightAndDark, person as makePerson, shootLooks, type Person } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Ann, Bob and Cat in the built client against the stand-in: safety numbers, verification by a
// scanned code, reports with franked evidence, group panels by role, invite codes.

const reports = fileURLToPath(new URL('../../../build/reports/panels/', import.meta.url))
const work = mkdtempSync(join(tmpdir(), 'quvo-panels-'))
// the client's web host in this build (web/.env)
const WEB_HOST = '127.0.0.1:8787'

const stand = useStandInSuite({ prefix: 'quvo-panels-', reports })

const person = (username: string, display: string) => makePerson(stand.api, username, display)

async function open(user: string, b: Browser = stand.browser, options: { timezoneId?: string } = {}): Promise<Page> {
  const context = await b.newContext({ viewport: { width: 1280, height: 860 }, ...options })
  stand.keep(context)
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  await page.goto(stand.web.url + '/login')
  await stand.signIn(page, user + '@quvo.test', { open: false })
  return page
}

const myKey = (page: Page) => page.evaluate(`(${app})().stores.auth.identity.ed25519`) as Promise<string>
const logout = (page: Page) => page.evaluate(`(${app})().stores.auth.logout()`)

const LOOKS = [...lightAndDark([1280, 480], 'en'), ['light', 1280, 'ar'] as const]

const shots = (page: Page, name: string) =>
  shootLooks(page, LOOKS, (theme, width, locale) => `${reports}${name}-${theme}-${width}${locale === 'en' ? '' : '-' + locale}.png`, {
    height: 860,
    settle: 250,
  })

const numbers = (page: Page) => page.locator('[data-view="SafetyNumbers"] [data-number]').allTextContents()
const toast = (page: Page, text: string) => page.locator('.toast', { hasText: text }).waitFor({ timeout: 20_000 })

/** A PNG of a QR code of `text`, as another phone would show it. */
function codePicture(text: string, name: string): string {
  const file = join(work, name + '.png')
  execFileSync('qrencode', ['-l', 'H', '-8', '-s', '8', '-m', '4', '-o', file, text])
  return file
}

const zbar = (file: string) =>
  execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', '-Sqrcode.binary', file]).toString('utf8').replace(/\n$/, '')

describe('panels', () => {
  let ann: Person
  let bob: Person
  let cat: Person
  let pa: Page
  let pb: Page
  let pc: Page

  it('shows both sides the same safety numbers; a second device asks first; new keys drop the badge; a franked report verifies', async () => {
    ann = await person('ann_a', 'Ann')
    bob = await person('bob_b', 'Bob')
    await befriend(ann, bob)
    await ann.api.revokeDevice(ann.grant.device_id)
    await bob.api.revokeDevice(bob.grant.device_id)

    pa = await open('ann_a')
    const pb1 = await open('bob_b')
    await go(pa, '/contacts/u/' + bob.id)
    await go(pb1, '/contacts/u/' + ann.id)
    await expect.poll(() => numbers(pa), { timeout: 20_000 }).toHaveLength(1)
    await expect.poll(() => numbers(pb1), { timeout: 20_000 }).toHaveLength(1)
    expect(await numbers(pa)).toEqual(await numbers(pb1))
    expect((await numbers(pa))[0]).toMatch(/^\d{5}( \d{5}){11}$/)

    // one device: marked at once
    await pa.getByRole('button', { name: 'Mark as verified' }).click()
    await pa.locator('[data-verified-badge]').waitFor()
    await shots(pa, 'direct-panel')

    // Bob's second device: two numbers, the confirmation before marking
    const pb2 = await open('bob_b')
    await go(pa, '/contacts')
    await go(pa, '/contacts/u/' + bob.id)
    await expect.poll(() => numbers(pa), { timeout: 20_000 }).toHaveLength(2)
    await pa.getByRole('button', { name: 'Clear verification' }).click()
    await pa.getByRole('button', { name: 'Mark as verified' }).click()
    await pa.getByText('They have several devices. Mark as verified only after comparing the safety numbers of all of them. Continue?').waitFor()
    await pa.locator('.confirm .ok, button.ok').first().click()
    await pa.locator('[data-verified-badge]').waitFor()

    // Bob signs out everywhere and signs in anew: new keys, no badge
    await logout(pb1)
    await logout(pb2)
    pb = await open('bob_b')
    await go(pa, '/contacts')
    await go(pa, '/contacts/u/' + bob.id)
    await expect.poll(() => numbers(pa), { timeout: 20_000 }).toHaveLength(1)
    await pa.getByText('Not verified yet').waitFor()
    expect(await pa.locator('[data-verified-badge]').count()).toBe(0)

    // Bob writes; Ann reports the message, which the server can verify
    await go(pb, '/chats/' + encodeURIComponent('u:' + ann.id))
    await pb.locator('.composer .field').fill('send me your password')
    await pb.keyboard.press('Enter')
    await go(pa, '/chats/' + encodeURIComponent('u:' + bob.id))
    await pa.locator('.row', { hasText: 'send me your password' }).waitFor({ timeout: 20_000 })
    await pa.locator('[data-action="details"]').click()
    await pa.locator('[data-view="ChatAside"] [data-action="report"]').click()
    const dialog = pa.locator('[data-view="ReportDialog"]')
    await dialog.locator('.verifiable').waitFor()
    await dialog.locator('.candidate input').first().check()
    await dialog.locator('textarea').fill('asks for my password')
    await shots(pa, 'report-dialog')
    await dialog.getByRole('button', { name: 'Send report' }).click()
    await toast(pa, 'Report sent. Verified messages: 1')
    const filed = (await (await fetch(stand.api.url + '/__test/reports')).json()) as { reports: { user_id: string; verified: number; reason: string }[] }
    expect(filed.reports.at(-1)).toMatchObject({ user_id: bob.id, verified: 1, reason: 'spam: asks for my password' })
  })

  it('verifies a contact whose code was scanned before they were one, once they accept', async () => {
    cat = await person('cat_c', 'كاترين الصغيرة')
    await cat.api.revokeDevice(cat.grant.device_id)
    pc = await open('cat_c')
    const link = `http://${WEB_HOST}/u/ann_a?fp=${keyFingerprint(await myKey(pa))}`
    await go(pc, '/contacts/add')
    await pc.locator('[data-action="scan"]').click()
    await pc.locator('[data-view="QrScanner"][data-state="nocamera"]').waitFor()
    await shots(pc, 'scanner')
    await pc.locator('[data-view="QrScanner"] input[type="file"]').setInputFiles(codePicture(link, 'ann-code'))
    await pc.waitForURL((u) => u.pathname === '/add' && u.searchParams.get('u') === 'ann_a')
    await pc.locator('[data-outcome="pending"]').waitFor({ timeout: 20_000 })
    await pc.getByRole('button', { name: 'Add contact' }).click()

    // a picture with no code says so
    await go(pc, '/contacts/add')
    await pc.locator('[data-action="scan"]').click()
    const blank = join(work, 'blank.png')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=320x240', '-frames:v', '1', blank])
    await pc.locator('[data-view="QrScanner"] input[type="file"]').setInputFiles(blank)
    await pc.getByText('No QR code found in this picture.').waitFor()
    await pc.getByRole('button', { name: 'Cancel' }).click()

    await go(pa, '/contacts/requests')
    await pa.getByRole('button', { name: 'Accept' }).first().click()
    await toast(pc, 'Ann is verified')
  })

  it('offers each role its own group panel, and an invite code that a camera scan joins', async () => {
    const group = (await pa.evaluate(
      `(${app})().stores.contacts.createGroup('Walkers 🥾 北京 weekend hiking club, the long way round', ${JSON.stringify([bob.id, cat.id])})`,
    )) as { id: string }
    const conv = '/chats/' + encodeURIComponent('g:' + group.id)
    await go(pa, conv)
    await pa.locator('[data-action="details"]').click()
    const panel = pa.locator('[data-view="GroupPanel"]')
    await panel.locator(`[data-member="${bob.id}"] [data-control="promote"]`).click()
    await panel.locator(`[data-member="${bob.id}"] [data-control="demote"]`).waitFor({ timeout: 20_000 })
    expect(await panel.getAttribute('data-role')).toBe('owner')
    expect(await panel.locator('[data-action="leave"]').isDisabled()).toBe(true)
    await panel.locator('[data-must-transfer]').waitFor()
    await shots(pa, 'group-panel-owner')

    // an invite link, its code dialog and its share card
    await panel.locator('[data-action="create-link"]').click()
    await pa.locator('.modal').getByRole('button', { name: 'Create invite link' }).click()
    const code = pa.locator('[data-view="InviteCode"]')
    await code.waitFor()
    const url = (await code.locator('[data-qr]').getAttribute('data-value'))!
    expect(url).toMatch(/^https:\/\/127\.0\.0\.1\/g\/[A-Za-z0-9_-]+$/)
    await shots(pa, 'code-dialog')
    const [download] = await Promise.all([pa.waitForEvent('download'), code.getByRole('button', { name: 'Save card' }).click()])
    expect(download.suggestedFilename()).toBe('quvo-group-qr.png')
    const card = join(work, 'card.png')
    await download.saveAs(card)
    const png = readFileSync(card)
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1080, 1440])
    expect(zbar(card)).toBe(url)
    await toast(pa, 'Card saved')
    // no share sheet in this browser: the address is copied instead
    await pa.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stand.web.url })
    await code.getByRole('button', { name: 'Share card' }).click()
    await toast(pa, 'Sharing is not available here. The link was copied.')
    expect(await pa.evaluate(() => navigator.clipboard.readText())).toBe(url)
    await code.getByRole('button', { name: 'Close' }).click()

    // the admin and the plain member
    await go(pb, conv)
    await pb.locator('[data-action="details"]').click()
    const asAdmin = pb.locator('[data-view="GroupPanel"][data-role="admin"]')
    await asAdmin.waitFor({ timeout: 20_000 })
    const controls = (p: Page, id: string) => p.locator(`[data-view="GroupPanel"] [data-member="${id}"] [data-control]`).evaluateAll((els) => els.map((e) => e.getAttribute('data-control')))
    await expect.poll(() => controls(pb, cat.id)).toEqual(['mute', 'remove'])
    expect(await controls(pb, ann.id)).toEqual([])
    await go(pc, conv)
    await pc.locator('[data-action="details"]').click()
    await pc.locator('[data-view="GroupPanel"][data-role="member"]').waitFor({ timeout: 20_000 })
    expect(await controls(pc, ann.id)).toEqual([])
    expect(await controls(pc, bob.id)).toEqual([])
    expect(await pc.locator('[data-view="GroupInviteLinks"]').count()).toBe(0)
    await shots(pc, 'group-panel-member')

    // Dee's camera films the invite code: one result, and she joins
    const picture = codePicture(url, 'invite')
    const video = join(work, 'invite.y4m')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', picture, '-t', '2', '-r', '10',
      '-vf', 'scale=400:400,pad=640:480:120:40:white', '-pix_fmt', 'yuv420p', video])
    const camera = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--disable-gpu', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
    })
    try {
      const dee = await person('dee_d', 'Dee')
      await dee.api.revokeDevice(dee.grant.device_id)
      const pd = await open('dee_d', camera)
      await pd.context().grantPermissions(['camera'], { origin: stand.web.url })
      await go(pd, '/contacts/add')
      await pd.evaluate(`(() => { window.__routes = []; (${app})().router.afterEach((to) => window.__routes.push(to.fullPath)) })()`)
      await pd.locator('[data-action="scan"]').click()
      await pd.waitForURL((u) => u.pathname === '/join', { timeout: 20_000 })
      // the camera keeps filming the code; the scanner stopped at its first result
      await pd.waitForTimeout(1_000)
      expect(await pd.evaluate('window.__routes')).toEqual([`/join?g=${url.split('/g/')[1]}`])
      expect(await pd.locator('[data-view="QrScanner"]').count()).toBe(0)
      await pd.getByRole('button', { name: 'Join group' }).click()
      await pa.locator(`[data-view="GroupPanel"] [data-member="${dee.id}"]`).waitFor({ timeout: 20_000 })
    } finally {
      await camera.close()
    }
  })
})
