import { afterEach, beforeEach, expect, it, vi } from 'vitest'

import type { RunningServer } from '../server.ts'
import { startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

// Real clients over real encryption, with member lists read from the server's groups.

let server: RunningServer
const started: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of started.splice(0)) c.stop()
  await server.close()
})

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 5_000, interval: 10 })

async function start(email: string): Promise<RealClient> {
  const a = await account(server, email)
  const c = await startClient(server, a.grants[0]!, { liveGroups: true })
  started.push(c)
  return c
}

it('admits a member by an approval link, delivers to them, stops after removal, and keeps a muted member out', async () => {
  const ann = await start('ann@quvo.test')
  const ben = await start('ben@quvo.test')
  const cid = await start('cid@quvo.test')
  const id = (await ann.api.createGroup('Book club', [ben.userId]))!.id as string
  const conv = 'g:' + id
  const link = await ann.api.createGroupLink(id, { expires_in: 3_600, max_uses: null, require_approval: true })

  expect(await cid.api.joinGroupLink(link.token!)).toMatchObject({ status: 'pending' })
  const early = await ann.engine.sendText(conv, 'before cid')
  await until(async () => expect((await ben.stored(early.id))?.body).toEqual({ text: 'before cid' }))
  const [request] = await ann.api.joinRequests(id)
  await ann.api.decideJoinRequest(id, request!.id, true)

  const hello = await ann.engine.sendText(conv, 'welcome cid')
  for (const c of [ben, cid]) await until(async () => expect((await c.stored(hello.id))?.body).toEqual({ text: 'welcome cid' }))
  expect(await cid.stored(early.id)).toBeUndefined()

  await ann.api.removeMember(id, cid.userId)
  const after = await ann.engine.sendText(conv, 'after cid')
  await until(async () => expect((await ben.stored(after.id))?.body).toEqual({ text: 'after cid' }))
  await new Promise((r) => setTimeout(r, 200))
  expect(await cid.stored(after.id)).toBeUndefined()

  await ann.api.muteMember(id, ben.userId, new Date(Date.now() + 3_600_000).toISOString())
  const muted = await ben.engine.sendText(conv, 'let me speak')
  await until(async () => expect((await ben.stored(muted.id))?.status).toBe('failed'))
  expect(await ann.stored(muted.id)).toBeUndefined()
})
