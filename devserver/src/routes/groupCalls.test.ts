import { afterEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { client, control, makeGroup, setGroupMembers, socketFor, startServer } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

const media = { url: 'wss://media.example.test', apiKey: 'APIkey1', apiSecret: 'a-secret-of-the-media-server-0123456789' }
const callA = 'call-a_0123456789abcdef'
const callB = 'call-b_0123456789abcdef'

let server: RunningServer | undefined
const stops: (() => void)[] = []

afterEach(async () => {
  for (const stop of stops.splice(0)) stop()
  await server?.close()
  server = undefined
})

type Answer = { status: number; body: Record<string, unknown> }

async function world(users: string[], config: Record<string, unknown> = {}) {
  server = await startServer({ media })
  const s = server
  if (Object.keys(config).length) await control(s, 'PUT', '/__test/config', config)
  const grants: Record<string, TokenGrant> = {}
  for (const name of users) {
    const out = await control<{ devices: TokenGrant[] }>(s, 'POST', '/__test/accounts', { email: name + '@quvo.test', devices: 2 })
    grants[name] = out.devices[0]!
    grants[name + '2'] = out.devices[1]!
  }
  const ids = users.map((u) => grants[u]!.user.id)
  const groupId = await makeGroup(s, grants[users[0]!]!, ids)
  const conv = 'g:' + groupId
  const call = async (who: string, method: string, path: string, body?: unknown): Promise<Answer> => {
    const res = await fetch(s.url + path, {
      method,
      headers: { authorization: 'Bearer ' + grants[who]!.access_token, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    return { status: res.status, body: text ? (JSON.parse(text) as Record<string, unknown>) : {} }
  }
  const token = (who: string, callId = callA, kind = 'video') => call(who, 'POST', '/v1/calls/token', { conv, call_id: callId, media: kind })
  const beat = (who: string, callId = callA) => call(who, 'POST', '/v1/calls/heartbeat', { conv, call_id: callId })
  const leave = (who: string, callId = callA) => call(who, 'POST', '/v1/calls/leave', { conv, call_id: callId })
  const running = async (who: string) => (await call(who, 'GET', `/v1/groups/${groupId}/call`)).body.call as Record<string, unknown> | null
  const code = (a: Answer) => (a.body.error as { code?: string } | undefined)?.code
  const clock = (ms: number) => control(s, 'POST', '/__test/clock', { advance_ms: ms })
  return { s, grants, ids, groupId, conv, call, token, beat, leave, running, code, clock }
}

describe('the group-call registry', () => {
  it('starts a call with the first token, admits the same call and refuses another', async () => {
    const w = await world(['ann', 'ben', 'cal'])
    expect(await w.running('ben')).toBeNull()
    const a = await w.token('ann')
    expect(a.status).toBe(200)
    expect(a.body).toMatchObject({
      heartbeat_seconds: 30,
      max_participants: 8,
      call: { call_id: callA, media: 'video', started_by: w.ids[0], participants: [w.ids[0]] },
    })
    const b = await w.token('ben', callA, 'audio')
    expect((b.body.call as { participants: string[]; media: string }).participants).toEqual([w.ids[0], w.ids[1]])
    expect((b.body.call as { media: string }).media).toBe('video')
    const other = await w.token('cal', callB)
    expect([other.status, w.code(other)]).toEqual([409, 'call_in_progress'])
    expect(other.body.token).toBeUndefined()
    expect(await w.running('cal')).toMatchObject({ call_id: callA, started_by: w.ids[0] })
  })

  it('is full at the participant limit, counting devices, and admits one already in', async () => {
    const w = await world(['ann', 'ben', 'cal'], { maxCallParticipants: 2 })
    await w.token('ann')
    await w.token('ann2')
    const full = await w.token('ben')
    expect([full.status, w.code(full)]).toEqual([409, 'call_full'])
    expect((await w.token('ann')).status).toBe(200)
  })

  it('drops a participant after two missed heartbeats and ends the call when empty', async () => {
    const w = await world(['ann', 'ben'], { callHeartbeatSeconds: 10 })
    await w.token('ann')
    await w.token('ben')
    await w.clock(15_000)
    expect((await w.beat('ann')).body.call).toMatchObject({ participants: [w.ids[0], w.ids[1]] })
    await w.clock(6_000)
    // ben last seen 21 s ago: two beats missed
    expect((await w.beat('ann')).body.call).toMatchObject({ participants: [w.ids[0]] })
    await w.clock(21_000)
    expect((await w.beat('ann')).body.call).toBeNull()
    expect(await w.running('ben')).toBeNull()
    // the group is free for a new call
    expect((await w.token('ben', callB)).status).toBe(200)
  })

  it('ends with the last leave; a leave of another call changes nothing', async () => {
    const w = await world(['ann', 'ben'])
    await w.token('ann')
    await w.token('ben')
    expect((await w.leave('ann', callB)).status).toBe(200)
    await w.leave('ann')
    expect(await w.running('ben')).toMatchObject({ participants: [w.ids[1]] })
    await w.leave('ben')
    expect(await w.running('ann')).toBeNull()
  })

  it('tells members of changes, and forgets a participant removed from the group', async () => {
    const w = await world(['ann', 'ben', 'cal'])
    const c = client(w.s)
    c.api.setTokens(c.api.fromResponse(w.grants.cal!))
    const probe = socketFor(w.s, c.api)
    probe.socket.start()
    stops.push(() => probe.socket.stop())
    await probe.waitState('open')
    const updated = (f: { t: string; d?: unknown }) =>
      f.t === 'event' && (f.d as { kind?: string; group_id?: string }).kind === 'group_updated' &&
      (f.d as { group_id?: string }).group_id === w.groupId
    await w.token('ann')
    await probe.waitFrame(updated)
    await w.token('ben')
    await probe.waitFrame(updated)
    await setGroupMembers(w.s, w.grants.ann!, w.groupId, [w.ids[0]!, w.ids[2]!])
    expect(await w.running('ann')).toMatchObject({ participants: [w.ids[0]] })
    const gone = await w.beat('ben')
    expect(gone.status).toBe(403)
  })

  it('answers only members, checks its input, and 501 while calls are off', async () => {
    const w = await world(['ann', 'ben'])
    const out = await control<{ devices: TokenGrant[] }>(w.s, 'POST', '/__test/accounts', { email: 'eve@quvo.test', devices: 1 })
    w.grants.eve = out.devices[0]!
    const cases: [string, Promise<Answer>, number, string][] = [
      ['an outsider asks for the call', w.call('eve', 'GET', `/v1/groups/${w.groupId}/call`), 403, 'forbidden'],
      ['an outsider beats', w.beat('eve'), 403, 'forbidden'],
      ['a bad call id', w.call('ann', 'POST', '/v1/calls/heartbeat', { conv: w.conv, call_id: '../x' }), 400, 'bad_request'],
      ['no conversation', w.call('ann', 'POST', '/v1/calls/leave', { call_id: callA }), 400, 'bad_request'],
    ]
    for (const [name, answer, status, code] of cases) {
      const a = await answer
      expect([name, a.status, w.code(a)]).toEqual([name, status, code])
    }
    // a direct conversation has no registry entry
    expect((await w.call('ann', 'POST', '/v1/calls/heartbeat', { conv: 'u:' + w.ids[1], call_id: callA })).body).toEqual({ call: null })
    await control(w.s, 'PUT', '/__test/config', { calls: false })
    for (const a of [await w.token('ann'), await w.beat('ann'), await w.call('ann', 'GET', `/v1/groups/${w.groupId}/call`)]) {
      expect([a.status, w.code(a)]).toEqual([501, 'calls_unavailable'])
    }
    await control(w.s, 'PUT', '/__test/config', { calls: true })
    expect(await w.running('ann')).toBeNull()
  })
})
