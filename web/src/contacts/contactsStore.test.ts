import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { ApiClient } from '../net/apiClient'
import type { UserSummary } from '../net/apiTypes'
import type { LocalDb } from '../security/localDb'
import { useContactsStore } from './contactsStore'
import { useGroupLinksStore } from './groupLinksStore'
import { useListsStore, type MetaChanges } from './listsStore'
import { setPeopleClient, type PeopleClient } from './peopleClient'

type Reply = { status?: number; body?: unknown } | (() => { status?: number; body?: unknown } | Promise<{ status?: number; body?: unknown }>)

/** A server of canned answers by "METHOD /path"; every call is recorded. */
function fakeServer() {
  const routes = new Map<string, Reply>()
  const calls: string[] = []
  const fetchImpl: typeof fetch = async (input, init) => {
    const url = new URL(String(input))
    const key = `${init?.method ?? 'GET'} ${url.pathname}`
    calls.push(key)
    const reply = routes.get(key)
    const r = typeof reply === 'function' ? await reply() : (reply ?? { status: 404, body: { error: { code: 'not_found', message: 'no' } } })
    const status = r.status ?? 200
    if (status === 0) throw new TypeError('network down')
    return new Response(r.body === undefined ? null : JSON.stringify(r.body), {
      status: r.body === undefined && status === 200 ? 204 : status,
      headers: { 'content-type': 'application/json' },
    })
  }
  return { routes, calls, fetchImpl, on: (key: string, reply: Reply) => void routes.set(key, reply) }
}

function fakeDb() {
  const kv = new Map<string, unknown>()
  let rows: Record<string, unknown>[] = []
  const db = {
    getKV: async (k: string) => structuredClone(kv.get(k)),
    setKV: async (k: string, v: unknown) => void kv.set(k, structuredClone(v)),
    putContacts: async (list: Record<string, unknown>[]) => void (rows = structuredClone(list)),
    contacts: async () => structuredClone(rows),
  }
  return { db: db as unknown as LocalDb, kv, rows: () => rows }
}

const user = (id: string, display_name = '', username = ''): UserSummary => ({ id, username, display_name })
const apiError = (status: number, code = 'x') => ({ status, body: { error: { code, message: code } } })

let server: ReturnType<typeof fakeServer>
let store: ReturnType<typeof fakeDb>
let client: PeopleClient & { forgotten: string[]; discarded: string[] }

beforeEach(() => {
  setActivePinia(createPinia())
  server = fakeServer()
  store = fakeDb()
  const api = new ApiClient({ base: 'http://api.test', fetch: server.fetchImpl })
  api.setTokens({ access: 'a', refresh: 'r', expiresAt: Date.now() + 3_600_000 })
  const forgotten: string[] = []
  const discarded: string[] = []
  client = {
    api,
    user: user('me', 'Me', 'me_me'),
    db: store.db,
    contactIds: () => [],
    forgetGroup: (id) => void forgotten.push(id),
    syncZone: async () => {},
    discardGroupSession: async (id) => void discarded.push(id),
    forgotten,
    discarded,
  }
  setPeopleClient(client)
})

afterEach(() => setPeopleClient(null))

describe('people in the contacts store', () => {
  it('names people by note, alias, display name, user name, lookup, then "…"', async () => {
    const s = useContactsStore()
    server.on('GET /v1/contacts', {
      body: {
        contacts: [
          { user: user('a', 'Ann', 'ann'), alias: 'Annie' },
          { user: user('b', 'Ben'), alias: '' },
          { user: user('c', '', 'cid'), alias: '' },
          { user: user('d'), alias: '' },
          { user: { id: 7 }, alias: 'bad' },
          'junk',
        ],
      },
    })
    server.on('GET /v1/users/zed', { body: { user: user('zed', 'Zed') } })
    await s.loadContacts()
    expect(['me', 'a', 'b', 'c', 'd'].map(s.displayName)).toEqual(['Me', 'Annie', 'Ben', 'cid', '…'])
    expect(s.contactList.map((c) => c.user_id)).toEqual(['d', 'a', 'b', 'c'])
    expect(client.contactIds().sort()).toEqual(['a', 'b', 'c', 'd'])
    expect(store.rows().map((r) => r.user_id)).toHaveLength(4)
    expect(s.displayName('zed')).toBe('…')
    await s.fetchUser('zed')
    expect(s.displayName('zed')).toBe('Zed')
    expect(server.calls.filter((c) => c === 'GET /v1/users/zed')).toHaveLength(1)
  })

  it('takes private names from the synced notes first and writes notes there, clearing a server alias', async () => {
    const s = useContactsStore()
    server.on('GET /v1/contacts', { body: { contacts: [{ user: user('a', 'Ann'), alias: 'Annie' }, { user: user('b', 'Ben'), alias: '' }] } })
    server.on('PATCH /v1/contacts/a', { status: 200, body: {} })
    await s.loadContacts()
    const lists = useListsStore()
    const note = (u: string, text: string) => ({ user: u, ts: 1, note: text, tags: [], memo: '' })
    lists.state.contacts = { b: note('b', 'Big Ben'), z: note('z', 'Zed from work'), a: { ...note('a', 'Old'), deleted: true } }
    expect(['a', 'b', 'z'].map(s.displayName)).toEqual(['Annie', 'Big Ben', 'Zed from work'])
    expect(s.contactList.map((c) => c.user_id)).toEqual(['a', 'b'])
    lists.state.contacts = { ...lists.state.contacts, a: note('a', 'Aardvark') }
    expect(s.namedContacts.map((n) => n.name)).toEqual(['Aardvark', 'Big Ben'])

    const written: [string, MetaChanges][] = []
    lists.setMeta = (async (u: string, changes: MetaChanges) => void written.push([u, changes])) as never
    await s.setNote('a', { note: 'Ann B.' })
    await s.setNote('b', { tags: ['work'] })
    expect(written).toEqual([['a', { note: 'Ann B.' }], ['b', { tags: ['work'] }]])
    expect(server.calls.filter((c) => c.startsWith('PATCH'))).toEqual(['PATCH /v1/contacts/a'])
    expect(s.contacts.a!.alias).toBe('')
  })

  it('keeps a placeholder after a passing failure and asks once more at the next connection; 404 stays', async () => {
    const s = useContactsStore()
    let fail = true
    server.on('GET /v1/users/u1', () => (fail ? { status: 503 } : { body: { user: user('u1', 'Una') } }))
    server.on('GET /v1/users/u2', apiError(404, 'not_found'))
    server.on('GET /v1/users/u3', { status: 0 })
    await Promise.all([s.fetchUser('u1'), s.fetchUser('u1'), s.fetchUser('u2'), s.fetchUser('u3')])
    expect(server.calls.filter((c) => c === 'GET /v1/users/u1')).toHaveLength(1)
    expect(s.users.u1).toEqual(user('u1', 'u1'))
    expect(s.displayName('u2')).toBe('u2')
    await s.fetchUser('u1')
    expect(server.calls.filter((c) => c === 'GET /v1/users/u1')).toHaveLength(1)
    fail = false
    await s.onConnected()
    expect(s.displayName('u1')).toBe('Una')
    expect(server.calls.filter((c) => c === 'GET /v1/users/u2')).toHaveLength(1)
    expect(server.calls.filter((c) => c === 'GET /v1/users/u3')).toHaveLength(2)
  })

  it('never blanks a known name with a join request that carries no usable user', async () => {
    const s = useContactsStore()
    server.on('GET /v1/groups/g/join-requests', {
      body: [
        { id: 'r1', user_id: 'ann' },
        { id: 'r2', user: { id: 'ann', username: '', display_name: '' } },
        { id: 'r3', user: { id: 'ben', display_name: 'Ben' } },
        { request_id: 9, user_id: 'cid', user: { id: 'cid', username: 'cid' } },
      ],
    })
    s.rememberUser(user('ann', 'Ann', 'ann'))
    const list = await s.loadJoinRequests('g')
    expect(list.map((r) => r.id)).toEqual(['r1', 'r2', 'r3', '9'])
    expect(s.users.ann).toEqual(user('ann', 'Ann', 'ann'))
    expect(s.users.ben).toEqual(user('ben', 'Ben'))
    expect(s.users.cid).toEqual(user('cid', '', 'cid'))
    s.rememberUser(user('ben', '', 'benny'))
    expect(s.users.ben).toEqual(user('ben', 'Ben', 'benny'))
  })

  it.each([
    ['user_ids', { body: { user_ids: ['x', 'y', 'x'] } }, 'server', ['x', 'y']],
    ['block entries of every shape', { body: { blocks: ['x', { user_id: 'y' }, { user: { id: 'z' } }, { id: 'w' }, '', { id: '' }] } }, 'server', ['x', 'y', 'z', 'w']],
    ['404', apiError(404, 'not_found'), 'local', ['old']],
    ['405', apiError(405, 'method_not_allowed'), 'local', ['old']],
  ] as const)('reads a block list answered with %s', async (_name, reply, source, ids) => {
    const s = useContactsStore()
    store.kv.set('blocked', ['old'])
    server.on('GET /v1/contacts', { body: { contacts: [{ user: user('x', 'X'), alias: '' }, { user: user('old', 'Old'), alias: '' }] } })
    await s.loadLocal()
    await s.loadContacts()
    server.on('GET /v1/blocks', reply)
    await s.loadBlocks()
    expect(s.blockedSource).toBe(source)
    expect(s.blocked).toEqual(ids)
    expect(s.contacts.x!.blocked).toBe(ids.includes('x' as never))
    expect(s.contacts.old!.blocked).toBe(ids.includes('old' as never))
    if (source === 'server') expect(store.kv.get('blocked')).toEqual(ids)
  })

  it('blocks once, keeps only pending requests, and reloads contacts when a request is accepted at once', async () => {
    const s = useContactsStore()
    server.on('POST /v1/blocks/x', { body: {} })
    await s.block('x')
    await s.block('x')
    expect(s.blocked).toEqual(['x'])
    server.on('GET /v1/contacts/requests', {
      body: {
        requests: [
          { id: 'q1', status: 'pending', from: user('p', 'P'), note: 'hi', source: 'qr', account_age: 'under_week', mutual_groups: 2 },
          { id: 'q2', status: 'accepted', from: user('q', 'Q'), note: '' },
          { id: 'q3', status: 'pending', from: { id: '' }, note: '' },
          { id: 'q4', status: 'pending', from: user('r', 'R'), note: 5, source: 'spam', mutual_groups: -1 },
        ],
      },
    })
    await s.loadRequests()
    expect(s.requests).toEqual([
      { id: 'q1', status: 'pending', from: user('p', 'P'), note: 'hi', source: 'qr', account_age: 'under_week', mutual_groups: 2 },
      { id: 'q4', status: 'pending', from: user('r', 'R'), note: '' },
    ])
    expect(s.pendingCount).toBe(2)
    server.on('POST /v1/contacts/requests', { body: { accepted: true } })
    server.on('GET /v1/contacts', { body: { contacts: [{ user: user('p', 'P'), alias: '' }] } })
    expect(await s.sendRequest('p', 'hello', { source: 'search' })).toEqual({ accepted: true })
    expect(s.isContact('p')).toBe(true)
  })

  it('settles all three loads in refreshAll even when one fails', async () => {
    const s = useContactsStore()
    server.on('GET /v1/contacts', { status: 500 })
    server.on('GET /v1/contacts/requests', { body: { requests: [{ id: 'q', status: 'pending', from: user('p', 'P'), note: '' }] } })
    server.on('GET /v1/groups', { body: { groups: [{ id: 'g', name: 'G' }] } })
    await s.refreshAll()
    expect([s.loading, s.pendingCount, s.groupList.map((g) => g.id)]).toEqual([false, 1, ['g']])
  })
})

describe('groups in the contacts store', () => {
  const member = (id: string, role = 'member') => ({ user: user(id, id.toUpperCase()), role })

  it('merges the list: members from the last load, settings from the list or the last copy, unlisted gone', async () => {
    const s = useContactsStore()
    server.on('GET /v1/groups/g1', { body: { group: { id: 'g1', name: 'One', members: [member('me', 'owner'), member('b')], settings: { mute_all: true } } } })
    server.on('GET /v1/groups/g2', { body: { group: { id: 'g2', name: 'Two', members: [member('me')], settings: { join_approval: true } } } })
    await s.loadGroup('g1')
    await s.loadGroup('g2')
    expect(s.users.b).toEqual(user('b', 'B'))
    server.on('GET /v1/groups', {
      body: { groups: [{ id: 'g1', name: 'One renamed', settings: { history_n: 10 } }, { id: 'g3', name: 'Three' }, { name: 'no id' }] },
    })
    await s.loadGroups()
    expect(Object.keys(s.groups).sort()).toEqual(['g1', 'g3'])
    expect(s.groups.g1).toMatchObject({ name: 'One renamed', settings: { join_approval: false, mute_all: false, history_n: 10 } })
    expect(s.groups.g1!.members.map((m) => m.user.id)).toEqual(['me', 'b'])
    expect(s.groups.g3!.members).toEqual([])
    expect((store.kv.get('groups') as { id: string }[]).map((g) => g.id)).toEqual(['g1', 'g3'])

    server.on('GET /v1/groups', { body: { groups: [{ id: 'g1', name: 'One' }] } })
    await s.loadGroups()
    expect(s.groups.g1!.settings).toEqual({ join_approval: false, mute_all: false, history_n: 10 })
  })

  it('passes the error of a group load unchanged and treats 403/404/405/501 join requests as none', async () => {
    const s = useContactsStore()
    server.on('GET /v1/groups/gone', apiError(403, 'forbidden'))
    await expect(s.loadGroup('gone')).rejects.toMatchObject({ status: 403, code: 'forbidden' })
    for (const status of [403, 404, 405, 501]) {
      server.on('GET /v1/groups/g/join-requests', apiError(status))
      expect(await s.loadJoinRequests('g')).toEqual([])
    }
    server.on('GET /v1/groups/g/join-requests', apiError(500))
    await expect(s.loadJoinRequests('g')).rejects.toMatchObject({ status: 500 })
  })

  it('grants history before adding or approving, and discards the session on removal and leave', async () => {
    const s = useContactsStore()
    server.on('GET /v1/groups/g', { body: { group: { id: 'g', name: 'G', members: [member('me', 'owner')] } } })
    server.on('POST /v1/groups/g/members', () => {
      expect(s.takeHistoryGrant('g', ['b'])).toBe(true)
      return { body: { pending: ['c', 5] } }
    })
    expect(await s.addMembers('g', ['b', 'c'])).toEqual(['c'])
    expect(s.takeHistoryGrant('g', ['b'])).toBe(false)
    server.on('GET /v1/groups/g/join-requests', { body: { requests: [{ id: 'r', user_id: 'c' }] } })
    await s.loadJoinRequests('g')
    server.on('POST /v1/groups/g/join-requests/r/approve', {})
    await s.decideJoinRequest('g', 'r', true)
    expect(s.joinRequests.g).toEqual([])
    expect(s.takeHistoryGrant('g', ['c'], Date.now() + 600_001)).toBe(false)
    expect(s.takeHistoryGrant('g', ['c'])).toBe(true)
    expect(client.forgotten).toEqual(['g', 'g'])

    server.on('DELETE /v1/groups/g/members/b', {})
    await s.removeMember('g', 'b')
    server.on('DELETE /v1/groups/g/members/me', {})
    await s.leave('g')
    expect(client.discarded).toEqual(['g', 'g'])
    expect(s.groups.g).toBeUndefined()
    expect(store.kv.get('groups')).toEqual([])
  })
})

describe('invite links', () => {
  const link = (id: string, token?: string) => ({
    id,
    group_id: 'g',
    expires_at: '2030-01-01T00:00:00Z',
    max_uses: null,
    uses: 0,
    require_approval: false,
    created_at: '2026-01-01T00:00:00Z',
    created_by: 'me',
    ...(token ? { token } : {}),
  })
  const T1 = 'tokenAAAAAAAAAAAAAAA'
  const T2 = 'tokenBBBBBBBBBBBBBBB'

  it('keeps tokens made here, shows foreign links without one, and prunes unlisted entries', async () => {
    const links = useGroupLinksStore()
    server.on('POST /v1/groups/g/invite-links', { body: { link: link('l1', T1) } })
    await links.create('g', { expires_in: 3_600, max_uses: null, require_approval: false })
    server.on('GET /v1/groups/g/invite-links', { body: { links: [link('l1'), link('other'), { id: 3 }, link('bad', 'short')] } })
    const listed = await links.load('g')
    expect(listed.map((l) => [l.id, l.token])).toEqual([
      ['l1', T1],
      ['other', undefined],
      ['bad', undefined],
    ])
    server.on('POST /v1/groups/g/invite-links/l1/reset', { body: { link: link('l2', T2) } })
    await links.reset('g', 'l1')
    expect(links.links.g!.map((l) => l.id)).toEqual(['l2', 'other', 'bad'])
    expect(store.kv.get('groupLinkTokens')).toEqual({ l2: { g: 'g', t: T2 } })
    server.on('GET /v1/groups/g/invite-links', { body: { links: [link('other')] } })
    await links.load('g')
    expect(store.kv.get('groupLinkTokens')).toEqual({})
  })

  it('fails "bad link response" without touching the cache', async () => {
    const links = useGroupLinksStore()
    store.kv.set('groupLinkTokens', { l0: { g: 'g', t: T1 } })
    for (const body of [{ link: { token: T2 } }, {}, { link: 'x' }]) {
      server.on('POST /v1/groups/g/invite-links', { body })
      await expect(links.create('g', { expires_in: 3_600, max_uses: null, require_approval: false })).rejects.toThrow('bad link response')
    }
    expect(store.kv.get('groupLinkTokens')).toEqual({ l0: { g: 'g', t: T1 } })
    expect(links.links.g).toBeUndefined()
  })

  it('reads the cache again for another user and drops answers that land after clear()', async () => {
    const links = useGroupLinksStore()
    store.kv.set('groupLinkTokens', { l1: { g: 'g', t: T1 } })
    server.on('GET /v1/groups/g/invite-links', { body: { links: [link('l1')] } })
    expect((await links.load('g'))[0]!.token).toBe(T1)
    store.kv.set('groupLinkTokens', {})
    client.user = user('someone-else', 'S')
    expect((await links.load('g'))[0]!.token).toBeUndefined()

    let release: () => void = () => {}
    server.on('GET /v1/groups/g/invite-links', () => new Promise((r) => (release = () => r({ body: { links: [link('l1', T1)] } }))))
    const late = links.load('g')
    await new Promise((r) => setTimeout(r, 0))
    links.clear()
    release()
    await late
    expect(links.links).toEqual({})
  })

  it('joins: opens the group when joined, else reports pending', async () => {
    const links = useGroupLinksStore()
    server.on('POST /v1/group-links/' + T1 + '/join', { body: { status: 'joined', group_id: 'g' } })
    server.on('GET /v1/groups', { body: { groups: [{ id: 'g', name: 'G' }] } })
    server.on('GET /v1/groups/g', { body: { group: { id: 'g', name: 'G', members: [] } } })
    expect(await links.join(T1)).toEqual({ status: 'joined', groupId: 'g' })
    expect(client.forgotten).toEqual(['g'])
    server.on('POST /v1/group-links/' + T2 + '/join', { body: { status: 'joined' } })
    expect(await links.join(T2)).toEqual({ status: 'pending' })
  })
})
