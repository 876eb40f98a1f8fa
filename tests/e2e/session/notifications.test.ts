import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account, startClient } from '../../../devserver/src/contract/messagingClient.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// The built client signed in against the stand-in, inside a fake shell; a second user, a real
// client in Node, writes to it.

const reports = fileURLToPath(new URL('../../../build/reports/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-notify-', reports })

type Call = { cmd: string; args?: Record<string, unknown> }
const calls = (page: Page, cmd: string) =>
  page.evaluate(
    (name) => (window as unknown as { __fakeShell__: { calls: Call[] } }).__fakeShell__.calls.filter((c) => c.cmd === name),
    cmd,
  ) as Promise<Call[]>

interface Stores {
  get(id: 'settings'): { notifySender: boolean; quiet: { enabled: boolean; from: string; to: string } }
  get(id: 'chat'): { open(conv: string): Promise<void>; messages: Record<string, { status: string }[]> }
}

/** The page's pinia stores, for the steps a screen would take. */
function pageStores(): Stores {
  const app = (document.querySelector('#app') as unknown as {
    __vue_app__: { config: { globalProperties: { $pinia: { _s: Stores } } } }
  }).__vue_app__
  return app.config.globalProperties.$pinia._s
}

it('120 messages: title, "99+" favicon, set_unread, notifications named only when asked, none when quiet or open', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const shown = await stand.signedIn('alice@quvo.test', {
    context: {},
    prepare: (c) =>
      c.addInitScript(() => {
        localStorage.setItem('quvo.notify', '1')
        localStorage.setItem('quvo.notifySender', '1')
      }),
  })
  const { page, errors } = shown

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const conv = 'u:' + alice.userId
  for (let i = 0; i < 120; i++) await bob.engine.sendText(conv, 'secret text ' + i)
  await expect.poll(() => page.title(), { timeout: 30_000 }).toBe('(120) Quvo')

  const href = await page.evaluate(
    () => Array.from(document.querySelectorAll('link[rel]')).find((l) => /\bicon\b/.test(l.getAttribute('rel')!))?.getAttribute('href') ?? '',
  )
  expect(href.startsWith('data:image/png')).toBe(true)
  writeFileSync(reports + 'favicon-session-120.png', Buffer.from(href.split(',')[1]!, 'base64'))
  await expect.poll(async () => (await calls(page, 'set_unread')).at(-1)?.args?.count).toBe(120)

  const named = await calls(page, 'notify')
  expect(named).toHaveLength(120)
  // the sender's name is looked up once; notifications before it lands show the placeholder
  expect(named.at(-1)!.args).toEqual({ title: 'bob', body: 'New message' })
  expect(named.every((n) => n.args?.title === 'bob' || n.args?.title === '…')).toBe(true)
  expect(JSON.stringify(named)).not.toContain('secret text')

  // without notifySender the product name stands in
  await page.evaluate(`(${pageStores})().get('settings').notifySender = false`)
  await bob.engine.sendText(conv, 'one more')
  await expect.poll(async () => (await calls(page, 'notify')).length).toBe(121)
  expect((await calls(page, 'notify')).at(-1)!.args).toEqual({ title: 'Quvo', body: 'New message' })

  // quiet hours around now
  const hour = (n: number) => String((new Date().getHours() + n + 24) % 24).padStart(2, '0') + ':00'
  await page.evaluate(`(${pageStores})().get('settings').quiet = ${JSON.stringify({ enabled: true, from: hour(-1), to: hour(1) })}`)
  await bob.engine.sendText(conv, 'at night')
  await expect.poll(() => page.title()).toBe('(122) Quvo')
  expect(await calls(page, 'notify')).toHaveLength(121)

  // the open, visible chat: read at once, no notification
  await page.evaluate(`(${pageStores})().get('settings').quiet = { enabled: false, from: '22:00', to: '08:00' }`)
  await page.evaluate(`(${pageStores})().get('chat').open(${JSON.stringify('u:' + b.userId)})`)
  await expect.poll(() => page.title(), { timeout: 10_000 }).toBe('Quvo')
  await bob.engine.sendText(conv, 'while open')
  const loaded = `(${pageStores})().get('chat').messages[${JSON.stringify('u:' + b.userId)}].length`
  await expect.poll(() => page.evaluate(loaded)).toBe(123)
  await expect.poll(async () => (await calls(page, 'set_unread')).at(-1)?.args?.count).toBe(0)
  expect(await calls(page, 'notify')).toHaveLength(121)
  expect(errors).toEqual([])
}, 120_000)
