import { describe, expect, it } from 'vitest'

import { account, startClient, until as untilNode } from '../../../devserver/src/contract/messagingClient.ts'
import { desktopSkip, signUp, until, useDesktopSuite } from './desktopRun.ts'

// The chat screen inside the desktop program (its Chromium 102 engine): a peer in Node sends
// several kinds, the desktop user reads them, answers, and the screen is shot.

const missing = desktopSkip('desktop chat screen')

describe.skipIf(missing)('the chat screen in the desktop program', () => {
  const desktop = useDesktopSuite()

  it('draws a peer’s messages of several kinds, sends an answer and shows its trail', async () => {
    const page = await desktop.open()
    await signUp(desktop.run, page, 'desk.chat@example.com', 'Desk Chat')
    const me = (await page.store('auth', 'return store.user.id')) as string

    const b = await account(desktop.run.api, 'node.peer@example.com', 1)
    const bob = desktop.keep(await startClient(desktop.run.api, b.grants[0]!))
    const toMe = 'u:' + me
    await bob.engine.sendText(toMe, 'Hello from Node — مرحبا — 你好 👋')
    await bob.engine.sendMessage(toMe, 'poll', { question: 'Lunch?', options: ['Soup', 'Salad'] })
    await bob.engine.sendMessage(toMe, 'sticker', { pack: 'planet', id: 'love' })
    await bob.engine.sendMessage(toMe, 'live_location', { lat: 59.9, lng: 10.7, until: Date.now() + 900_000 })
    await bob.engine.sendText(toMe, 'Pinned for later')

    const conv = 'u:' + b.userId
    await page.go('/chats/' + conv)
    await page.screenshot('10-chat-opening')
    await until(
      'the peer’s rows',
      async () => ((await page.evaluate(`document.querySelectorAll('.row[data-kind]').length`)) as number) >= 5 || undefined,
      40_000,
    )
    const kinds = (await page.evaluate(`[...document.querySelectorAll('.row[data-kind]')].map((r) => r.dataset.kind)`)) as string[]
    expect(new Set(kinds)).toEqual(new Set(['content', 'poll', 'sticker', 'live']))

    await page.fill('.composer .field', 'Hello from the desktop')
    await page.click('.composer .send')
    await untilNode(() => bob!.messages.some((x) => x.m.body.text === 'Hello from the desktop'), 'Node receives', 30_000)
    await until(
      'the trail past relayed',
      async () =>
        ((await page.evaluate(`document.querySelector('.row.own .trail')?.textContent ?? ''`)) as string).includes('Relayed') ||
        undefined,
      30_000,
    )
    await page.screenshot('10-chat-screen')
    expect(await page.allProblems()).toEqual([])
  }, 180_000)
})
