import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import { Secret, TOTP } from 'otpauth'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { ApiClient } from '../../../web/src/net/apiClient.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes.ts'
import { addPasskeyAuthenticator, go, setStore } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// The Me section in the built client against the stand-in: the menu and its pages, name and user
// name, two-step password, authenticator app, devices, blocks, lifetime, deletion and sign-out.

const reports = fileURLToPath(new URL('../../../build/reports/me/', import.meta.url))
const SECTIONS = ['profile', 'link', 'privacy', 'devices', 'security', 'preferences', 'blocked', 'account', 'backup', 'stories']

const stand = useStandInSuite({ prefix: 'quvo-me-', reports })

async function person(email: string, username: string, display: string, devices = 0) {
  const res = await fetch(stand.api.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email, username, display_name: display, devices }),
  })
  const out = (await res.json()) as { user: { id: string }; devices: TokenGrant[] }
  return { id: out.user.id, grants: out.devices }
}

function clientOf(grant: TokenGrant): ApiClient {
  const c = new ApiClient({ base: stand.api.url })
  c.setTokens(c.fromResponse(grant))
  return c
}

async function open(email: string, viewport = { width: 1280, height: 860 }): Promise<Page> {
  const context = await stand.browser.newContext({ viewport, acceptDownloads: true })
  stand.keep(context)
  const page = await context.newPage()
  await stand.signIn(page, email)
  return page
}

const setTheme = (page: Page, theme: 'light' | 'dark') => setStore(page, 'settings', 'themePref', theme)

async function confirm(page: Page): Promise<void> {
  await page.locator('.ok').click()
}

describe('Me section in Chromium', () => {
  it('shows the menu and every section light and dark, wide and narrow', async () => {
    await person('ann@quvo.test', 'ann_marie', 'Ann-Marie Wolfeschlegelsteinhausen 山田 🌸')
    for (const [size, viewport] of [
      ['wide', { width: 1280, height: 860 }],
      ['narrow', { width: 420, height: 860 }],
    ] as const) {
      const page = await open('ann@quvo.test', viewport)
      for (const theme of ['light', 'dark'] as const) {
        await setTheme(page, theme)
        await go(page, '/me')
        await page.locator('[data-view="MeMenu"] [data-zone-line]').waitFor()
        await expect.poll(() => page.locator('[data-zone-line]').textContent()).toMatch(/UTC/)
        await page.screenshot({ path: `${reports}menu-${theme}-${size}.png` })
        for (const s of SECTIONS) {
          if (size === 'narrow' && !['profile', 'link', 'privacy', 'security'].includes(s)) continue
          await go(page, '/me/' + s)
          await page.locator(`[data-view="MeSection"][data-section-id="${s}"]`).waitFor()
          await page.waitForTimeout(250)
          await page.screenshot({ path: `${reports}${s}-${theme}-${size}.png`, fullPage: true })
          // the section's content keeps clear of the pane's edges
          const room = await page.locator('[data-view="MeSection"] .body').evaluate((body) => {
            const outer = body.getBoundingClientRect()
            let least = Infinity
            for (const el of body.querySelectorAll('p, h2, h3, h4, legend, label, button, input')) {
              const r = el.getBoundingClientRect()
              if (r.width && r.height) least = Math.min(least, r.left - outer.left, outer.right - r.right)
            }
            return least
          })
          expect(room, s).toBeGreaterThanOrEqual(8)
        }
      }
      if (size === 'wide') {
        // the cropper with a picture, the saved photo, the share card, and right to left
        await setTheme(page, 'light')
        await go(page, '/me/profile')
        const png = await page.evaluate(() => {
          const c = document.createElement('canvas')
          c.width = 1200
          c.height = 800
          const g = c.getContext('2d')!
          const grad = g.createLinearGradient(0, 0, 1200, 800)
          grad.addColorStop(0, '#f6a')
          grad.addColorStop(1, '#36c')
          g.fillStyle = grad
          g.fillRect(0, 0, 1200, 800)
          g.fillStyle = '#fff'
          g.beginPath()
          g.arc(600, 400, 180, 0, Math.PI * 2)
          g.fill()
          return c.toDataURL('image/png').split(',')[1]!
        })
        await page.locator('[data-photo-file]').setInputFiles({
          name: 'me.png',
          mimeType: 'image/png',
          buffer: Buffer.from(png, 'base64'),
        })
        await page.locator('[data-stage] img').waitFor()
        await page.locator('[data-stage]').hover()
        await page.mouse.wheel(0, -300)
        await page.screenshot({ path: `${reports}cropper-light-wide.png` })
        await page.locator('[data-crop-save]').click()
        await page.locator('[data-photo-remove]').waitFor()
        await page.screenshot({ path: `${reports}profile-photo-light-wide.png` })

        await go(page, '/me/link')
        const [card] = await Promise.all([page.waitForEvent('download'), page.locator('[data-card-save]').click()])
        expect(card.suggestedFilename()).toBe('quvo-ann_marie.png')
        await card.saveAs(`${reports}share-card.png`)

        await page.evaluate(() => {
          const app = (document.querySelector('#app') as unknown as {
            __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Record<string, unknown>> } } } }
          }).__vue_app__
          app.config.globalProperties.$pinia._s.get('settings')!.locale = 'ar'
        })
        for (const s of ['privacy', 'profile']) {
          await go(page, '/me/' + s)
          await page.waitForTimeout(300)
          await page.screenshot({ path: `${reports}${s}-rtl-wide.png` })
        }
      }
      await page.context().close()
    }
  }, 240_000)

  it('changes name and user name; a second change within 30 days names its date', async () => {
    await person('bea@quvo.test', 'bea_first', 'Bea')
    const page = await open('bea@quvo.test')
    await go(page, '/me/profile')
    await page.locator('[data-name]').fill('Beatrix')
    await page.locator('[data-name-save]').click()
    await expect.poll(() => page.locator('[data-display-name]').textContent()).toBe('Beatrix')

    await page.locator('[data-username-input]').fill('@Bea_Two')
    await expect.poll(() => page.locator('[data-username-input]').inputValue()).toBe('bea_two')
    await page.locator('[data-username-save]').click()
    await confirm(page)
    await expect.poll(() => page.locator('[data-username]').textContent()).toBe('@bea_two')
    await page.locator('[data-username-input]').fill('bea_three')
    await page.locator('[data-username-save]').click()
    await confirm(page)
    const error = page.locator('[data-username-form] [data-error]')
    await error.waitFor()
    expect(await error.textContent()).toMatch(/again on .*\d{4}/)
    await expect.poll(() => page.locator('[data-username-wait]').count()).toBe(1)
    await page.screenshot({ path: `${reports}flow-username-refused.png` })
  }, 90_000)

  it('sets, changes and removes the two-step password; turns the authenticator on and off', async () => {
    await person('cai@quvo.test', 'cai_lun', 'Cai')
    const page = await open('cai@quvo.test')
    await go(page, '/me/privacy')
    const card = page.locator('[data-two-step]')
    await card.locator('[data-pw-set]').click()
    await card.locator('[data-pw-new]').fill('first pass 1')
    await card.locator('[data-pw-repeat]').fill('first pass 1')
    await card.locator('[data-pw-hint]').fill('the first')
    await card.locator('[data-pw-submit]').click()
    await card.locator('[data-pw-change]').waitFor()

    await card.locator('[data-pw-change]').click()
    await card.locator('[data-pw-current]').fill('not the one')
    await card.locator('[data-pw-new]').fill('second pass 2')
    await card.locator('[data-pw-repeat]').fill('second pass 2')
    await card.locator('[data-pw-submit]').click()
    await expect.poll(() => card.locator('[data-error]').textContent()).toBe('Wrong password.')
    await card.locator('[data-pw-current]').fill('first pass 1')
    await card.locator('[data-pw-new]').fill('second pass 2')
    await card.locator('[data-pw-repeat]').fill('second pass 2')
    await card.locator('[data-pw-submit]').click()
    await card.locator('[data-pw-form]').waitFor({ state: 'detached' })

    // the authenticator app, asked for the password first
    const totp = page.locator('[data-totp]')
    await totp.locator('[data-totp-setup]').click()
    await totp.locator('[data-totp-password]').fill('second pass 2')
    await totp.locator('button[type=submit]').click()
    const secret = (await totp.locator('[data-totp-secret]').textContent())!.replace(/\s+/g, '')
    const code = new TOTP({ secret: Secret.fromBase32(secret), digits: 6, period: 30 }).generate()
    await totp.locator('[data-totp-code]').fill(code.slice(0, 3) + ' ' + code.slice(3))
    await page.screenshot({ path: `${reports}flow-totp-scan.png` })
    await totp.locator('[data-totp-enable]').click()
    await totp.locator('[data-recovery-codes]').waitFor()
    const codes = await totp.locator('[data-recovery-code]').allTextContents()
    expect(codes).toHaveLength(10)
    const [download] = await Promise.all([page.waitForEvent('download'), totp.locator('[data-recovery-download]').click()])
    expect(download.suggestedFilename()).toBe('quvo-recovery-codes.txt')
    const text = readFileSync((await download.path())!, 'utf8')
    expect(text).toBe('Quvo recovery codes\ncai@quvo.test\n\n' + codes.map((c) => c + '\n').join(''))
    await totp.locator('[data-recovery-saved]').click()

    await totp.locator('[data-totp-disable]').click()
    await totp.locator('[data-totp-check]').fill(codes[0]!.toLowerCase())
    await totp.locator('[data-totp-check-submit]').click()
    await confirm(page)
    await expect.poll(() => totp.locator('[data-totp-state]').textContent()).toBe('Off')

    await card.locator('[data-pw-remove]').click()
    await card.locator('[data-pw-current]').fill('second pass 2')
    await card.locator('[data-pw-submit]').click()
    await confirm(page)
    await card.locator('[data-pw-set]').waitFor()
  }, 120_000)

  it('adds, renames and deletes a passkey through a virtual authenticator', async () => {
    await person('hal@quvo.test', 'hal_nine', 'Hal')
    const context = await stand.browser.newContext({ viewport: { width: 1280, height: 860 } })
    stand.keep(context)
    const page = await context.newPage()
    await addPasskeyAuthenticator(context, page)
    // passkeys need a registrable host: localhost is the stand-in's relying party
    await page.goto(stand.web.url.replace('127.0.0.1', 'localhost') + '/login')
    await stand.signIn(page, 'hal@quvo.test', { open: false })
    await go(page, '/me/privacy')
    const keys = page.locator('[data-passkeys]')
    await keys.locator('[data-passkeys-none]').waitFor()
    await keys.locator('[data-passkey-add]').click()
    await keys.locator('[data-passkey]').waitFor()
    await page.screenshot({ path: `${reports}flow-passkey-added.png` })

    page.once('dialog', (d) => void d.accept('  Work laptop  '))
    await keys.locator('[data-passkey-rename]').click()
    await expect.poll(() => keys.locator('[data-passkey] .pk-name').textContent()).toBe('Work laptop')
    await keys.locator('[data-passkey-delete]').click()
    await confirm(page)
    await keys.locator('[data-passkeys-none]').waitFor()
  }, 90_000)

  it('revokes another device, unblocks, sets last seen, the add code and the lifetime', async () => {
    const dan = await person('dan@quvo.test', 'dan_brown', 'Dan', 1)
    const eve = await person('eve@quvo.test', 'eve_adams', 'Eve')
    const other = clientOf(dan.grants[0]!)
    await other.block(eve.id)
    const page = await open('dan@quvo.test')

    await go(page, '/me/devices')
    await expect.poll(() => page.locator('[data-device]').count()).toBe(2)
    expect(await page.locator('[data-revoke]').count()).toBe(1)
    await page.locator('[data-revoke]').click()
    await confirm(page)
    await expect.poll(() => page.locator('[data-device]').count()).toBe(1)
    await expect(other.devices()).rejects.toMatchObject({ code: 'device_revoked' })

    await go(page, '/me/blocked')
    await page.locator('[data-unblock]').click()
    await page.locator('[data-blocked-none]').waitFor()

    await go(page, '/me/privacy')
    await page.locator('[data-last-seen="nobody"]').check()
    await page.locator('[data-add-code-edit]').click()
    await page.locator('[data-add-code-input]').fill('12a4')
    await page.locator('[data-add-code-save]').click()
    await page.locator('[data-privacy-lists] [data-error]').waitFor()
    await page.locator('[data-add-code-input]').fill('0042')
    await page.locator('[data-add-code-save]').click()
    await expect.poll(() => page.locator('[data-add-code-state]').textContent()).toContain('0042')
    await page.locator('[data-ttl-days="365"]').check()
    await page.locator('[data-toast], .toast').first().waitFor()
    await go(page, '/me/privacy')
    await expect.poll(() => page.locator('[data-ttl-days="365"]').isChecked()).toBe(true)
    await expect.poll(() => page.locator('[data-last-seen="nobody"]').isChecked()).toBe(true)
  }, 90_000)

  it('deletes the account and lands on sign-in; another user then sees nothing of the first', async () => {
    await person('fay@quvo.test', 'fay_wray', 'Fay Wray')
    await person('gus@quvo.test', 'gus_grissom', 'Gus')
    const page = await open('fay@quvo.test')
    await go(page, '/me/account')
    await page.locator('[data-delete-account]').click()
    await confirm(page)
    await page.waitForURL((u) => u.pathname === '/login')
    await stand.signIn(page, 'gus@quvo.test', { open: false })
    await go(page, '/me')
    await expect.poll(() => page.locator('[data-view="MeMenu"]').textContent()).toContain('@gus_grissom')
    expect(await page.content()).not.toContain('Fay Wray')
    expect(await page.content()).not.toContain('fay_wray')

    await page.locator('[data-sign-out]').click()
    await confirm(page)
    await page.waitForURL((u) => u.pathname === '/login')
  }, 90_000)
})
