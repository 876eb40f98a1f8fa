import { createHmac, randomBytes } from 'node:crypto'

import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { client, control, makeGroup, socketFor, startServer, type SocketProbe } from './harness.ts'

let server: RunningServer
const sockets: SocketProbe[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const s of sockets.splice(0)) s.socket.stop()
  await server.close()
})

async function account(email: string): Promise<TokenGrant> {
  const out = await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices: 1 })
  return out.devices[0]!
}

async function online(grant: TokenGrant): Promise<SocketProbe> {
  const c = client(server)
  c.api.setTokens(c.api.fromResponse(grant))
  const probe = socketFor(server, c.api)
  sockets.push(probe)
  probe.socket.start()
  await probe.waitState('open')
  return probe
}

async function post(grant: TokenGrant, body: unknown): Promise<{ status: number; body: Record<string, unknown> | null }> {
  const res = await fetch(server.url + '/v1/reports', {
    method: 'POST',
    headers: { authorization: 'Bearer ' + grant.access_token, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  })
  const text = await res.text()
  return { status: res.status, body: text ? (JSON.parse(text) as Record<string, unknown>) : null }
}

type Record_ = { msg_id: string; from_user: string; from_device: string; ts: number; plaintext: string; frank: string; frank_sig: string }

/** One franked group message from `from` to `to`, as the recipient keeps it for a report. */
async function franked(from: SocketProbe, fromGrant: TokenGrant, to: SocketProbe, toGrant: TokenGrant, groupId: string, words: string): Promise<Record_> {
  const fk = randomBytes(32).toString('base64')
  const msgId = 'm-' + randomBytes(6).toString('hex')
  const plaintext = JSON.stringify({ v: 1, id: msgId, conv: 'g:' + groupId, type: 'text', body: { text: words }, fk })
  const frank = createHmac('sha256', Buffer.from(fk, 'base64')).update(plaintext).digest('base64')
  await from.socket.request('send', {
    msg_id: msgId,
    conv: 'g:' + groupId,
    alg: 'megolm.v1',
    ciphertext: 'opaque',
    to: [{ device_id: toGrant.device_id }],
    frank,
  })
  const f = await to.waitFrame((x) => x.t === 'deliver' && (x.d as { msg_id?: string }).msg_id === msgId)
  const d = f.d as { ts: number; frank_sig: string }
  return { msg_id: msgId, from_user: fromGrant.user.id, from_device: fromGrant.device_id, ts: d.ts, plaintext, frank, frank_sig: d.frank_sig }
}

async function setup() {
  const ann = await account('ann@quvo.test')
  const bob = await account('bob@quvo.test')
  const cat = await account('cat@quvo.test')
  const groupId = await makeGroup(server, ann, [bob.user.id, cat.user.id])
  const [a, b, c] = [await online(ann), await online(bob), await online(cat)]
  return { ann, bob, cat, groupId, a, b, c }
}

describe('POST /v1/reports', () => {
  it('counts franked records whose signature recomputes and whose tag matches; forged ones are unverified', async () => {
    const { ann, bob, cat, groupId, a, b, c } = await setup()
    const one = await franked(a, ann, b, bob, groupId, 'buy now')
    const two = await franked(a, ann, b, bob, groupId, 'really')
    const fromCat = await franked(c, cat, b, bob, groupId, 'hi')
    const forged = [
      { ...one, plaintext: one.plaintext.replace('buy now', 'nice one') },
      { ...one, from_user: cat.user.id },
      { ...two, ts: two.ts + 1 },
      { ...two, frank_sig: one.frank_sig },
      { ...one, plaintext: 'not json' },
    ]
    const evidence = JSON.stringify([{ msg_id: one.msg_id, conv: 'g:' + groupId, ts: one.ts, type: 'text', text: 'buy now', sender: ann.user.id }])
    expect(await post(bob, { group_id: groupId, reason: 'spam', evidence, franked: [one, two, fromCat, ...forged] })).toEqual({
      status: 200,
      body: { verified: 3 },
    })
    // a user report counts only that user's records
    expect(await post(bob, { user_id: ann.user.id, reason: 'harassment: again', evidence: '', franked: [one, fromCat] })).toEqual({
      status: 200,
      body: { verified: 1 },
    })
    expect(await post(bob, { user_id: ann.user.id, reason: 'other', evidence: '' })).toEqual({ status: 200, body: { verified: 0 } })

    const stored = await control<{ reports: { reporter: string; group_id: string | null; user_id: string | null; verified: number; evidence: string }[] }>(
      server,
      'GET',
      '/__test/reports',
    )
    expect(stored.reports.map((r) => [r.reporter, r.group_id, r.user_id, r.verified])).toEqual([
      [bob.user.id, groupId, null, 3],
      [bob.user.id, null, ann.user.id, 1],
      [bob.user.id, null, ann.user.id, 0],
    ])
    expect(stored.reports[0]!.evidence).toBe(evidence)
  })

  it('refuses malformed, oversize and unknown targets, and answers a story report with nothing', async () => {
    const { ann, bob, groupId } = await setup()
    const record = { msg_id: 'm', from_user: ann.user.id, from_device: ann.device_id, ts: 1, plaintext: '{}', frank: 'x', frank_sig: 'y' }
    const u = ann.user.id
    const cases: [string, unknown, number][] = [
      ['neither target', { reason: 'spam', evidence: '' }, 400],
      ['both targets', { user_id: u, group_id: groupId, reason: 'spam', evidence: '' }, 400],
      ['reason over 500', { user_id: u, reason: 'other: ' + 'x'.repeat(494), evidence: '' }, 400],
      ['unknown reason code', { user_id: u, reason: 'boring', evidence: '' }, 400],
      ['evidence over 19,000', { user_id: u, reason: 'spam', evidence: JSON.stringify(['x'.repeat(19_000)]) }, 400],
      ['evidence not a JSON array', { user_id: u, reason: 'spam', evidence: '{"a":1}' }, 400],
      ['evidence cut mid-text', { user_id: u, reason: 'spam', evidence: '[{"msg_id":"m","text":"ab' }, 400],
      ['21 franked records', { user_id: u, reason: 'spam', evidence: '', franked: Array(21).fill(record) }, 400],
      ['a record without ts', { user_id: u, reason: 'spam', evidence: '', franked: [{ ...record, ts: 'now' }] }, 400],
      ['a record with an oversize tag', { user_id: u, reason: 'spam', evidence: '', franked: [{ ...record, frank: 'x'.repeat(201) }] }, 400],
      ['franked not a list', { user_id: u, reason: 'spam', evidence: '', franked: record }, 400],
      ['unknown user', { user_id: 'u_nobody', reason: 'spam', evidence: '' }, 404],
      ['unknown group', { group_id: 'g_nothing', reason: 'spam', evidence: '' }, 404],
      ['reason of exactly 500', { user_id: u, reason: 'other: ' + 'x'.repeat(493), evidence: '' }, 200],
      ['20 records', { user_id: u, reason: 'spam', evidence: '', franked: Array(20).fill(record) }, 200],
    ]
    for (const [name, body, status] of cases) expect([name, (await post(bob, body)).status]).toEqual([name, status])
    expect(await post(bob, { user_id: u, story_id: 's1', reason: 'spam', evidence: '' })).toEqual({ status: 204, body: null })
    const res = await fetch(server.url + '/v1/reports', { method: 'POST', body: JSON.stringify({ user_id: u, reason: 'spam', evidence: '' }) })
    expect(res.status).toBe(401)
  })
})
