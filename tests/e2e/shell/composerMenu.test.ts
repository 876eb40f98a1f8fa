import { resolve } from 'node:path'

import { describe, expect, it } from 'vitest'

import { desktopSkip, signUp, useDesktopSuite } from '../process/desktopRun.ts'

// The composer's "+" menu and the chat's details drawn over a narrow chat, inside the real shell.

const reports = resolve(import.meta.dirname, '../../../build/reports/chat')
const missing = desktopSkip('shell composer menu test')

describe.skipIf(missing)('the composer menu in the shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked', reports, open: true })

  it('closes when focus moves on to the details, and opened over the details it is on top', async () => {
    const { page } = desktop
    await signUp(desktop.run, page, 'shell.menu@example.com', 'Shell Menu')
    const conv = 'u:00000000-0000-4000-8000-00000000a11c'
    await page.store('chat', `store.ensureConversation(${JSON.stringify(conv)}); return true`)
    // a narrow window: the details are drawn over the chat
    await page.send('Emulation.setDeviceMetricsOverride', { width: 800, height: 700, deviceScaleFactor: 1, mobile: false })
    await page.go('/chats/' + conv)
    await page.waitFor('[data-view="ChatView"][data-conv]')
    const plus = `document.querySelector('.composer .extras > button')`
    const menuOpen = `!!document.querySelector('.composer .menu[role="menu"]')`

    // opened from the keyboard's focus, then focus moves on to the details button
    await page.evaluate(`(${plus}.focus(), ${plus}.click())`)
    await page.waitUntil('the menu to open', menuOpen)
    await page.evaluate(`document.querySelector('.head [data-action="details"]').focus()`)
    await page.waitUntil('the menu to close', `!${menuOpen}`)
    await page.evaluate(`document.querySelector('.head [data-action="details"]').click()`)
    await page.waitFor('aside.aside.over')

    await page.click('.composer .extras > button')
    await page.waitUntil('the menu to open over the details', menuOpen)
    const onTop = await page.evaluate(`[...document.querySelectorAll('.composer .menu [role="menuitem"]')].every((item) => {
      const r = item.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return !!hit && item.contains(hit)
    })`)
    expect(onTop).toBe(true)
    await page.screenshot('shell-composer-menu-details')
    await page.key('Escape', 'Escape', 27)
    await page.waitUntil('Escape to close the menu', `!${menuOpen}`)
    // the made-up peer has no account on the stand-in: its look-ups answer 404
    const peerLookups = new RegExp(`404 .*/v1/users/${conv.slice(2)}(/devices)?$`)
    expect((await page.allProblems()).filter((p) => !peerLookups.test(p.text))).toEqual([])
  }, 180_000)
})
