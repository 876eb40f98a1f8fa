import { writeFileSync } from 'node:fs'
import { resolve } from 'node:path'

import { describe, expect, it } from 'vitest'

import { desktopSkip, signUp, useDesktopSuite } from '../process/desktopRun.ts'

// One chat dialog inside the real shell: signed up against the stand-in, the theme dialog opened
// from the screen's dialog store, applied, and another closed by Escape.

const reports = resolve(import.meta.dirname, '../../../build/reports/dialogs')
const missing = desktopSkip('shell dialog test')

describe.skipIf(missing)('a chat dialog in the shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked', reports, open: true })

  it("applies a theme from its dialog and closes another on Escape", async () => {
    const { page } = desktop
    await signUp(desktop.run, page, 'shell.dialogs@example.com', 'Shell Dialogs')
    const me = (await page.store('auth', 'return store.user.id')) as string
    const conv = 'u:' + me
    await page.go('/chats/' + conv)
    await page.waitFor('[data-view="ChatView"][data-conv]')

    await page.store('chatDialogs', `store.open('theme', { conv: ${JSON.stringify(conv)}, peerName: '', canShare: false }); return true`)
    await page.waitFor('[data-dialog="theme"]')
    expect(await page.evaluate(`document.querySelector('[data-dialog="theme"]').textContent.includes('The theme is shown on your devices only.')`)).toBe(true)
    await page.click('[data-theme-choice="forest"]')
    await page.click('[data-bg-choice="dots"]')
    const shot = (await page.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(reports, 'shell-theme.png'), Buffer.from(shot.data, 'base64'))
    await page.click('[data-dialog="theme"] [data-action="apply"]')
    await page.waitUntil('the theme dialog to close', `!document.querySelector('[data-dialog="theme"]')`)
    expect(await page.store('extras', `return store.themeOf(${JSON.stringify(conv)})`)).toEqual({ theme: 'forest', bg: 'dots' })

    await page.store('chatDialogs', `store.open('timer', { ttl: 0 }).then((a) => (window.__answer = a === null ? 'closed' : a)); return true`)
    await page.waitFor('[data-dialog="timer"]')
    await page.key('Escape', 'Escape', 27)
    await page.waitUntil('the timer dialog to close unanswered', `!document.querySelector('[data-dialog="timer"]') && window.__answer === 'closed'`)
    expect(await page.allProblems()).toEqual([])
  }, 180_000)
})
