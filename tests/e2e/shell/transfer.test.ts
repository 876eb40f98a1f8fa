import 'fake-indexeddb/auto'

import { writeFileSync } from 'node:fs'
import { resolve } from 'node:path'

import { describe, expect, it } from 'vitest'

import { control } from '../../../devserver/src/contract/harness.ts'
import { writeArchive } from '../../../web/src/contacts/transfer/archive.ts'
import { buildCode, importKey, newKeyBytes } from '../../../web/src/contacts/transfer/code.ts'
import { sendArchive, waitForJoin } from '../../../web/src/contacts/transfer/loops.ts'
import { ApiClient } from '../../../web/src/net/apiClient.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes.ts'
import { LocalDb } from '../../../web/src/security/localDb.ts'
import { desktopSkip, pastIntro, signUp, until, useDesktopSuite } from '../process/desktopRun.ts'

// The transfer dialog inside the real shell: a code is made through the stand-in's relay, shown,
// and cancelled, which deletes the session; then the shell, signed in to an account whose other
// device runs in Node, receives that device's chats, theme and locale.

const reports = resolve(import.meta.dirname, '../../../build/reports/transfer')
const missing = desktopSkip('shell transfer test')

describe.skipIf(missing)('device transfer in the shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked', reports, open: true })

  it('shows a transfer code and cancels it', async () => {
    const { run, page } = desktop
    await signUp(run, page, 'shell.transfer@example.com', 'Shell Transfer')
    await page.store('transfer', 'void store.startMigrate(); return true')
    await page.waitFor('[data-test="transfer-dialog"][data-phase="qr"]')
    const code = (await page.store('transfer', 'return store.qr')) as string
    expect(code).toMatch(/^quvo-xfer:1\?s=[A-Za-z0-9_-]{22}&k=[A-Za-z0-9_-]{43}$/)
    const shot = (await page.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(reports, 'shell-code.png'), Buffer.from(shot.data, 'base64'))
    await page.click('[data-test="transfer-dialog"] button.secondary')
    await page.waitUntil('the dialog to close', `!document.querySelector('[data-test="transfer-dialog"]')`)
    expect(await page.store('transfer', 'return [store.phase, store.qr, store.error]')).toEqual(['idle', '', ''])
    expect(await page.allProblems()).toEqual([])
  }, 180_000)

  it('receives the chats, theme and locale of another device of its account', async () => {
    const { run, page } = desktop
    type Made = { user: { id: string }; devices: TokenGrant[] }
    const peer = await control<Made>(run.api, 'POST', '/__test/accounts', { email: 'shell.peer@example.com', display_name: 'Pia Peer', devices: 0 })
    const mine = await control<Made>(run.api, 'POST', '/__test/accounts', { email: 'shell.moved@example.com', display_name: 'Mo', devices: 1 })
    const user = mine.user.id
    const conv = 'u:' + peer.user.id

    // the old device: its database holds one chat
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
    const db = await LocalDb.open(key, 'shell-transfer-old-device')
    const now = Date.now()
    await db.putConversation({ id: conv, kind: 'direct', title: 'Pia Peer', last_ts: now, unread: 0, pinned: false, muted: false, draft: '' })
    await db.putNewMessages(
      [0, 1, 2].map((i) => ({
        id: `moved-${i}`, conv_id: conv, sender_user: peer.user.id, sender_device: 'd', type: 'text',
        body: { text: `Moved message ${i}` }, ts: now - (3 - i) * 60_000, status: 'received',
      })),
    )
    const api = new ApiClient({ base: run.api.url, onAuthLost: () => undefined })
    api.setTokens(api.fromResponse(mine.devices[0]!))

    // the shell signs out and in again, as the account's new device
    await page.store('auth', 'await store.logout(); return true')
    await pastIntro(page)
    await page.waitFor('[data-view="AuthView"][data-step="email"]')
    await page.fill('input[name="email"]', 'shell.moved@example.com')
    await page.clickButton('Continue')
    await page.waitFor('[data-step="code"]')
    await page.click('input[name="digit-0"]')
    await page.type(await run.mailedCode('shell.moved@example.com'))
    await page.waitFor('.shell', 45_000)

    const { id: sid } = await api.createTransfer('migrate')
    const bytes = newKeyBytes()
    const sealing = await importKey(bytes)
    const code = buildCode(sid, bytes)
    const sending = waitForJoin(api, sid).then(() =>
      sendArchive(api, sid, sealing, writeArchive(db, { kind: 'migrate', user, device: mine.devices[0]!.device_id, since: 0, settings: { theme: 'dark', locale: 'fr' } })),
    )
    // no camera in this session: the scanned text goes to the store, as the scanner would hand it
    await page.store('transfer', 'store.startScan(); return true')
    await page.store('transfer', `void store.scanned(${JSON.stringify(code)}); return true`)
    await page.waitFor('[data-test="transfer-dialog"][data-phase="done"]', 60_000)
    await sending
    const shot = (await page.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(reports, 'shell-done-receive.png'), Buffer.from(shot.data, 'base64'))
    expect(await page.store('settings', 'return [store.themePref, store.locale]')).toEqual(['dark', 'fr'])
    await page.click('[data-test="transfer-dialog"] button.primary')
    await page.evaluate(`document.querySelector('#app').__vue_app__.config.globalProperties.$router.push(${JSON.stringify('/chats/' + encodeURIComponent(conv))})`)
    await until('the moved messages', async () =>
      (await page.evaluate(`document.querySelectorAll('.row[data-kind="content"]').length`)) === 3 ? true : undefined,
    )
    const texts = (await page.evaluate(`[...document.querySelectorAll('.row[data-kind="content"]')].map((r) => r.textContent)`)) as string[]
    expect(texts.map((t) => t.match(/Moved message \d/)?.[0])).toEqual(['Moved message 0', 'Moved message 1', 'Moved message 2'])
    expect(await page.allProblems()).toEqual([])
  }, 240_000)
})
