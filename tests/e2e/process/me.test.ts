import { describe, expect, it } from 'vitest'

import { desktopSkip, signUp, until, useDesktopSuite } from './desktopRun.ts'

// The Me section inside the desktop shell: the menu, the desktop block among the preferences,
// the shell's notes on the keys page, passkeys unavailable, and sign-out back to sign-in.

const missing = desktopSkip('desktop Me suite')

describe.skipIf(missing)('Me section in the desktop shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked' })

  const text = (selector: string) => desktop.page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`)

  it('shows the menu and the pages with the shell’s own parts, then signs out', async () => {
    const page = await desktop.open()
    await page.watch()
    await signUp(desktop.run, page, 'desk.me@example.com', 'Desk Me')

    await page.go('/me')
    await page.waitFor('[data-view="MeMenu"] [data-zone-line]')
    expect(await text('[data-view="MeMenu"] [data-zone-line]')).toMatch(/UTC/)
    await page.screenshot('me-01-menu')

    await page.go('/me/preferences')
    await page.waitFor('[data-section="preferences"] [data-notify-switch]')
    // inside the shell notifications are always allowed
    expect(await page.evaluate(`document.querySelector('[data-notify-switch]').disabled`)).toBe(false)
    await page.screenshot('me-02-preferences')

    await page.go('/me/security')
    await page.waitFor('[data-section="security"] [data-key="ed25519"]')
    expect(await text('[data-section="security"]')).toContain('desktop')
    await page.screenshot('me-03-security')

    await page.go('/me/privacy')
    await page.waitFor('[data-passkey-unsupported]')
    expect(await page.evaluate(`document.querySelector('[data-passkey-add]').disabled`)).toBe(true)
    await page.screenshot('me-04-privacy')

    await page.go('/me')
    await page.click('[data-sign-out]')
    await page.click('.ok')
    await until('the sign-in screen', async () => ((await page.evaluate('location.pathname')) === '/login' ? true : undefined))
    await page.screenshot('me-05-signed-out')
    expect(await page.allProblems()).toEqual([])
  }, 240_000)
})
