import 'fake-indexeddb/auto'

import { describe, expect, it, vi } from 'vitest'

import { newId } from '../../app/ids'
import { LocalDb } from '../../security/localDb'
import type { Envelope } from '../envelope'
import { FakeCrypto, olmText, ScriptedTransport } from '../fakeCrypto'
import { MessageEngine } from '../messageEngine'
import type { Message } from '../records'
import { isValidZone } from './profiles'
import type { PeerZone } from './types'

const T0 = 1_800_000_000_000
let dbCount = 0

interface Setup {
  members?: string[]
  typing?: boolean
  tz?: () => string | undefined
  contacts?: string[]
}

async function setup(o: Setup = {}) {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'features-test-' + ++dbCount)
  const fake = new FakeCrypto('me', 'm1')
  fake.devices.set('me', ['m1', 'm2'])
  fake.devices.set('bob', ['b1'])
  const transport = new ScriptedTransport()
  const clock = { now: T0 }
  const seen = { messages: [] as Message[], errors: [] as unknown[], zones: [] as [string, PeerZone][] }
  const contacts = o.contacts ?? ['bob']
  const allowed = (u: string) => u === 'me' || contacts.includes(u)
  const engine = new MessageEngine({
    userId: 'me',
    deviceId: 'm1',
    engine: fake,
    transport,
    db,
    groups: { memberIds: async () => o.members ?? ['me', 'bob'], roleOf: () => 'member' },
    callbacks: {
      onMessage: (m) => seen.messages.push(structuredClone(m)),
      onError: (e) => seen.errors.push(e),
      onProfile: (u, z) => seen.zones.push([u, z]),
    },
    typing: () => o.typing ?? true,
    profile: { tz: o.tz ?? (() => 'Europe/Berlin'), allowed },
    profileKey: { current: () => ({ key: 'K'.repeat(43) + '=', version: 3 }), allowed },
    ackDelay: 5,
    now: () => clock.now,
  })
  /** The envelopes of every send, with the devices each went to. */
  const sent = () =>
    transport.sends().map((req) => {
      const to = req.to as { device_id: string; ciphertext?: string }[]
      const env = to[0]?.ciphertext ? (JSON.parse(JSON.parse(to[0].ciphertext).text) as Envelope) : undefined
      return { req, env, devices: to.map((d) => d.device_id) }
    })
  const ofType = (type: string) => sent().filter((s) => s.env?.type === type)
  return { db, fake, transport, clock, seen, engine, sent, ofType }
}

const settled = (s: Awaited<ReturnType<typeof setup>>) =>
  vi.waitFor(() => s.engine.idle(), { timeout: 2_000 }).then(() => new Promise((r) => setTimeout(r, 20)))

describe('typing notices', () => {
  it('go to the peer devices only, ephemeral; none offline, in my saved chat, or with the switch off', async () => {
    const s = await setup()
    await s.engine.sendTyping('u:bob', true)
    const [t] = s.ofType('typing')
    expect(t!.devices).toEqual(['b1'])
    expect(t!.req.ephemeral).toBe(true)
    expect(t!.env).toMatchObject({ type: 'typing', body: { on: true }, ctl: true })
    await s.engine.sendTyping('u:me', true)
    s.transport.connected = false
    await s.engine.sendTyping('u:bob', false)
    expect(s.sent()).toHaveLength(1)
    const off = await setup({ typing: false })
    await off.engine.sendTyping('u:bob', true)
    expect(off.sent()).toHaveLength(0)
  })

  it('a group above 50 members gets none; a failure is swallowed', async () => {
    const big = await setup({ members: Array.from({ length: 51 }, (_, i) => 'u' + i) })
    await big.engine.sendTyping('g:team', true)
    expect(big.transport.sends()).toHaveLength(0)
    const s = await setup()
    s.transport.failNext('timeout')
    await expect(s.engine.sendTyping('u:bob', true)).resolves.toBeUndefined()
  })
})

describe('live location', () => {
  it('starts with a rounded position, updates my copy, and stops with a stop envelope', async () => {
    const s = await setup()
    const m = await s.engine.startLive('u:bob', { lat: 52.1234567, lng: 13.7654321, acc: 12.7 }, 900_000)
    expect(m.body).toEqual({ lat: 52.123457, lng: 13.765432, acc: 13, until: T0 + 900_000 })
    expect(m.ttl).toBeUndefined()
    await settled(s)
    s.clock.now += 6_000
    await s.engine.sendLiveUpdate(m.id, { lat: 52.2, lng: 13.8 })
    const [u] = s.ofType('live_location_update')
    expect(u!.req.ephemeral).toBe(true)
    expect(u!.env!.body).toEqual({ target: m.id, lat: 52.2, lng: 13.8 })
    expect((await s.db.getMessage(m.id))!.live_last).toEqual({ lat: 52.2, lng: 13.8, ts: T0 + 6_000 })
    s.clock.now += 1_000
    await s.engine.stopLive(m.id, { lat: 52.3, lng: 13.9 })
    const [stop] = s.ofType('live_location_stop')
    expect(stop!.req.ephemeral).toBeUndefined()
    expect(stop!.env!.body).toEqual({ target: m.id, lat: 52.3, lng: 13.9 })
    expect((await s.db.getMessage(m.id))!.live_stopped).toBe(T0 + 7_000)
    await s.engine.sendLiveUpdate(m.id, { lat: 1, lng: 1 })
    expect(s.ofType('live_location_update')).toHaveLength(1)
  })

  it('a stop that cannot be sent rejects, so it can be sent later', async () => {
    const s = await setup()
    const m = await s.engine.startLive('u:bob', { lat: 1, lng: 2 }, 900_000)
    await settled(s)
    s.transport.connected = false
    await expect(s.engine.stopLive(m.id)).rejects.toMatchObject({ code: 'offline' })
    s.transport.connected = true
    await s.engine.stopLive(m.id)
    expect(s.ofType('live_location_stop')).toHaveLength(1)
  })
})

describe('profile distribution', () => {
  it.each([
    ['Europe/Berlin', true],
    ['UTC', true],
    ['America/Argentina/Buenos_Aires', true],
    ['', false],
    ['Mars/Olympus', false],
    ['Europe/Berlin ', false],
    ['A'.repeat(65), false],
    [null, false],
  ])('zone %j valid=%s', (tz, ok) => {
    expect(isValidZone(tz)).toBe(ok)
  })

  it('ten sends to one contact distribute the zone and key once per device', async () => {
    const s = await setup()
    for (let i = 0; i < 10; i++) await s.engine.sendText('u:bob', 'hi ' + i)
    await settled(s)
    await vi.waitFor(() => expect(s.ofType('profile_key')).toHaveLength(2))
    await settled(s)
    const profiles = s.ofType('profile')
    expect(profiles.map((p) => [p.env!.conv, p.devices])).toEqual([
      ['u:bob', ['b1']],
      ['u:me', ['m2']],
    ])
    expect(profiles[0]!.env!.body).toEqual({ tz: 'Europe/Berlin' })
    expect(profiles[0]!.env!.ctl).toBeUndefined()
    expect(s.ofType('profile_key')[0]!.env!.body).toEqual({ key: 'K'.repeat(43) + '=', version: 3 })
    expect(await s.db.getKV('profile_sent')).toEqual({ b1: 'Europe/Berlin', m2: 'Europe/Berlin' })
  })

  it('a new device after devices_changed gets both values; devices that have them are skipped', async () => {
    const s = await setup()
    await s.engine.syncProfile('bob')
    await s.engine.syncProfileKey('bob')
    s.fake.devices.set('bob', ['b1', 'b2'])
    s.engine.handleFrame({ t: 'event', d: { kind: 'devices_changed', user_id: 'bob' } })
    await vi.waitFor(() => expect(s.ofType('profile_key')).toHaveLength(2))
    await vi.waitFor(() => expect(s.ofType('profile')).toHaveLength(2))
    expect(s.ofType('profile')[1]!.devices).toEqual(['b2'])
    expect(s.ofType('profile_key')[1]!.devices).toEqual(['b2'])
  })

  it('sharing off sends an empty zone; not to strangers; a failed send is retried next time', async () => {
    let tz = 'Europe/Berlin'
    const s = await setup({ tz: () => tz })
    await s.engine.syncProfile('bob')
    tz = ''
    await s.engine.syncProfiles(['bob', 'eve'], true)
    const profiles = s.ofType('profile')
    expect(profiles.map((p) => [p.env!.conv, p.env!.body.tz])).toEqual([
      ['u:bob', 'Europe/Berlin'],
      ['u:me', ''],
      ['u:bob', ''],
    ])
    tz = 'Asia/Tokyo'
    s.transport.failNext('timeout')
    await s.engine.syncProfile('bob')
    expect(s.seen.errors).toHaveLength(1)
    await s.engine.syncProfile('bob')
    expect(s.ofType('profile').at(-1)!.env!.body.tz).toBe('Asia/Tokyo')
    tz = 'Not/AZone'
    await s.engine.syncProfile('bob', true)
    expect(s.ofType('profile').at(-1)!.env!.body.tz).toBe('')
    const none = await setup({ tz: () => undefined })
    await none.engine.syncProfile('bob')
    expect(none.sent()).toHaveLength(0)
  })

  it('applies a peer zone last-writer-wins, clearing on an empty zone, and ignores invalid ones', async () => {
    const s = await setup()
    const deliver = async (body: Record<string, unknown>, ts: number, alg = 'olm.v1') => {
      const env: Envelope = { v: 1, id: newId(ts), conv: 'u:me', type: 'profile', sender: 'bob', sender_device: 'b1', body, ts }
      s.engine.handleFrame({
        t: 'deliver',
        d: {
          qid: 'q' + ts, msg_id: env.id, conv: 'u:bob', from_user: 'bob', from_device: 'b1', alg,
          ciphertext: olmText('m1', JSON.stringify(env)), ts,
        },
      })
      await s.engine.idle()
    }
    await deliver({ tz: 'Europe/Paris' }, T0)
    await deliver({ tz: 'Mars/Olympus' }, T0 + 1)
    await deliver({ tz: 'Europe/Rome' }, T0 - 5)
    await deliver({ tz: '' }, T0 + 10)
    await deliver({ tz: '' }, T0 + 10)
    expect(s.seen.zones).toEqual([
      ['bob', { tz: 'Europe/Paris', ts: T0 }],
      ['bob', { tz: null, ts: T0 + 10 }],
    ])
    expect(await s.db.getKV('peer_tz')).toEqual({ bob: { tz: null, ts: T0 + 10 } })
  })
})
