import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { StoryEvent } from '../../../web/src/messaging/engine/types'
import { ApiError } from '../../../web/src/net/apiError'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { client, control, startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

let server: RunningServer
const clients: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of clients.splice(0)) c.stop()
  await server.close()
})

async function apiFor(email: string) {
  const grant = (await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices: 1 })).devices[0]!
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  return { api: c.api, id: grant.user.id }
}

const status = (p: Promise<unknown>) =>
  p.then(
    () => 200,
    (err: unknown) => (err instanceof ApiError ? err.status : -1),
  )

describe('stories on the stand-in', () => {
  it('registers, lists, shows and deletes a story for its author; it is gone after 24 hours', async () => {
    const ann = await apiFor('ann@quvo.test')
    const bob = await apiFor('bob@quvo.test')
    const ticket = (await ann.api.createUpload(10, 'story')) as { file_id: string; upload_url: string }
    const put = await fetch(ticket.upload_url, { method: 'PUT', body: new Uint8Array(10) })
    expect(put.ok).toBe(true)
    const made = (await ann.api.createStory([ticket.file_id], 2)) as Record<string, string>
    expect(Object.keys(made).sort()).toEqual(['created_at', 'expires_at', 'story_id'])
    expect(Date.parse(made.expires_at!) - Date.parse(made.created_at!)).toBe(86_400_000)
    const text = (await ann.api.createStory([], 1)) as Record<string, string>

    const listed = (await ann.api.myStories()) as { stories: Record<string, unknown>[] }
    expect(listed.stories.map((s) => [s.story_id, s.audience_size])).toEqual([
      [made.story_id, 2],
      [text.story_id, 1],
    ])
    expect(((await bob.api.myStories()) as { stories: unknown[] }).stories).toEqual([])
    // others may ask whether it is live, without the audience size
    expect(await bob.api.storyStatus(made.story_id!)).toEqual({ story_id: made.story_id, created_at: made.created_at, expires_at: made.expires_at })
    expect(await ann.api.storyStatus(made.story_id!)).toMatchObject({ audience_size: 2 })

    expect(await status(bob.api.deleteStory(made.story_id!))).toBe(403)
    await ann.api.deleteStory(made.story_id!)
    expect(await status(ann.api.deleteStory(made.story_id!))).toBe(404)
    expect(await status(bob.api.storyStatus(made.story_id!))).toBe(404)

    await control(server, 'POST', '/__test/clock', { advance_ms: 86_400_000 })
    expect(await status(bob.api.storyStatus(text.story_id!))).toBe(404)
    expect(((await ann.api.myStories()) as { stories: unknown[] }).stories).toEqual([])
  })

  it.each<[string, unknown[], unknown, number]>([
    ['an unknown file', ['nope'], 1, 404],
    ['a bad file id', ['a/b'], 1, 400],
    ['eleven files', Array(11).fill('x'), 1, 400],
    ['a negative audience', [], -1, 400],
    ['an audience of 5,001', [], 5_001, 400],
    ['a fractional audience', [], 1.5, 400],
    ['an audience of 5,000', [], 5_000, 200],
  ])('registration with %s answers %i', async (_n, files, size, want) => {
    const ann = await apiFor('ann@quvo.test')
    expect(await status(ann.api.createStory(files as string[], size as number))).toBe(want)
  })

  it('takes a story report with its evidence object and answers nothing', async () => {
    const ann = await apiFor('ann@quvo.test')
    const bob = await apiFor('bob@quvo.test')
    const { story_id } = (await ann.api.createStory([], 1)) as { story_id: string }
    const evidence = JSON.stringify({ story_id, owner: ann.id, kind: 'image', created_at: new Date().toISOString(), image: 'A'.repeat(50_000) })
    await bob.api.reportStory(ann.id, story_id, 'spam', evidence)
    expect(await status(bob.api.reportStory(ann.id, story_id, 'spam', '[{"a":1}]'))).toBe(400)
    expect(await status(bob.api.reportStory(ann.id, story_id, 'spam', JSON.stringify({ image: 'A'.repeat(60_000) })))).toBe(400)
    const stored = await control<{ reports: { story_id: string; evidence: string }[] }>(server, 'GET', '/__test/reports')
    expect(stored.reports).toEqual([expect.objectContaining({ story_id, evidence })])
  })

  it('fans a story control out to each recipient over Olm; only they receive it', async () => {
    const a = await account(server, 'a@quvo.test')
    const b = await account(server, 'b@quvo.test')
    const c = await account(server, 'c@quvo.test')
    const got = new Map<string, StoryEvent[]>()
    const start = async (grant: TokenGrant) => {
      const list: StoryEvent[] = []
      got.set(grant.user.id, list)
      const rc = await startClient(server, grant, { callbacks: { onStory: (e) => void list.push(e) } })
      clients.push(rc)
      return rc
    }
    const [ca] = [await start(a.grants[0]!), await start(b.grants[0]!), await start(c.grants[0]!)]
    await vi.waitFor(() => expect(ca!.socket?.state).toBe('open'))
    const failed = await ca!.engine.sendStoryCtl([a.userId, b.userId], 'story', (u) => ({ story_id: 'x', for: u }))
    expect(failed).toEqual([])
    await vi.waitFor(() => expect(got.get(b.userId)).toHaveLength(1))
    expect(got.get(b.userId)![0]).toMatchObject({ type: 'story', from_user: a.userId, body: { story_id: 'x', for: b.userId } })
    await new Promise((r) => setTimeout(r, 200))
    expect(got.get(c.userId)).toEqual([])
  })
})
