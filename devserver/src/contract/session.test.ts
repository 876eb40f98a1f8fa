import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { WebSocket } from 'ws'

import { ApiError } from '../../../web/src/net/apiError'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { SocketFrame } from '../../../web/src/net/realtimeSocket'
import { SocketError } from '../../../web/src/net/socketError'
import type { RunningServer } from '../server.ts'
import { client, control, makeGroup, rawSocket, signUp, socketFor, startServer, type Client, type SocketProbe } from './harness.ts'

let server: RunningServer
const sockets: SocketProbe[] = []
const clients: Client[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const s of sockets.splice(0)) s.socket.stop()
  for (const c of clients.splice(0)) c.api.stop()
  await server.close()
})

function track<T extends Client>(c: T): T {
  clients.push(c)
  return c
}

function open(api: Client['api']): SocketProbe {
  const probe = socketFor(server, api)
  sockets.push(probe)
  probe.socket.start()
  return probe
}

const keys = (n: string) => ({
  identity_curve25519: 'curve-' + n,
  identity_ed25519: 'ed-' + n,
  signature: 'sig-' + n,
  one_time_keys: [
    { key_id: n + '1', public_key: 'otk1', signature: 's1' },
    { key_id: n + '2', public_key: 'otk2', signature: 's2' },
  ],
  fallback_key: { key_id: n + 'f', public_key: 'fb', signature: 'sf' },
})

/** A signed-in device that published keys and has an open socket. */
async function member(email: string) {
  const c = track(await signUp(server, email))
  await c.api.putKeys(keys(email))
  const probe = open(c.api)
  await probe.waitState('open')
  await probe.socket.request('ping', {})
  return { ...c, probe, userId: c.grant.user.id, deviceId: c.grant.device_id }
}

/** A second device of an account signed in with a password. */
async function secondDevice(email: string): Promise<Client & { grant: TokenGrant }> {
  const c = track(client(server))
  const grant = await c.api.login(email, 'pass word 1', 'Second')
  return { ...c, grant }
}

function olm(msgId: string, conv: string, deviceIds: string[], extra: Record<string, unknown> = {}) {
  return {
    msg_id: msgId,
    conv,
    to: deviceIds.map((id) => ({ device_id: id, ciphertext: `ct:${msgId}:${id}`, alg: 'olm.v1' })),
    ...extra,
  }
}

describe('renewal', () => {
  it('renews once for many callers whose calls failed with 401', async () => {
    const c = track(await signUp(server, 'renew@quvo.test'))
    // the server's clock passes the access lifetime; the client still thinks its token is fresh
    await control(server, 'POST', '/__test/clock', { advance_ms: 901_000 })
    const results = await Promise.all(Array.from({ length: 12 }, () => c.api.devices()))
    expect(results.every((r) => r.devices.length === 1)).toBe(true)
    expect(c.renewals()).toBe(1)
    expect(c.api.accessToken).not.toBe(c.grant.access_token)
  })

  it('keeps the old refresh token for a grace period, then loses the session as expired', async () => {
    const c = track(await signUp(server, 'grace@quvo.test'))
    const twin = track(client(server))
    twin.api.setTokens(twin.api.fromResponse(c.grant))
    await expect(c.api.refresh()).resolves.toBe(true)
    // the other tab still holds the rotated refresh token
    await expect(twin.api.refresh()).resolves.toBe(true)
    const stale = track(client(server))
    stale.api.setTokens(stale.api.fromResponse(c.grant))
    await control(server, 'POST', '/__test/clock', { advance_ms: 31_000 })
    await expect(stale.api.refresh()).resolves.toBe(false)
    expect(stale.lost).toEqual(['expired'])
    expect(stale.api.getTokens()).toBeNull()
  })

  it('a renewal refused for a revoked device loses the session as revoked', async () => {
    const c = track(await signUp(server, 'rev@quvo.test'))
    await c.api.setTwoStepPassword({ new_password: 'pass word 1' })
    const other = await secondDevice('rev@quvo.test')
    await other.api.revokeDevice(c.grant.device_id)
    await expect(c.api.refresh()).resolves.toBe(false)
    expect(c.lost).toEqual(['revoked'])
  })
})

describe('socket session', () => {
  it('closes a revoked device socket after telling it, and tells the other devices', async () => {
    const a = await member('owner@quvo.test')
    await a.api.setTwoStepPassword({ new_password: 'pass word 1' })
    const b = await secondDevice('owner@quvo.test')
    await b.api.putKeys(keys('b'))
    const bProbe = open(b.api)
    await bProbe.waitState('open')
    await a.api.revokeDevice(b.grant.device_id)
    const told = await bProbe.waitFrame((f) => f.t === 'event')
    expect(told.d).toEqual({ kind: 'device_revoked', device_id: b.grant.device_id })
    await bProbe.waitState('closed')
    const onA = await a.probe.waitFrame((f) => f.t === 'event' && f.d.kind === 'device_revoked')
    expect(onA.d.device_id).toBe(b.grant.device_id)
    await a.probe.waitFrame((f) => f.t === 'event' && f.d.kind === 'devices_changed')
    // reconnection attempts are refused: the device stays off
    await expect(b.api.devices()).rejects.toMatchObject({ code: 'device_revoked' })
    expect(b.lost).toContain('revoked')
  })

  it('drops the connection at once when the token is refused', async () => {
    const c = track(await signUp(server, 'refused@quvo.test'))
    const probe = socketFor(server, c.api, { getToken: () => 'not-a-token', onUnauthorized: () => undefined })
    sockets.push(probe)
    probe.socket.start()
    const refused = await probe.waitFrame((f) => f.t === 'error')
    expect(refused.d).toMatchObject({ code: 'unauthorized' })
    expect(probe.socket.connected).toBe(false)
    await expect(probe.socket.request('send', {})).rejects.toMatchObject({ code: 'offline' })
  })

  it('hands the device to a new connection and the old one stops as replaced', async () => {
    const a = await member('tabs@quvo.test')
    const second = open(a.api)
    await second.waitState('open')
    await a.probe.waitState('replaced')
    await expect(second.socket.request('ping', {})).resolves.toEqual({})
  })

  it('closes the socket on a bad frame with a close code', async () => {
    const a = await member('bad@quvo.test')
    const cases: [string, number][] = [
      ['not json', 1007],
      ['{"t":"send","d":{"msg_id":5}}', 1008],
    ]
    for (const [text, want] of cases) {
      const ws = new WebSocket(server.url.replace('http', 'ws') + '/v1/ws')
      const closed = new Promise<number>((resolve) => ws.on('close', (code) => resolve(code)))
      await new Promise((r) => ws.on('open', r))
      ws.send(text)
      expect(await closed).toBe(want)
    }
    const ws = new WebSocket(server.url.replace('http', 'ws') + '/v1/ws')
    const closed = new Promise<number>((resolve) => ws.on('close', (code) => resolve(code)))
    await new Promise((r) => ws.on('open', r))
    ws.send(JSON.stringify({ t: 'auth', d: { token: a.api.accessToken } }))
    ws.send(JSON.stringify({ t: 'send', rid: 'r1', d: { msg_id: 'm', conv: 'u:x', to: 'everyone' } }))
    expect(await closed).toBe(1007)
  })

  it('takes no frame from a replaced socket: a late auth neither takes the device nor closes the new one', async () => {
    const a = await member('late@quvo.test')
    const auth = JSON.stringify({ t: 'auth', d: { token: a.api.accessToken } })
    const old = await rawSocket(server)
    try {
      old.send(auth)
      await a.probe.waitState('replaced')
      const fresh = open(a.api)
      await fresh.waitState('open')
      await fresh.socket.request('ping', {})
      // the server closed the old socket, but its page had already written another auth
      old.send(auth)
      await new Promise((r) => setTimeout(r, 100))
      await expect(fresh.socket.request('ping', {})).resolves.toEqual({})
      await control(server, 'POST', '/__test/events', { device_id: a.deviceId, event: { kind: 'contact_added' } })
      await fresh.waitFrame((f) => f.t === 'event' && f.d.kind === 'contact_added')
      expect(fresh.states).not.toContain('replaced')
    } finally {
      old.end()
    }
  })

  it('takes the upgrade from the shell’s and the browser build’s origins, and refuses a foreign one', async () => {
    await server.close()
    server = await startServer({ origins: ['quvo-app://localhost'] })
    for (const [origin, want] of [
      ['quvo-app://localhost', 'opened'],
      ['http://127.0.0.1:8788', 'opened'],
      ['http://localhost:8788', 'opened'],
      ['https://evil.test', /403/],
      ['quvo-app://evil', /403/],
    ] as const) {
      const ws = new WebSocket(server.url.replace('http', 'ws') + '/v1/ws', { origin })
      const outcome = await new Promise<string>((resolve) => {
        ws.on('error', (e) => resolve(e.message))
        ws.on('open', () => resolve('opened'))
      })
      ws.close()
      expect(outcome, origin).toMatch(want)
    }
  })
})

describe('relay between two users', () => {
  it('delivers per device with the recipient view of the conversation, then delivered after ack', async () => {
    const alice = await member('alice@quvo.test')
    await alice.api.setTwoStepPassword({ new_password: 'pass word 1' })
    const alice2 = await secondDevice('alice@quvo.test')
    await alice2.api.putKeys(keys('alice2'))
    const alice2Probe = open(alice2.api)
    await alice2Probe.waitState('open')
    const bob = await member('bob@quvo.test')

    await expect(alice.api.userDevices(bob.userId)).resolves.toEqual([bob.deviceId])
    const sent = await alice.probe.socket.request(
      'send',
      olm('m1', 'u:' + bob.userId, [bob.deviceId, alice2.grant.device_id]),
    )
    expect(sent).toEqual({ msg_id: 'm1' })
    const atBob = await bob.probe.waitFrame((f) => f.t === 'deliver')
    expect(atBob.d).toEqual({
      qid: expect.any(String),
      msg_id: 'm1',
      conv: 'u:' + alice.userId,
      from_user: alice.userId,
      from_device: alice.deviceId,
      alg: 'olm.v1',
      ciphertext: `ct:m1:${bob.deviceId}`,
      ts: expect.any(Number),
    })
    const atAlice2 = await alice2Probe.waitFrame((f) => f.t === 'deliver')
    expect(atAlice2.d).toMatchObject({ conv: 'u:' + bob.userId, ciphertext: `ct:m1:${alice2.grant.device_id}` })

    expect(bob.probe.socket.send('ack', { ids: [atBob.d.qid] })).toBe(true)
    const notice = await alice.probe.waitFrame((f) => f.t === 'delivered')
    expect(notice.d).toEqual({ msg_id: 'm1', user_id: bob.userId })
    await alice2Probe.waitFrame((f) => f.t === 'delivered')
    // a second ack of the same message by the same user sends nothing more
    alice2Probe.socket.send('ack', { ids: [atAlice2.d.qid] })
    await bob.probe.socket.request('ping', {})
    expect(alice.probe.frames.filter((f) => f.t === 'delivered')).toHaveLength(1)
  })

  it('redelivers unacknowledged deliveries in order after reconnection; ephemeral ones only live', async () => {
    const alice = await member('a2@quvo.test')
    const bob = await member('b2@quvo.test')
    bob.probe.socket.stop()
    const conv = 'u:' + bob.userId
    for (const id of ['m1', 'm2', 'm3']) await alice.probe.socket.request('send', olm(id, conv, [bob.deviceId]))
    await alice.probe.socket.request('send', olm('typing', conv, [bob.deviceId], { ephemeral: true }))

    bob.probe.socket.start()
    const got: SocketFrame[] = []
    for (let i = 0; i < 3; i++) got.push(await bob.probe.waitFrame((f) => f.t === 'deliver'))
    expect(got.map((f) => f.d.msg_id)).toEqual(['m1', 'm2', 'm3'])
    bob.probe.socket.send('ack', { ids: [got[0]!.d.qid, got[1]!.d.qid] })
    await bob.probe.socket.request('ping', {})

    // an unacknowledged delivery comes back on the next connection, an ephemeral one never
    await control(server, 'POST', '/__test/close', { device_id: bob.deviceId })
    await bob.probe.waitState('closed')
    const again = await bob.probe.waitFrame((f) => f.t === 'deliver', 5_000)
    expect(again.d).toMatchObject({ msg_id: 'm3', qid: got[2]!.d.qid })

    await alice.probe.socket.request('send', olm('live', conv, [bob.deviceId], { ephemeral: true }))
    const live = await bob.probe.waitFrame((f) => f.t === 'deliver')
    expect(live.d).toMatchObject({ msg_id: 'live', ephemeral: true })
    expect(bob.probe.frames.some((f) => f.d.msg_id === 'typing')).toBe(false)
  })

  it('refuses sends to unknown devices, to nobody, and to a conversation kind it does not know', async () => {
    const alice = await member('a3@quvo.test')
    const bob = await member('b3@quvo.test')
    const eve = await member('e3@quvo.test')
    const cases: [string, Record<string, unknown>, string][] = [
      ['a device of a third user', olm('x1', 'u:' + bob.userId, [eve.deviceId]), 'unknown_device'],
      ['a made-up device', olm('x2', 'u:' + bob.userId, ['nope']), 'unknown_device'],
      ['the sending device', olm('x3', 'u:' + alice.userId, [alice.deviceId]), 'unknown_device'],
      ['nobody', olm('x4', 'u:' + bob.userId, []), 'no_devices'],
      ['an unknown kind', olm('x5', 'g:whatever', [bob.deviceId]), 'forbidden'],
    ]
    for (const [name, d, code] of cases) {
      const err = await alice.probe.socket.request('send', d).catch((e: unknown) => e)
      expect(err, name).toBeInstanceOf(SocketError)
      expect((err as SocketError).code, name).toBe(code)
    }
    await bob.probe.socket.request('ping', {})
    expect(bob.probe.frames.filter((f) => f.t === 'deliver')).toHaveLength(0)
  })
})

describe('delivered notices', () => {
  it('keeps them for a sender device that is offline and hands each over once when it returns', async () => {
    const alice = await member('dn-a@quvo.test')
    const bob = await member('dn-b@quvo.test')
    await alice.probe.socket.request('send', olm('m1', 'u:' + bob.userId, [bob.deviceId]))
    const got = await bob.probe.waitFrame((f) => f.t === 'deliver')
    alice.probe.socket.stop()
    bob.probe.socket.send('ack', { ids: [got.d.qid] })
    await bob.probe.socket.request('ping', {})
    alice.probe.socket.start()
    const notice = await alice.probe.waitFrame((f) => f.t === 'delivered')
    expect(notice.d).toEqual({ msg_id: 'm1', user_id: bob.userId })
    await alice.probe.socket.request('ping', {})
    await control(server, 'POST', '/__test/close', { device_id: alice.deviceId })
    await alice.probe.waitState('closed')
    await alice.probe.waitState('open', 5_000)
    await alice.probe.socket.request('ping', {})
    expect(alice.probe.frames.filter((f) => f.t === 'delivered')).toHaveLength(1)
  })
})

describe('sizes, caps and windows', () => {
  const delivered = (p: SocketProbe) => p.frames.filter((f) => f.t === 'deliver').map((f) => f.d.msg_id as string)
  const setConfig = (config: Record<string, number>) => control(server, 'PUT', '/__test/config', config)
  const to = (deviceId: string, ciphertext: string) => ({ device_id: deviceId, ciphertext, alg: 'olm.v1' })

  it('answers an oversize send with an error reply and keeps the socket open', async () => {
    const alice = await member('big-a@quvo.test')
    const bob = await member('big-b@quvo.test')
    const big = await makeGroup(server, alice.grant, [alice.userId, bob.userId])
    const over = 'x'.repeat(256 * 1024 + 1)
    const near = 'x'.repeat(250 * 1024)
    const conv = 'u:' + bob.userId
    const cases: [string, Record<string, unknown>][] = [
      ['an Olm ciphertext over 256 KiB', { msg_id: 'o1', conv, to: [to(bob.deviceId, over)] }],
      [
        'a Megolm ciphertext over 256 KiB',
        { msg_id: 'o2', conv: 'g:' + big, ciphertext: over, alg: 'megolm.v1', to: [{ device_id: bob.deviceId }] },
      ],
      ['a send frame over 1 MiB', { msg_id: 'o3', conv, to: [1, 2, 3, 4, 5].map(() => to(bob.deviceId, near)) }],
    ]
    for (const [name, d] of cases) {
      const err = await alice.probe.socket.request('send', d).catch((e: unknown) => e)
      expect(err, name).toBeInstanceOf(SocketError)
      expect(err, name).toMatchObject({ code: 'message_too_large', message: 'the message is too large to send' })
    }
    const reply = alice.probe.frames.find((f) => f.t === 'error')!
    expect(reply).toEqual({
      t: 'error',
      rid: expect.any(String),
      d: { code: 'message_too_large', message: 'the message is too large to send', rid: reply.rid },
    })
    expect(alice.probe.states.filter((s) => s !== 'open')).toEqual(['connecting'])
    await alice.probe.socket.request('send', olm('ok', conv, [bob.deviceId]))
    await bob.probe.waitFrame((f) => f.t === 'deliver')
    expect(delivered(bob.probe)).toEqual(['ok'])
  })

  it('keeps at most the cap of deliveries per device, by count and by size, dropping the oldest', async () => {
    const alice = await member('cap-a@quvo.test')
    const bob = await member('cap-b@quvo.test')
    const conv = 'u:' + bob.userId
    const pad = 'c'.repeat(10_000)
    const cases: [Record<string, number>, string[]][] = [
      [{ queueMaxCount: 4 }, ['m3', 'm4', 'm5', 'm6']],
      // each stored delivery is a little over 10,000 characters
      [{ queueMaxCount: 100, queueMaxBytes: 35_000 }, ['m4', 'm5', 'm6']],
    ]
    for (const [config, want] of cases) {
      await setConfig(config)
      bob.probe.socket.stop()
      bob.probe.frames.length = 0
      for (const id of ['m1', 'm2', 'm3', 'm4', 'm5', 'm6']) {
        await alice.probe.socket.request('send', { msg_id: id, conv, to: [to(bob.deviceId, pad + id)] })
      }
      bob.probe.socket.start()
      await bob.probe.waitState('open')
      await bob.probe.socket.request('ping', {})
      expect(delivered(bob.probe), JSON.stringify(config)).toEqual(want)
      const ids = bob.probe.frames.filter((f) => f.t === 'deliver').map((f) => f.d.qid)
      bob.probe.socket.send('ack', { ids })
      await bob.probe.socket.request('ping', {})
    }
  })

  it('writes a window of unacknowledged deliveries at a time, live and after a reconnection', async () => {
    await setConfig({ windowCount: 3 })
    const alice = await member('win-a@quvo.test')
    const bob = await member('win-b@quvo.test')
    const conv = 'u:' + bob.userId
    for (let i = 1; i <= 7; i++) await alice.probe.socket.request('send', olm('m' + i, conv, [bob.deviceId]))
    await bob.probe.socket.request('ping', {})
    expect(delivered(bob.probe)).toEqual(['m1', 'm2', 'm3'])
    const qids = () => bob.probe.frames.filter((f) => f.t === 'deliver').map((f) => f.d.qid)
    bob.probe.socket.send('ack', { ids: qids().slice(0, 2) })
    await bob.probe.socket.request('ping', {})
    expect(delivered(bob.probe)).toEqual(['m1', 'm2', 'm3', 'm4', 'm5'])

    // a new connection starts again from the oldest unacknowledged, one window of it
    bob.probe.frames.length = 0
    await control(server, 'POST', '/__test/close', { device_id: bob.deviceId })
    await bob.probe.waitState('closed')
    await bob.probe.waitState('open', 5_000)
    await bob.probe.socket.request('ping', {})
    expect(delivered(bob.probe)).toEqual(['m3', 'm4', 'm5'])

    // a window of bytes smaller than one delivery still lets one through at a time
    await setConfig({ windowBytes: 1 })
    bob.probe.socket.send('ack', { ids: qids() })
    await bob.probe.socket.request('ping', {})
    expect(delivered(bob.probe)).toEqual(['m3', 'm4', 'm5', 'm6'])
  })
})

describe('keys', () => {
  it('hands each one-time key out once, then the fallback key', async () => {
    const alice = await member('ka@quvo.test')
    const bob = await member('kb@quvo.test')
    await expect(bob.api.putKeys(keys('kb@quvo.test'))).resolves.toEqual({ one_time_key_count: 2 })
    const claims = []
    for (let i = 0; i < 3; i++) claims.push((await alice.api.claimKeys([bob.userId]))![0]!)
    expect(claims.map((c) => c.one_time_key?.key_id ?? c.fallback_key?.key_id)).toEqual([
      'kb@quvo.test1',
      'kb@quvo.test2',
      'kb@quvo.test' + 'f',
    ])
    expect(claims[0]).toMatchObject({ user_id: bob.userId, device_id: bob.deviceId, identity_ed25519: 'ed-kb@quvo.test' })
    await expect(bob.api.keyCount()).resolves.toBe(0)
    const err = await alice.api.putKeys({ ...keys('ka@quvo.test'), identity_ed25519: 'other' }).catch((e: unknown) => e)
    expect(err).toMatchObject({ status: 409, code: 'identity_mismatch' })
  })
})

describe('bad input and faults', () => {
  async function post(path: string, body: string, headers: Record<string, string> = {}) {
    const res = await fetch(server.url + path, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body })
    return { status: res.status, body: (await res.json()) as { error: { code: string } } }
  }

  it.each([
    ['malformed JSON', '{"email":', 400, 'bad_json'],
    ['an array body', '[1]', 400, 'bad_request'],
    ['a wrong type', '{"email": 5, "locale": "en"}', 400, 'bad_request'],
    ['an oversize body', JSON.stringify({ email: 'x'.repeat(1_100_000) }), 413, 'body_too_large'],
  ])('refuses %s', async (_name, body, status, code) => {
    const res = await post('/v1/auth/email/start', body)
    expect(res.status).toBe(status)
    expect(res.body.error.code).toBe(code)
  })

  it('answers CORS for loopback and listed origins only', async () => {
    await server.close()
    server = await startServer({ origins: ['qapp://localhost'] })
    for (const [origin, allowed] of [
      ['http://127.0.0.1:5173', true],
      ['http://localhost:4173', true],
      ['qapp://localhost', true],
      ['https://evil.test', false],
    ] as const) {
      const res = await fetch(server.url + '/v1/auth/policy', { method: 'OPTIONS', headers: { origin } })
      expect(res.status).toBe(204)
      expect(res.headers.get('access-control-allow-origin')).toBe(allowed ? origin : null)
      if (allowed) expect(res.headers.get('access-control-allow-headers')).toMatch(/Authorization/)
    }
  })

  it('forces REST and socket faults in test mode only', async () => {
    const alice = await member('fa@quvo.test')
    await control(server, 'POST', '/__test/faults', {
      rest: { path: '/v1/devices', status: 503, code: 'internal', count: 1 },
      socket: { t: 'send', action: 'error', code: 'rate_limited', count: 1 },
    })
    await expect(alice.api.devices()).rejects.toMatchObject({ status: 503, code: 'internal' })
    await expect(alice.api.devices()).resolves.toBeDefined()
    await expect(alice.probe.socket.request('send', olm('f', 'u:' + alice.userId, []))).rejects.toMatchObject({
      code: 'rate_limited',
    })
    await control(server, 'POST', '/__test/faults', { socket: { t: 'ping', action: 'drop_reply' } })
    let answered = false
    const dropped = alice.probe.socket.request('ping', {}).then(() => (answered = true))
    await alice.probe.socket.request('ping', {})
    expect(answered).toBe(false)
    alice.probe.socket.stop()
    await expect(dropped).rejects.toMatchObject({ code: 'disconnected' })
    alice.probe.socket.start()
    await alice.probe.waitState('open')
    await control(server, 'POST', '/__test/faults', { socket: { t: 'ping', action: 'close' } })
    const waiting = alice.probe.socket.request('ping', {})
    await expect(waiting).rejects.toMatchObject({ code: 'disconnected' })

    const normal = await startServer({ testMode: false })
    try {
      for (const path of ['/__test/mail?email=a@b.c', '/__test/faults']) {
        const res = await fetch(normal.url + path, { method: path.includes('mail') ? 'GET' : 'POST', body: path.includes('mail') ? undefined : '{}' })
        expect(res.status).toBe(404)
      }
    } finally {
      await normal.close()
    }
  })

  it('answers an unknown token with 401 and a wrong password on a bearer endpoint without 401', async () => {
    const c = track(await signUp(server, 'pw401@quvo.test'))
    await c.api.setTwoStepPassword({ new_password: 'pass word 1' })
    const err = await c.api.setTwoStepPassword({ new_password: 'pass word 2', current_password: 'wrong' }).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ status: 400, code: 'invalid_credentials' })
    expect(c.renewals()).toBe(0)
    const res = await fetch(server.url + '/v1/devices', { headers: { authorization: 'Bearer nope' } })
    expect(res.status).toBe(401)
    expect(((await res.json()) as { error: { code: string } }).error.code).toBe('unauthorized')
  })
})
