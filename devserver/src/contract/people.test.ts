import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { ApiClient } from '../../../web/src/net/apiClient'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { SocketError } from '../../../web/src/net/socketError'
import type { SocketFrame } from '../../../web/src/net/realtimeSocket'
import type { RunningServer } from '../server.ts'
import { client, control, socketFor, startServer, type SocketProbe } from './harness.ts'

let server: RunningServer
const sockets: SocketProbe[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const s of sockets.splice(0)) s.socket.stop()
  await server.close()
})

interface Person {
  id: string
  api: ApiClient
  grant: TokenGrant
  events: () => Record<string, unknown>[]
  probe: SocketProbe
}

async function person(username: string, display = username): Promise<Person> {
  const out = await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', {
    email: username + '@quvo.test',
    username,
    display_name: display,
    devices: 1,
  })
  const grant = out.devices[0]!
  const { api } = client(server)
  api.setTokens(api.fromResponse(grant))
  const probe = socketFor(server, api)
  sockets.push(probe)
  probe.socket.start()
  await probe.waitState('open')
  await probe.socket.request('ping', {})
  const events = () => probe.frames.filter((f: SocketFrame) => f.t === 'event').map((f) => f.d)
  return { id: grant.user.id, api, grant, events, probe }
}

const refusal = (p: Promise<unknown>) => p.then(() => 'no refusal', (e: { status?: number; code?: string }) => `${e.status} ${e.code}`)
const settle = () => new Promise((r) => setTimeout(r, 50))
const kinds = (p: Person) => p.events().map((e) => e.kind)

function send(from: Person, conv: string, to: Person[]) {
  return from.probe.socket
    .request('send', { msg_id: 'm' + Math.random(), conv, to: to.map((p) => ({ device_id: p.grant.device_id, ciphertext: 'c', alg: 'olm.v1' })) })
    .then(
      () => 'sent',
      (e: unknown) => (e instanceof SocketError ? e.code : String(e)),
    )
}

describe('people', () => {
  it('finds a user, carries a note with hints, and makes both contacts on accept', async () => {
    const ada = await person('ada_l', 'Ada')
    const bob = await person('bob_b', 'Bob')
    const carl = await person('carl_c', 'Carl')
    expect((await ada.api.searchUsers('@BOB'))?.map((u) => u.id)).toEqual([bob.id])
    expect(await ada.api.searchUsers('%')).toEqual([])
    expect((await ada.api.userByUsername('bob_b'))?.display_name).toBe('Bob')
    expect(await refusal(ada.api.getUser('00000000-0000-0000-0000-000000000000'))).toBe('404 not_found')

    expect(await ada.api.sendRequest(bob.id, 'hi, Ada from the club', { source: 'search' })).toEqual({ accepted: false })
    const [request] = (await bob.api.requests()) as Record<string, unknown>[]
    expect(request).toMatchObject({
      status: 'pending',
      from: { id: ada.id, username: 'ada_l', display_name: 'Ada' },
      note: 'hi, Ada from the club',
      source: 'search',
      account_age: 'under_week',
      mutual_groups: 0,
    })
    expect(await ada.api.requests()).toEqual([])
    await settle()
    expect(kinds(bob)).toContain('contact_request')
    expect(kinds(ada)).not.toContain('contact_request')
    expect(kinds(carl)).toEqual([])

    await bob.api.acceptRequest(request!.id as string)
    expect(await bob.api.contacts()).toEqual([{ user: { id: ada.id, username: 'ada_l', display_name: 'Ada' }, alias: '' }])
    expect((await ada.api.contacts())?.map((c) => (c.user as { id: string }).id)).toEqual([bob.id])
    await settle()
    expect(kinds(ada)).toContain('contact_added')
    expect(kinds(bob)).toContain('contact_added')
    expect(kinds(carl)).toEqual([])
    expect(await bob.api.requests()).toEqual([])

    await ada.api.setAlias(bob.id, 'Bobby')
    expect((await ada.api.contacts())?.[0]?.alias).toBe('Bobby')
    expect(await refusal(ada.api.setAlias(carl.id, 'x'))).toBe('404 not_found')
    await bob.api.deleteContact(ada.id)
    expect(await ada.api.contacts()).toEqual([])
    await settle()
    expect(ada.events().at(-1)).toEqual({ kind: 'contact_removed', users: [bob.id, ada.id] })
  })

  it('makes crossed requests contacts at once and asks for the add code', async () => {
    const ada = await person('ada_l')
    const bob = await person('bob_b')
    expect(await ada.api.sendRequest(bob.id, '')).toEqual({ accepted: false })
    expect(await bob.api.sendRequest(ada.id, '')).toEqual({ accepted: true })
    expect(await ada.api.contacts()).toHaveLength(1)

    const cat = await person('cat_c')
    expect(await cat.api.setPrivacy({ add_code: '0421' })).toEqual({ last_seen: 'contacts', add_code: '0421' })
    expect(await refusal(ada.api.sendRequest(cat.id, 'hi'))).toBe('403 add_code_required')
    expect(await refusal(ada.api.sendRequest(cat.id, 'hi', { add_code: '1111' }))).toBe('403 add_code_wrong')
    expect(await refusal(ada.api.sendRequest(cat.id, 'hi', { add_code: '12' }))).toBe('400 bad_request')
    expect(await cat.api.requests()).toEqual([])
    expect(await ada.api.sendRequest(cat.id, 'hi', { add_code: '0421' })).toEqual({ accepted: false })
    expect(await cat.api.requests()).toHaveLength(1)
  })

  it.each([
    ['a note over 200 characters', { user_id: 'X', note: 'n'.repeat(201) }],
    ['an unknown source', { user_id: 'X', note: '', source: 'spam' }],
    ['a bad contact token', { user_id: 'X', note: '', contact_token: 'a b' }],
    ['a number as user id', { user_id: 5, note: '' }],
    ['myself', { user_id: 'ME', note: '' }],
  ])('refuses a request with %s', async (_name, body) => {
    const ada = await person('ada_l')
    const bob = await person('bob_b')
    const res = await fetch(server.url + '/v1/contacts/requests', {
      method: 'POST',
      headers: { authorization: 'Bearer ' + ada.grant.access_token, 'content-type': 'application/json' },
      body: JSON.stringify({ ...body, user_id: body.user_id === 'X' ? bob.id : body.user_id === 'ME' ? ada.id : body.user_id }),
    })
    expect(res.status).toBe(400)
  })

  it('hides a blocker from the blocked user and refuses their direct sends', async () => {
    const ada = await person('ada_l')
    const bob = await person('bob_b')
    await bob.api.sendRequest(ada.id, 'hello')
    await ada.api.block(bob.id)
    await ada.api.block(bob.id)
    expect(await ada.api.blocks()).toEqual([bob.id])
    expect(await ada.api.requests()).toEqual([])
    expect(await refusal(bob.api.getUser(ada.id))).toBe('404 not_found')
    expect(await bob.api.searchUsers('ada')).toEqual([])
    expect(await refusal(bob.api.sendRequest(ada.id, 'again'))).toBe('404 not_found')
    expect(await send(bob, 'u:' + ada.id, [ada])).toBe('blocked')
    expect(await send(ada, 'u:' + bob.id, [bob])).toBe('sent')
    await ada.api.unblock(bob.id)
    expect(await ada.api.blocks()).toEqual([])
    expect(await send(bob, 'u:' + ada.id, [ada])).toBe('sent')
  })

  it('keeps privacy, hides presence under last_seen nobody, and keeps mutes', async () => {
    const ada = await person('ada_l')
    const bob = await person('bob_b')
    await ada.api.sendRequest(bob.id, '')
    await bob.api.sendRequest(ada.id, '')
    expect(await ada.api.presence()).toEqual({ presence: { [bob.id]: 'recently' }, hidden: false })
    await control(server, 'POST', '/__test/clock', { advance_ms: 10 * 86_400_000 })
    expect(await ada.api.presence()).toMatchObject({ presence: { [bob.id]: 'month' } })
    expect(await bob.api.setPrivacy({ last_seen: 'nobody' })).toEqual({ last_seen: 'nobody', add_code: '' })
    expect(await ada.api.presence()).toEqual({ presence: {}, hidden: false })
    expect(await bob.api.presence()).toMatchObject({ hidden: true })
    for (const bad of [{ last_seen: 'all' }, { add_code: '12345' }, { add_code: 1234 }, { colour: 'red' }]) {
      expect(await refusal(bob.api.setPrivacy(bad as never)), JSON.stringify(bad)).toBe('400 bad_request')
    }
    expect(await bob.api.privacy()).toEqual({ last_seen: 'nobody', add_code: '' })

    await ada.api.setMute('u:' + bob.id, true)
    await ada.api.setMute('u:' + bob.id, true)
    expect(await ada.api.mutes()).toEqual(['u:' + bob.id])
    await ada.api.setMute('u:' + bob.id, false)
    expect(await ada.api.mutes()).toEqual([])
    expect(await refusal(ada.api.setMute('x:1; DROP TABLE users', true))).toBe('400 bad_request')
  })
})
