/// <reference lib="dom" />

import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { control, startServer } from './harness.ts'
import { startClient, type RealClient } from './messagingClient.ts'

let server: RunningServer
const started: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of started.splice(0)) c.stop()
  await server.close()
})

async function account(email: string, devices: number) {
  return control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices })
}

/** A device with its own database, crypto engine (keys published) and message engine on a socket. */
async function device(grant: TokenGrant, members: string[] = []) {
  const c = await startClient(server, grant, { groups: new Map([['team', members]]) })
  started.push(c)
  return { ...c, get messages() { return c.newMessages() } }
}

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 5_000, interval: 10 })

describe('message engines over real crypto engines', () => {
  it('carries a direct message to the peer and my other device, both ways', async () => {
    const a = await account('alice@quvo.test', 2)
    const b = await account('bob@quvo.test', 1)
    const alice = await device(a.devices[0]!)
    const alice2 = await device(a.devices[1]!)
    const bob = await device(b.devices[0]!)
    const sent = await alice.engine.sendText('u:' + b.user.id, 'hello bob')
    for (const d of [bob, alice2]) {
      await until(async () => expect((await d.stored(sent.id))?.body).toEqual({ text: 'hello bob' }))
    }
    const reply = await bob.engine.sendText('u:' + a.user.id, 'hello alice')
    for (const d of [alice, alice2]) {
      await until(async () => expect((await d.stored(reply.id))?.body).toEqual({ text: 'hello alice' }))
    }
    expect([alice.errors, alice2.errors, bob.errors]).toEqual([[], [], []])
  })

  it('shares the room key and delivers group messages, also when they overtake the key', async () => {
    const a = await account('ga@quvo.test', 1)
    const b = await account('gb@quvo.test', 1)
    const c = await account('gc@quvo.test', 1)
    const members = [a.user.id, b.user.id, c.user.id]
    await control(server, 'PUT', '/__test/group', { group_id: 'team', members })
    const alice = await device(a.devices[0]!, members)
    const bob = await device(b.devices[0]!, members)
    const carol = await device(c.devices[0]!, members)

    await control(server, 'POST', '/__test/hold', { device_id: bob.engine.deviceId })
    const first = await alice.engine.sendText('g:team', 'one')
    await until(async () => expect((await carol.stored(first.id))?.body).toEqual({ text: 'one' }))
    const second = await alice.engine.sendText('g:team', 'two')
    await until(async () => expect((await carol.stored(second.id))?.body).toEqual({ text: 'two' }))
    // held: the room key, then the two messages; the key is let through last
    await control(server, 'POST', '/__test/release', { device_id: bob.engine.deviceId, order: [1, 2, 0] })
    await until(() => expect(bob.messages.map((m) => m.body.text)).toEqual(['one', 'two']))
    expect([alice.errors, bob.errors, carol.errors]).toEqual([[], [], []])
  })
})
