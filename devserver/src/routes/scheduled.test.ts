import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { client, control, makeGroup, socketFor, startServer, type SocketProbe } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

let server: RunningServer
const stops: (() => void)[] = []

beforeEach(async () => {
  server = await startServer()
})
afterEach(async () => {
  for (const s of stops.splice(0)) s()
  await server.close()
})

async function account(email: string, devices: number) {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices })
  return { id: out.user.id, grants: out.devices }
}

async function open(grant: TokenGrant): Promise<SocketProbe & { api: ReturnType<typeof client>['api']; device: string }> {
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  const probe = socketFor(server, c.api)
  probe.socket.start()
  stops.push(() => {
    probe.socket.stop()
    c.api.stop()
  })
  await probe.waitState('open')
  return { ...probe, api: c.api, device: grant.device_id }
}

async function call(p: { api: { request(m: string, path: string, body?: unknown): Promise<unknown> } }, method: string, path: string, body?: unknown) {
  try {
    return { ok: true as const, body: (await p.api.request(method as 'GET', path, body)) as Record<string, unknown> }
  } catch (err) {
    const e = err as { status: number; code: string }
    return { ok: false as const, status: e.status, code: e.code }
  }
}

const now = async () => (await control<{ now: number }>(server, 'POST', '/__test/clock', { advance_ms: 0 })).now
const advance = (ms: number) => control(server, 'POST', '/__test/clock', { advance_ms: ms })
const settle = () => new Promise((r) => setTimeout(r, 60))
const delivers = (p: SocketProbe) => p.frames.filter((f) => f.t === 'deliver').map((f) => f.d as Record<string, unknown>)
const events = (p: SocketProbe, kind: string) =>
  p.frames.filter((f) => f.t === 'event' && (f.d as { kind?: string }).kind === kind).map((f) => f.d as Record<string, unknown>)

async function world() {
  const a = await account('ann@quvo.test', 2)
  const b = await account('bob@quvo.test', 1)
  const c = await account('cyd@quvo.test', 1)
  const [a1, a2, b1, c1] = await Promise.all([open(a.grants[0]!), open(a.grants[1]!), open(b.grants[0]!), open(c.grants[0]!)])
  return { a, b, c, a1: a1!, a2: a2!, b1: b1!, c1: c1! }
}

describe('/v1/scheduled', () => {
  it('refuses what it cannot send', async () => {
    const w = await world()
    const t = await now()
    const ok = { msg_id: 'M1', conv: 'u:' + w.b.id, ciphertext: '{"iv":"x","body":"y"}', to: [w.b1.device], send_at: t + 60_000 }
    const cases: [string, Record<string, unknown>, number, string][] = [
      ['no msg_id', { ...ok, msg_id: '' }, 400, 'bad_request'],
      ['a msg_id of 65', { ...ok, msg_id: 'x'.repeat(65) }, 400, 'bad_request'],
      ['a group I am not in', { ...ok, conv: 'g:nope' }, 403, 'forbidden'],
      ['no ciphertext', { ...ok, ciphertext: '' }, 400, 'bad_request'],
      ['nobody to send to', { ...ok, to: [] }, 400, 'no_devices'],
      ['a device of someone outside the chat', { ...ok, to: [w.c1.device] }, 400, 'unknown_device'],
      ['my own sending device', { ...ok, to: [w.a1.device] }, 400, 'unknown_device'],
      ['a time in seconds text', { ...ok, send_at: String(t) }, 400, 'bad_send_at'],
      ['more than 365 days ahead', { ...ok, send_at: t + 366 * 86_400_000 }, 400, 'bad_send_at'],
    ]
    for (const [name, body, status, code] of cases) {
      expect([name, await call(w.a1, 'POST', '/v1/scheduled', body)]).toEqual([name, { ok: false, status, code }])
    }
    const big = await call(w.a1, 'POST', '/v1/scheduled', { ...ok, ciphertext: 'x'.repeat(1024 * 1024 + 1) })
    expect(big).toMatchObject({ ok: false, status: 413 })
    expect((await call(w.a1, 'POST', '/v1/scheduled', { ...ok, send_at: t + 365 * 86_400_000 - 1_000 })).ok).toBe(true)
    expect(await call(w.a1, 'POST', '/v1/scheduled', { ...ok, send_at: t + 1_000 })).toMatchObject({ status: 409, code: 'duplicate' })
  })

  it('sends at the send time, not before, to the listed devices only, and tells my devices', async () => {
    const w = await world()
    const t = await now()
    const made = await call(w.a1, 'POST', '/v1/scheduled', {
      msg_id: 'M1',
      conv: 'u:' + w.b.id,
      ciphertext: 'sealed',
      to: [w.b1.device],
      send_at: t + 60_000,
    })
    const id = made.ok ? (made.body.id as string) : ''
    await advance(59_000)
    await settle()
    expect(delivers(w.b1)).toEqual([])
    expect((await call(w.a1, 'GET', '/v1/scheduled')).body).toEqual({
      scheduled: [{ id, msg_id: 'M1', conv: 'u:' + w.b.id, send_at: t + 60_000, status: 'pending', reason: '' }],
    })
    await advance(1_000)
    const d = (await w.b1.waitFrame((f) => f.t === 'deliver')).d as Record<string, unknown>
    expect(d).toMatchObject({ msg_id: 'M1', conv: 'u:' + w.a.id, from_user: w.a.id, from_device: w.a1.device, alg: 'sched.v1', ciphertext: 'sealed' })
    const sent = (await w.a2.waitFrame((f) => f.t === 'event' && (f.d as { kind?: string }).kind === 'scheduled_sent')).d
    expect(sent).toMatchObject({ kind: 'scheduled_sent', id, ts: expect.any(Number) })
    await w.a1.waitFrame((f) => f.t === 'event' && (f.d as { kind?: string }).kind === 'scheduled_sent')
    // my other device was not listed, so it gets nothing
    expect(delivers(w.a2)).toEqual([])
    expect((await call(w.a1, 'GET', '/v1/scheduled')).body).toEqual({ scheduled: [] })
    expect(await call(w.a1, 'DELETE', '/v1/scheduled/' + id)).toMatchObject({ status: 404, code: 'not_found' })
    await advance(60_000)
    await settle()
    expect(delivers(w.b1)).toHaveLength(1)
  })

  it('keeps an item with no current device failed with no_targets', async () => {
    const w = await world()
    const t = await now()
    const group = await makeGroup(server, w.a.grants[0]!, [w.a.id, w.b.id])
    const made = await call(w.a1, 'POST', '/v1/scheduled', { msg_id: 'G1', conv: 'g:' + group, ciphertext: 's', to: [w.b1.device], send_at: t + 5_000 })
    const id = made.ok ? (made.body.id as string) : ''
    // bob signs his only device out
    expect((await call(w.b1, 'DELETE', '/v1/devices/' + w.b1.device)).ok).toBe(true)
    await advance(5_000)
    const failed = (await w.a1.waitFrame((f) => f.t === 'event' && (f.d as { kind?: string }).kind === 'scheduled_failed')).d
    expect(failed).toEqual({ kind: 'scheduled_failed', id, reason: 'no_targets' })
    expect((await call(w.a1, 'GET', '/v1/scheduled')).body).toMatchObject({ scheduled: [{ id, status: 'failed', reason: 'no_targets' }] })
    expect(await call(w.a1, 'PATCH', '/v1/scheduled/' + id, { send_at: t })).toMatchObject({ status: 409 })
    expect((await call(w.a1, 'DELETE', '/v1/scheduled/' + id)).ok).toBe(true)
    expect((await call(w.a1, 'GET', '/v1/scheduled')).body).toEqual({ scheduled: [] })
  })

  it('sends a past time and a send-now at once; the test route fails an item with a reason', async () => {
    const w = await world()
    const t = await now()
    const base = { conv: 'u:' + w.b.id, ciphertext: 's', to: [w.b1.device, w.a2.device] }
    await call(w.a1, 'POST', '/v1/scheduled', { ...base, msg_id: 'PAST', send_at: t - 1 })
    await w.b1.waitFrame((f) => f.t === 'deliver' && (f.d as { msg_id?: string }).msg_id === 'PAST')
    // my other device sees the conversation as mine with bob
    expect(delivers(w.a2).find((d) => d.msg_id === 'PAST')).toMatchObject({ conv: 'u:' + w.b.id })
    const later = await call(w.a1, 'POST', '/v1/scheduled', { ...base, msg_id: 'LATER', send_at: t + 86_400_000 })
    const laterId = later.ok ? (later.body.id as string) : ''
    expect((await call(w.a1, 'PATCH', '/v1/scheduled/' + laterId, { send_at: await now() })).ok).toBe(true)
    await w.b1.waitFrame((f) => f.t === 'deliver' && (f.d as { msg_id?: string }).msg_id === 'LATER')
    const third = await call(w.a1, 'POST', '/v1/scheduled', { ...base, msg_id: 'MUTED', send_at: t + 86_400_000 })
    const thirdId = third.ok ? (third.body.id as string) : ''
    // nobody else sees or touches my items
    expect((await call(w.b1, 'GET', '/v1/scheduled')).body).toEqual({ scheduled: [] })
    expect(await call(w.b1, 'DELETE', '/v1/scheduled/' + thirdId)).toMatchObject({ status: 404 })
    await control(server, 'POST', `/__test/scheduled/${thirdId}/fail`, { reason: 'muted' })
    await w.a1.waitFrame((f) => f.t === 'event' && (f.d as { kind?: string }).kind === 'scheduled_failed')
    expect(events(w.a1, 'scheduled_failed')).toEqual([{ kind: 'scheduled_failed', id: thirdId, reason: 'muted' }])
    expect(events(w.a1, 'scheduled_sent')).toHaveLength(2)
  })
})
