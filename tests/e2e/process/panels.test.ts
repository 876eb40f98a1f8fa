import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { describe, expect, it } from 'vitest'

import { account, startClient } from '../../../devserver/src/contract/messagingClient.ts'
import { safetyNumber } from '../../../web/src/chat/safety.ts'
import { desktopSkip, signUp, until, useDesktopSuite } from './desktopRun.ts'

// The panels inside the desktop shell: a peer's safety number as both sides compute it, the
// report dialog, the group panel and its invite code, and the scanner reading a picture with
// jsQR because the shell's engine has no barcode detector.

const missing = desktopSkip('desktop panels suite')

const work = mkdtempSync(join(tmpdir(), 'quvo-shell-panels-'))

describe.skipIf(missing)('panels in the desktop shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked' })

  const text = (selector: string) => desktop.page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`)

  it('shows the safety number both sides compute, the report dialog, the group panel and a scanned picture', async () => {
    const page = await desktop.open()
    await page.watch()
    await signUp(desktop.run, page, 'desk.panels@example.com', 'Desk User')
    const me = (await page.store('auth', 'return { id: store.user.id, key: store.identity.ed25519 }')) as { id: string; key: string }

    const seeded = await account(desktop.run.api, 'peer.panels@example.com', 1)
    const peer = desktop.keep(await startClient(desktop.run.api, seeded.grants[0]!))
    await peer.api.sendRequest(me.id, 'hello from the peer')
    await page.store('contacts', 'await store.loadRequests(); await store.accept(store.requests[0].id)')

    await page.go('/contacts/u/' + seeded.userId)
    await page.waitFor('[data-view="SafetyNumbers"] [data-number]')
    expect(await text('[data-view="SafetyNumbers"] [data-number]')).toBe(safetyNumber(peer.crypto.identity.ed25519, me.key))
    await page.screenshot('panels-01-direct')
    await page.click('[data-view="DirectPanel"] [data-action="report"]')
    await page.waitFor('[data-view="ReportDialog"]')
    await page.screenshot('panels-02-report')
    await page.clickButton('Cancel')

    // a group with the peer, an invite link and its code
    const groupId = (await page.store('contacts', `return (await store.createGroup('Shell walkers', [${JSON.stringify(seeded.userId)}])).id`)) as string
    await page.go('/chats/' + encodeURIComponent('g:' + groupId))
    await page.click('[data-view="ChatView"] .head .who:not([disabled]), [data-view="ChatView"] .head-actions [aria-pressed]')
    await page.waitFor('[data-view="GroupPanel"][data-role="owner"]')
    await page.click('[data-action="create-link"]')
    await page.click('.modal form button[type="submit"]')
    await page.waitFor('[data-view="InviteCode"] [data-qr]')
    await page.screenshot('panels-03-invite-code')
    const url = (await page.evaluate(`document.querySelector('[data-view="InviteCode"] [data-qr]').dataset.value`)) as string
    await page.clickButton('Close')

    // the scanner: no camera in this session, so a picture, read with jsQR
    expect(await page.evaluate(`typeof BarcodeDetector`)).toBe('undefined')
    await page.go('/contacts/add')
    await page.click('[data-action="scan"]')
    await page.waitFor('[data-view="QrScanner"]')
    await until('the camera state', async () =>
      ['nocamera', 'denied', 'live'].includes((await page.evaluate(`document.querySelector('[data-view="QrScanner"]').dataset.state`)) as string) || undefined,
    )
    await page.screenshot('panels-04-scanner')
    const picture = join(work, 'invite.png')
    execFileSync('qrencode', ['-l', 'H', '-8', '-s', '8', '-o', picture, url])
    await page.evaluate(`(() => {
      const bytes = Uint8Array.from(atob(${JSON.stringify(readFileSync(picture).toString('base64'))}), (c) => c.charCodeAt(0))
      const input = document.querySelector('[data-view="QrScanner"] input[type="file"]')
      const files = new DataTransfer()
      files.items.add(new File([bytes], 'invite.png', { type: 'image/png' }))
      input.files = files.files
      input.dispatchEvent(new Event('change'))
    })()`)
    await until('the join view', async () => ((await page.evaluate('location.pathname')) === '/join' ? true : undefined))
    expect(await page.evaluate('new URLSearchParams(location.search).get("g")')).toBe(url.split('/g/')[1])
    await page.screenshot('panels-05-joined-by-scan')
    expect(await page.allProblems()).toEqual([])
  }, 240_000)
})
