import { describe, expect, it } from 'vitest'

import { account, startClient } from '../../../devserver/src/contract/messagingClient.ts'
import type { StoryEvent } from '../../../web/src/messaging/engine/types.ts'
import { desktopSkip, signUp, until, useDesktopSuite } from './desktopRun.ts'

// Stories inside the desktop shell: a peer's story in the strip, opened with a real click and
// viewed (the view reaches the peer), then a story of my own that reaches the peer.

const missing = desktopSkip('desktop stories suite')

describe.skipIf(missing)('stories in the desktop shell', () => {
  const desktop = useDesktopSuite({ keyring: 'unlocked' })

  it('shows a peer’s story, sends the view back, and posts one of mine', async () => {
    const page = await desktop.open()
    await page.watch()
    await signUp(desktop.run, page, 'desk.stories@example.com', 'Desk User')
    const me = (await page.store('auth', 'return { id: store.user.id }')) as { id: string }

    const seeded = await account(desktop.run.api, 'peer.stories@example.com', 1)
    const heard: StoryEvent[] = []
    const peer = desktop.keep(await startClient(desktop.run.api, seeded.grants[0]!, { callbacks: { onStory: (e) => void heard.push(e) } }))
    await peer.api.sendRequest(me.id, 'hello from the peer')
    await page.store('contacts', 'await store.loadRequests(); await store.accept(store.requests[0].id)')

    const made = (await peer.api.createStory([], 1)) as { story_id: string; expires_at: string }
    const storyId = made.story_id
    const body = { story_id: storyId, kind: 'text', text: 'Hello from the other side 🌍', bg: 4, expires_at: Date.parse(made.expires_at) }
    expect(await peer.engine.sendStoryCtl([me.id], 'story', () => body)).toEqual([])
    await page.waitFor('.strip .entry:nth-child(2) .ring.live')
    await page.screenshot('stories-01-strip')
    await page.click('.strip .entry:nth-child(2) .face')
    await page.waitFor('.viewer .card-text')
    expect(await page.evaluate(`document.querySelector('.viewer .card-text').textContent`)).toBe(body.text)
    await page.screenshot('stories-02-viewer')
    await until('the view at the peer', async () => heard.find((e) => e.type === 'story_view' && (e.body as { story_id?: string }).story_id === storyId))
    await page.key('Escape')
    await until('the viewer to close', async () => ((await page.visible('.viewer')) ? undefined : true))

    // a story of mine
    await page.click('.strip .add')
    await page.fill('.composer textarea', 'Desk day')
    await page.click('.composer button[type="submit"]')
    await until('my story at the peer', async () => heard.find((e) => e.type === 'story' && (e.body as { text?: string }).text === 'Desk day'))
    await page.waitFor('.strip .entry.mine .ring.live')
    await page.screenshot('stories-03-mine')
    expect(await page.allProblems()).toEqual([])
  }, 240_000)
})
