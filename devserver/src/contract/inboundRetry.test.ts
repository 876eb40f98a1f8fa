/// <reference lib="dom" />

import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { RunningServer } from '../server.ts'
import { makeGroup, startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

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

describe('deliveries kept after a failed store, over real crypto', () => {
  // An Olm message opens once, so the kept plaintext is what saves it; a Megolm one opens again.
  it.each([
    ['a direct message', 'direct'],
    ['a group message', 'group'],
  ])('stores %s at the next connection when the first store failed', async (_name, kind) => {
    const a = await account(server, 'ka@quvo.test')
    const b = await account(server, 'kb@quvo.test')
    const members = [a.userId, b.userId]
    const team = await makeGroup(server, a.grants[0]!, members)
    const groups = new Map([[team, members]])
    const alice = await startClient(server, a.grants[0]!, { groups })
    const bob = await startClient(server, b.grants[0]!, { groups })
    started.push(alice, bob)
    const conv = kind === 'direct' ? 'u:' + b.userId : 'g:' + team
    const warm = await alice.engine.sendText(conv, 'warm up')
    await until(async () => expect(await bob.stored(warm.id)).toBeDefined())

    const put = vi.spyOn(bob.db, 'putMessage').mockRejectedValueOnce(new Error('disk full'))
    const sent = await alice.engine.sendText(conv, 'kept')
    await until(() => expect(bob.errors).toEqual([new Error('disk full')]))
    expect(await bob.stored(sent.id)).toBeUndefined()
    put.mockRestore()
    await bob.engine.onConnected()
    await until(async () => expect(await bob.stored(sent.id)).toMatchObject({ body: { text: 'kept' }, status: 'received' }))
    expect(bob.errors).toHaveLength(1)
  })
})
