import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { startServer } from './harness.ts'
import { account, type RealClientOptions, startClient, type RealClient } from './messagingClient.ts'

// Typing, live shares and profile distribution between real clients through the stand-in.

let server: RunningServer
const clients: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of clients.splice(0)) c.stop()
  await server.close()
})

async function start(grant: TokenGrant, o: RealClientOptions = {}): Promise<RealClient> {
  const c = await startClient(server, grant, o)
  clients.push(c)
  return c
}

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 4_000, interval: 10 })
const sendsTo = (c: RealClient, conv: string) => c.requests.filter((r) => r.kind === 'send' && r.data.conv === conv)

async function pair(o: RealClientOptions = {}) {
  const a = await account(server, 'alice@quvo.test', 2)
  const b = await account(server, 'bob@quvo.test', 1)
  const bob = await start(b.grants[0]!, { profile: { tz: () => 'Asia/Tokyo', allowed: () => true } })
  const alice = await start(a.grants[0]!, o)
  const alice2 = await start(a.grants[1]!)
  return { a: a.userId, b: b.userId, alice, alice2, bob }
}

describe('typing and live shares', () => {
  it('typing reaches the peer only; offline it is dropped, not queued', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    await alice.engine.sendTyping('u:' + b, true)
    await until(() => expect(bob.typing).toEqual([{ conv: 'u:' + a, user: a, on: true }]))
    alice.socket!.stop()
    await alice.engine.sendTyping('u:' + b, false)
    alice.socket!.start()
    await until(() => expect(alice.socket!.connected).toBe(true))
    await alice.engine.sendText('u:' + b, 'after')
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['after']))
    // the stored message clears typing; no "off" notice ever came
    expect(bob.typing.filter((t) => !t.on)).toEqual([{ conv: 'u:' + a, user: a, on: false }])
    expect(alice2.typing).toEqual([])
  })

  it('a stop that failed offline is sent after reconnecting and ends the share at the peer', async () => {
    const { a, b, alice, bob } = await pair()
    const m = await alice.engine.startLive('u:' + b, { lat: 48.1, lng: 11.5 }, 900_000)
    await until(async () => expect((await bob.stored(m.id))?.type).toBe('live_location'))
    alice.socket!.stop()
    await expect(alice.engine.stopLive(m.id)).rejects.toBeTruthy()
    alice.socket!.start()
    await until(() => expect(alice.socket!.connected).toBe(true))
    await alice.engine.stopLive(m.id)
    await until(async () => expect((await bob.stored(m.id))?.live_stopped).toBeTypeOf('number'))
    expect((await bob.stored(m.id))?.sender_user).toBe(a)
  })
})

describe('profile distribution', () => {
  const KEY = { key: 'A'.repeat(43) + '=', version: 2 }

  it('my switches reach my other device only; an older record changes nothing there', async () => {
    const { alice, alice2, bob } = await pair()
    await alice.engine.syncPrefs({ read_receipts: false, typing: true, ts: 2_000 })
    await until(() => expect(alice2.prefs).toEqual([{ read_receipts: false, typing: true, ts: 2_000 }]))
    await alice.engine.syncPrefs({ read_receipts: true, ts: 1_000 })
    await alice.engine.sendText('u:' + alice2.userId, 'marker')
    await until(() => expect(alice2.newMessages().map((m) => m.body.text)).toContain('marker'))
    expect(alice2.prefs).toHaveLength(1)
    expect(bob.prefs).toEqual([])
  })

  it('the profile key goes once to each device of the contact and of mine', async () => {
    const { a, b, alice, alice2, bob } = await pair({ profileKey: { current: () => KEY, allowed: () => true } })
    for (let i = 0; i < 10; i++) await alice.engine.sendText('u:' + b, 'k' + i)
    await until(() => expect(bob.profileKeys).toEqual([{ user: a, version: 2 }]))
    await until(() => expect(alice2.profileKeys).toEqual([{ user: a, version: 2 }]))
    expect(await alice.db.getKV('profile_key_sent')).toEqual({
      [bob.deviceId]: KEY.key + ':2',
      [alice2.deviceId]: KEY.key + ':2',
    })
  })

  it('ten sends distribute my zone once per device; sharing off clears it at the peer', async () => {
    let tz = 'Europe/Berlin'
    const { a, b, alice, alice2, bob } = await pair({ profile: { tz: () => tz, allowed: () => true } })
    for (let i = 0; i < 10; i++) await alice.engine.sendText('u:' + b, 'm' + i)
    await until(() => expect(bob.newMessages()).toHaveLength(10))
    await until(() => expect(bob.zones).toHaveLength(1))
    expect(bob.zones[0]).toMatchObject({ user: a, zone: { tz: 'Europe/Berlin' } })
    // ten texts plus one profile envelope to bob's device
    const texts = new Set(alice.newMessages().map((m) => m.id))
    expect(sendsTo(alice, 'u:' + b).filter((r) => !texts.has(r.data.msg_id as string))).toHaveLength(1)
    // bob's own zone comes back to alice on its own envelope, in its own time
    await until(() => expect(alice.zones).toEqual([{ user: b, zone: expect.objectContaining({ tz: 'Asia/Tokyo' }) }]))
    tz = ''
    await alice.engine.syncProfiles([b], true)
    await until(() => expect(bob.zones.at(-1)?.zone.tz).toBeNull())
  })
})
