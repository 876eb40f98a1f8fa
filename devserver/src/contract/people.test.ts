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

describe('groups', () => {
  async function trio() {
    const ann = await person('ann_a', 'Ann')
    const ben = await person('ben_b', 'Ben')
    const cid = await person('cid_c', 'Cid')
    const group = (await ann.api.createGroup('  Book   club ', [ben.id]))!
    return { ann, ben, cid, id: group.id as string, group }
  }

  it('makes a group with a lower-case UUID, answers it to members only, and sends by real membership', async () => {
    const { ann, ben, cid, id, group } = await trio()
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/)
    expect(group).toMatchObject({
      name: 'Book club',
      members: [
        { user: { id: ann.id, display_name: 'Ann' }, role: 'owner', muted_until: null },
        { user: { id: ben.id }, role: 'member' },
      ],
      settings: { join_approval: false, mute_all: false, history_n: 0 },
    })
    expect((await ben.api.groups())?.map((g) => g.id)).toEqual([id])
    expect(await cid.api.groups()).toEqual([])
    expect(await refusal(cid.api.group(id))).toBe('404 not_found')
    expect(await send(ann, 'g:' + id, [ben])).toBe('sent')
    expect(await send(cid, 'g:' + id, [ann])).toBe('forbidden')
    expect(await send(ann, 'g:' + id, [cid])).toBe('unknown_device')
    for (const name of ['', '   ', 'x'.repeat(65), 'a\u200bb']) {
      expect(await refusal(ann.api.createGroup(name, [])), JSON.stringify(name)).toBe('400 invalid_group_name')
    }
    // the client's own name rule: a joined emoji is one visible name, spaces fold
    const walkers = await ann.api.createGroup('  🚶\u200d♀️   walkers ', [])
    expect(walkers?.name).toBe('🚶\u200d♀️ walkers')
  })

  it('lets roles manage only those below them and keeps muted members from posting', async () => {
    const { ann, ben, cid, id } = await trio()
    await ann.api.addMembers(id, [cid.id])
    await ann.api.setRole(id, ben.id, 'admin')
    expect(await refusal(ben.api.setRole(id, ann.id, 'member'))).toBe('403 forbidden')
    expect(await refusal(ben.api.muteMember(id, ann.id, null))).toBe('403 forbidden')
    expect(await refusal(cid.api.muteMember(id, ben.id, null))).toBe('403 forbidden')
    expect(await refusal(ben.api.setRole(id, cid.id, 'admin'))).toBe('403 forbidden')
    expect(await refusal(ann.api.setRole(id, cid.id, 'owner'))).toBe('400 bad_request')
    expect(await refusal(cid.api.updateGroup(id, 'Mine', ''))).toBe('403 forbidden')

    await ben.api.muteMember(id, cid.id, new Date(Date.now() + 3_600_000).toISOString())
    expect(await send(cid, 'g:' + id, [ann])).toBe('muted')
    expect(await send(ben, 'g:' + id, [ann])).toBe('sent')
    await control(server, 'POST', '/__test/clock', { advance_ms: 3_600_001 })
    expect(await send(cid, 'g:' + id, [ann])).toBe('sent')
    await ann.api.groupSettings(id, { join_approval: false, mute_all: true, history_n: 0 })
    expect(await send(cid, 'g:' + id, [ann])).toBe('muted')
    expect(await send(ben, 'g:' + id, [ann])).toBe('sent')
    expect(await refusal(ann.api.groupSettings(id, { history_n: 7 }))).toBe('400 bad_request')
    expect(await refusal(ann.api.muteMember(id, cid.id, 'soon'))).toBe('400 bad_request')

    await ben.api.removeMember(id, cid.id)
    expect(await refusal(cid.api.group(id))).toBe('404 not_found')
    expect(await send(cid, 'g:' + id, [ann])).toBe('forbidden')
  })

  it('holds adds by plain members under join_approval until a moderator approves', async () => {
    const { ann, ben, cid, id } = await trio()
    await ann.api.groupSettings(id, { join_approval: true, mute_all: false, history_n: 25 })
    expect(await ben.api.addMembers(id, [cid.id])).toEqual({ pending: [cid.id] })
    expect(await refusal(ben.api.joinRequests(id))).toBe('403 forbidden')
    const [request] = await ann.api.joinRequests(id)
    expect(request).toMatchObject({ user_id: cid.id, inviter_id: ben.id, user: { id: cid.id, display_name: 'Cid' } })
    expect(request!.via_link).toBeUndefined()
    await settle()
    expect(kinds(ann)).toContain('group_join_request')
    expect(kinds(ben)).not.toContain('group_join_request')
    await ann.api.decideJoinRequest(id, request!.id, true)
    expect((await cid.api.group(id))?.members).toHaveLength(3)
    await settle()
    const added = { kind: 'group_members_added', group_id: id, history_n: 25, user_ids: [cid.id], by: ann.id }
    for (const p of [ann, ben, cid]) expect(p.events()).toContainEqual(added)
    expect(await ann.api.joinRequests(id)).toEqual([])
  })

  it('gives the invite token only on create and reset, and refuses dead links', async () => {
    const { ann, ben, cid, id } = await trio()
    const link = await ann.api.createGroupLink(id, { expires_in: 3_600, max_uses: 2, require_approval: false })
    expect(link.token).toMatch(/^[A-Za-z0-9_-]{16,64}$/)
    const [listed] = await ann.api.groupLinks(id)
    expect(listed).toMatchObject({ id: link.id, max_uses: 2, uses: 0 })
    expect(listed!.token).toBeUndefined()
    expect(await refusal(ben.api.groupLinks(id))).toBe('403 forbidden')

    expect(await cid.api.previewGroupLink(link.token!)).toEqual({
      group_id: id,
      name: 'Book club',
      member_count: 2,
      member: false,
      pending: false,
      require_approval: false,
    })
    expect(await cid.api.joinGroupLink(link.token!)).toEqual({ status: 'joined', group_id: id })
    const dee = await person('dee_d')
    const eve = await person('eve_e')
    await dee.api.joinGroupLink(link.token!)
    expect(await refusal(eve.api.joinGroupLink(link.token!))).toBe('404 invalid_link')

    const fresh = await ann.api.createGroupLink(id, { expires_in: 3_600, max_uses: null, require_approval: false })
    const reset = await ann.api.resetGroupLink(id, fresh.id)
    expect(reset.token).not.toBe(fresh.token)
    expect(await refusal(eve.api.previewGroupLink(fresh.token!))).toBe('404 invalid_link')
    await control(server, 'POST', '/__test/clock', { advance_ms: 3_600_000 })
    expect(await refusal(eve.api.previewGroupLink(reset.token!))).toBe('404 invalid_link')
    const later = await ann.api.createGroupLink(id, { expires_in: 3_600, max_uses: null, require_approval: false })
    await ann.api.revokeGroupLink(id, later.id)
    expect(await refusal(eve.api.joinGroupLink(later.token!))).toBe('404 invalid_link')
    expect(await refusal(eve.api.previewGroupLink('short'))).toBe('404 invalid_link')
    for (const bad of [{ expires_in: 1 }, { expires_in: 'week' }, { max_uses: 0 }, { require_approval: 'yes' }]) {
      expect(await refusal(ann.api.createGroupLink(id, bad as never)), JSON.stringify(bad)).toBe('400 bad_request')
    }
  })

  it('caps active links at 20 and members at the configured limit', async () => {
    const { ann, cid, id } = await trio()
    for (let i = 0; i < 20; i++) await ann.api.createGroupLink(id, { expires_in: 600, max_uses: null, require_approval: false })
    expect(await refusal(ann.api.createGroupLink(id, { expires_in: 600, max_uses: null, require_approval: false }))).toBe(
      '409 too_many_links',
    )
    const [first] = await ann.api.groupLinks(id)
    await ann.api.revokeGroupLink(id, first!.id)
    const link = await ann.api.createGroupLink(id, { expires_in: 600, max_uses: null, require_approval: false })
    await control(server, 'PUT', '/__test/config', { groupMaxMembers: 2 })
    expect(await refusal(cid.api.joinGroupLink(link.token!))).toBe('409 group_full')
    expect(await refusal(ann.api.addMembers(id, [cid.id]))).toBe('409 group_full')
  })

  it('asks through an approval link, then admits on approval; removal ends delivery', async () => {
    const { ann, ben, cid, id } = await trio()
    const link = await ann.api.createGroupLink(id, { expires_in: 3_600, max_uses: null, require_approval: true })
    expect(await cid.api.joinGroupLink(link.token!)).toMatchObject({ status: 'pending' })
    expect(await cid.api.previewGroupLink(link.token!)).toMatchObject({ member: false, pending: true, require_approval: true })
    expect(await send(cid, 'g:' + id, [ann])).toBe('forbidden')
    const [request] = await ann.api.joinRequests(id)
    expect(request).toMatchObject({ user_id: cid.id, via_link: true })
    await ann.api.decideJoinRequest(id, request!.id, true)
    expect(await cid.api.previewGroupLink(link.token!)).toMatchObject({ member: true, pending: false })
    expect(await send(ben, 'g:' + id, [ann, cid])).toBe('sent')
    await ann.api.removeMember(id, cid.id)
    expect(await send(ben, 'g:' + id, [ann, cid])).toBe('unknown_device')
    await settle()
    expect(cid.events()).toContainEqual({ kind: 'group_updated', group_id: id })
  })

  it('makes the owner transfer before leaving, and dissolving tells every member', async () => {
    const { ann, ben, cid, id } = await trio()
    expect(await refusal(ann.api.removeMember(id, ann.id))).toBe('409 owner_must_transfer')
    expect(await refusal(ben.api.transferGroup(id, ben.id))).toBe('403 forbidden')
    expect(await refusal(ann.api.transferGroup(id, cid.id))).toBe('404 not_found')
    await ann.api.transferGroup(id, ben.id)
    expect((await ann.api.group(id))?.members).toMatchObject([{ role: 'admin' }, { role: 'owner' }])
    await ann.api.removeMember(id, ann.id)
    expect(await ann.api.groups()).toEqual([])
    await ben.api.addMembers(id, [cid.id])
    expect(await refusal(cid.api.dissolveGroup(id))).toBe('403 forbidden')
    await ben.api.dissolveGroup(id)
    expect(await refusal(ben.api.group(id))).toBe('404 not_found')
    await settle()
    for (const p of [ben, cid]) expect(p.events()).toContainEqual({ kind: 'group_updated', group_id: id })
  })
})
