import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { FrameData } from '../../../web/src/messaging/messageEngine'
import type { Message } from '../../../web/src/messaging/records'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { control, makeGroup, setGroupMembers, startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

// Real clients end to end: compiled crypto module, local database on fake-indexeddb, sockets
// through the stand-in.

let server: RunningServer
const clients: RealClient[] = []
/** Messages a case expects to end undecryptable. */
const refused = new Set<string>()

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  const done = clients.splice(0)
  for (const c of done) c.stop()
  await server.close()
  // no case here expects a message that fails to decrypt, unless it says so
  for (const c of done) {
    const failed = await c.db.messagesByStatus('undecryptable')
    expect(failed.filter((m) => !refused.has(m.id))).toEqual([])
  }
  refused.clear()
})

async function start(grant: TokenGrant, groups?: Map<string, string[]>): Promise<RealClient> {
  const c = await startClient(server, grant, { groups })
  clients.push(c)
  return c
}

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 4_000, interval: 10 })

async function bodyAt(c: RealClient, id: string, body: Record<string, unknown>) {
  await until(async () => expect((await c.stored(id))?.body).toEqual(body))
}

async function statusAt(c: RealClient, id: string, ...statuses: string[]) {
  await until(async () => expect(statuses).toContain((await c.stored(id))?.status))
}

/** The Olm message types in the `send` request of `msgId`, per target device. */
function olmTypes(c: RealClient, msgId: string): Record<string, number> {
  const req = c.requests.filter((r) => r.kind === 'send' && r.data.msg_id === msgId).at(-1)!
  const to = req.data.to as { device_id: string; ciphertext: string }[]
  return Object.fromEntries(to.map((t) => [t.device_id, (JSON.parse(t.ciphertext) as { type: number }).type]))
}

function sendsOf(c: RealClient, msgId: string): FrameData[] {
  return c.requests.filter((r) => r.kind === 'send' && r.data.msg_id === msgId).map((r) => r.data)
}

function errorsOf(...cs: RealClient[]): unknown[] {
  return cs.flatMap((c) => c.errors)
}

async function pair() {
  const a = await account(server, 'alice@quvo.test', 2)
  const b = await account(server, 'bob@quvo.test', 1)
  const alice = await start(a.grants[0]!)
  const alice2 = await start(a.grants[1]!)
  const bob = await start(b.grants[0]!)
  return { a: a.userId, b: b.userId, alice, alice2, bob }
}

describe('direct messages with real encryption', () => {
  it('opens sessions by pre-key on first contact, answers, then goes on with normal messages', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    const first = await alice.engine.sendText('u:' + b, 'hello bob')
    await bodyAt(bob, first.id, { text: 'hello bob' })
    expect(await bob.stored(first.id)).toMatchObject({ conv_id: 'u:' + a, sender_user: a, status: 'received' })
    expect((await bob.stored(first.id))?.frank).toMatchObject({ c: expect.any(String), s: expect.any(String) })
    // my other device gets its own copy, in the peer's conversation
    await bodyAt(alice2, first.id, { text: 'hello bob' })
    expect(await alice2.stored(first.id)).toMatchObject({ conv_id: 'u:' + b, sender_device: alice.deviceId })
    expect(olmTypes(alice, first.id)).toEqual({ [bob.deviceId]: 0, [alice2.deviceId]: 0 })

    const reply = await bob.engine.sendText('u:' + a, 'hi alice')
    for (const c of [alice, alice2]) await bodyAt(c, reply.id, { text: 'hi alice' })
    // bob answers on the session alice opened; her other device never wrote to him, so he opens that one
    expect(olmTypes(bob, reply.id)).toEqual({ [alice.deviceId]: 1, [alice2.deviceId]: 0 })

    const again = await alice.engine.sendText('u:' + b, 'second')
    await bodyAt(bob, again.id, { text: 'second' })
    expect(olmTypes(alice, again.id)[bob.deviceId]).toBe(1)
    await bodyAt(alice2, again.id, { text: 'second' })
    expect(errorsOf(alice, alice2, bob)).toEqual([])
  })

  it('keeps both ends reading each other when they open sessions at the same time', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    const [fromAlice, fromBob] = await Promise.all([
      alice.engine.sendText('u:' + b, 'crossed 1'),
      bob.engine.sendText('u:' + a, 'crossed 2'),
    ])
    await bodyAt(bob, fromAlice.id, { text: 'crossed 1' })
    for (const c of [alice, alice2]) await bodyAt(c, fromBob.id, { text: 'crossed 2' })
    for (let i = 0; i < 2; i++) {
      const x = await alice.engine.sendText('u:' + b, 'a' + i)
      const y = await bob.engine.sendText('u:' + a, 'b' + i)
      await bodyAt(bob, x.id, { text: 'a' + i })
      for (const c of [alice, alice2]) await bodyAt(c, y.id, { text: 'b' + i })
    }
    expect(errorsOf(alice, alice2, bob)).toEqual([])
  })

  it('moves my copy on to delivered and read, and tells my other device what I read', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    const m = await alice.engine.sendText('u:' + b, 'read me')
    await statusAt(alice, m.id, 'delivered')
    await bob.engine.sendReadReceipt('u:' + a, [m.id])
    await statusAt(alice, m.id, 'read')

    const back = await bob.engine.sendText('u:' + a, 'and you')
    await bodyAt(alice, back.id, { text: 'and you' })
    await alice.engine.sendReadReceipt('u:' + b, [back.id])
    await statusAt(bob, back.id, 'read')
    await until(() => expect(alice2.readSyncs).toContainEqual({ conv: 'u:' + b, ids: [back.id] }))
    expect(errorsOf(alice, alice2, bob)).toEqual([])
  })

  it('stores pre-key messages sent while the peer was offline, in order, when it returns', async () => {
    const { b, alice, bob } = await pair()
    bob.socket!.stop()
    const ids: string[] = []
    for (const text of ['m1', 'm2', 'm3']) {
      const m = await alice.engine.sendText('u:' + b, text)
      await statusAt(alice, m.id, 'sent')
      ids.push(m.id)
    }
    // alice heard nothing back: every one of them still opens the session
    for (const id of ids) expect(olmTypes(alice, id)[bob.deviceId]).toBe(0)
    bob.socket!.start()
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['m1', 'm2', 'm3']))
    expect(bob.errors).toEqual([])
  })

  it('redelivers unacknowledged messages after a reconnection and stores each once', async () => {
    const { a, b, alice, bob } = await pair()
    bob.dropAcks(true)
    const ids: string[] = []
    for (const text of ['one', 'two']) {
      const m = await alice.engine.sendText('u:' + b, text)
      await statusAt(alice, m.id, 'sent', 'delivered')
      ids.push(m.id)
    }
    await until(() => expect(bob.newMessages()).toHaveLength(2))
    for (const id of ids) expect((await alice.stored(id))?.status).toBe('sent')
    bob.dropAcks(false)
    await control(server, 'POST', '/__test/close', { device_id: bob.deviceId })
    // the second copies are known already (nor would they decrypt again: their keys are used up)
    for (const id of ids) await statusAt(alice, id, 'delivered')
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['one', 'two']))
    expect(await bob.db.messagesFor('u:' + a)).toHaveLength(2)
    expect((await bob.db.messagesFor('u:' + a)).some((m) => m.status === 'undecryptable')).toBe(false)
    expect(bob.errors).toEqual([])
  })

  it('sends again with fresh device lists when a cached device of the peer was revoked', async () => {
    const a = await account(server, 'ann@quvo.test', 1)
    const b = await account(server, 'ben@quvo.test', 2)
    const ann = await start(a.grants[0]!)
    const ben = await start(b.grants[0]!)
    const ben2 = await start(b.grants[1]!)
    const first = await ann.engine.sendText('u:' + b.userId, 'to both')
    for (const c of [ben, ben2]) await bodyAt(c, first.id, { text: 'to both' })

    ben2.stop()
    await ben.api.revokeDevice(ben2.deviceId)
    const m = await ann.engine.sendText('u:' + b.userId, 'after revoke')
    await bodyAt(ben, m.id, { text: 'after revoke' })
    const tries = sendsOf(ann, m.id)
    expect(tries).toHaveLength(2)
    expect((tries[0]!.to as { device_id: string }[]).map((t) => t.device_id)).toContain(ben2.deviceId)
    expect((tries[1]!.to as { device_id: string }[]).map((t) => t.device_id)).toEqual([ben.deviceId])
    await statusAt(ann, m.id, 'sent', 'delivered')
    expect(ann.errors).toEqual([])
  })

  it('fails a message too large for the relay alone, keeping the socket and the messages after it', async () => {
    const { b, alice, bob } = await pair()
    // under the size limit as text, over it once encrypted
    const big = await alice.engine.sendText('u:' + b, 'x'.repeat(200_000))
    const after = await alice.engine.sendText('u:' + b, 'after')
    await statusAt(alice, big.id, 'failed')
    await bodyAt(bob, after.id, { text: 'after' })
    expect(alice.errors.map((e) => (e as { code: string }).code)).toEqual(['message_too_large'])
    expect(sendsOf(alice, big.id)).toEqual([])
    expect(alice.socket!.connected).toBe(true)
    expect(await bob.stored(big.id)).toBeUndefined()
  })

  it('carries recall, edit and reactions to the peer and my other device', async () => {
    const { a, b, alice, alice2, bob } = await pair()
    const m = await alice.engine.sendText('u:' + b, 'draft')
    await bodyAt(bob, m.id, { text: 'draft' })
    await bodyAt(alice2, m.id, { text: 'draft' })
    await statusAt(alice, m.id, 'delivered')

    await bob.engine.react(m.id, '👍')
    for (const c of [alice, alice2]) {
      await until(async () => expect((await c.stored(m.id))?.reactions?.[b]?.e).toBe('👍'))
    }
    await alice2.engine.react(m.id, '❤️')
    for (const c of [alice, bob]) {
      await until(async () => expect((await c.stored(m.id))?.reactions?.[a]?.e).toBe('❤️'))
    }

    await alice.engine.edit(m.id, 'final')
    for (const c of [bob, alice2]) {
      await until(async () => expect(await c.stored(m.id)).toMatchObject({ body: { text: 'final' }, edited: true }))
    }

    await alice.engine.recall(m.id)
    for (const c of [bob, alice2]) {
      await until(async () => expect(await c.stored(m.id)).toMatchObject({ recalled: true, body: {} }))
    }
    expect(errorsOf(alice, alice2, bob)).toEqual([])
  })
})

describe('a group with real encryption', () => {
  let teamId = ''
  async function team() {
    const a = await account(server, 'ga@quvo.test', 2)
    const b = await account(server, 'gb@quvo.test', 1)
    const c = await account(server, 'gc@quvo.test', 1)
    const members = [a.userId, b.userId, c.userId]
    teamId = await makeGroup(server, a.grants[0]!, members)
    const groups = new Map([[teamId, members]])
    const alice = await start(a.grants[0]!, groups)
    const alice2 = await start(a.grants[1]!, groups)
    const bob = await start(b.grants[0]!, groups)
    const carol = await start(c.grants[0]!, groups)
    const setMembers = async (ids: string[]) => {
      groups.set(teamId, ids)
      await setGroupMembers(server, a.grants[0]!, teamId, ids)
    }
    return { a: a.userId, b: b.userId, c: c.userId, alice, alice2, bob, carol, setMembers }
  }

  /** Room-key sends: the Olm sends of a group. */
  function roomKeySends(c: RealClient): FrameData[] {
    return c.requests
      .filter((r) => r.kind === 'send' && r.data.conv === 'g:' + teamId && r.data.alg === undefined)
      .map((r) => r.data)
  }

  it('shares the room key once, reaches every member device, and rotates it when a member leaves', async () => {
    const { b, alice, alice2, bob, carol, setMembers } = await team()
    const m1 = await alice.engine.sendText('g:' + teamId, 'hello team')
    for (const d of [bob, carol, alice2]) await bodyAt(d, m1.id, { text: 'hello team' })
    await statusAt(alice, m1.id, 'delivered')
    const m2 = await alice.engine.sendText('g:' + teamId, 'again')
    for (const d of [bob, carol, alice2]) await bodyAt(d, m2.id, { text: 'again' })
    const keys = roomKeySends(alice)
    expect(keys).toHaveLength(1)
    expect((keys[0]!.to as { device_id: string }[]).map((t) => t.device_id).sort()).toEqual(
      [alice2.deviceId, bob.deviceId, carol.deviceId].sort(),
    )

    // a member who sends has his own session; everyone reads it
    const fromBob = await bob.engine.sendText('g:' + teamId, 'bob here')
    for (const d of [alice, alice2, carol]) await bodyAt(d, fromBob.id, { text: 'bob here' })

    await setMembers([alice.userId, b])
    const m3 = await alice.engine.sendText('g:' + teamId, 'without carol')
    for (const d of [bob, alice2]) await bodyAt(d, m3.id, { text: 'without carol' })
    const rotated = roomKeySends(alice)
    expect(rotated).toHaveLength(2)
    expect((rotated[1]!.to as { device_id: string }[]).map((t) => t.device_id).sort()).toEqual(
      [alice2.deviceId, bob.deviceId].sort(),
    )
    // even handed the ciphertext, carol lacks the new session's key
    const sent = sendsOf(alice, m3.id).at(-1)!
    expect(sent.alg).toBe('megolm.v1')
    await expect(
      carol.crypto.decryptGroup(teamId, alice.userId, alice.deviceId, sent.ciphertext as string),
    ).rejects.toMatchObject({ code: 'missing_room_key' })
    expect(await carol.stored(m3.id)).toBeUndefined()
    expect(errorsOf(alice, alice2, bob, carol)).toEqual([])
  })

  it('retries once when a member device was revoked and shares a new room key without it', async () => {
    const a = await account(server, 'ra@quvo.test', 1)
    const b = await account(server, 'rb@quvo.test', 2)
    const members = [a.userId, b.userId]
    const duo = await makeGroup(server, a.grants[0]!, members)
    const groups = new Map([[duo, members]])
    const ann = await start(a.grants[0]!, groups)
    const ben = await start(b.grants[0]!, groups)
    const ben2 = await start(b.grants[1]!, groups)
    const m1 = await ann.engine.sendText('g:' + duo, 'one')
    for (const d of [ben, ben2]) await bodyAt(d, m1.id, { text: 'one' })

    ben2.stop()
    await ben.api.revokeDevice(ben2.deviceId)
    const m2 = await ann.engine.sendText('g:' + duo, 'two')
    await bodyAt(ben, m2.id, { text: 'two' })
    const [refused, accepted] = sendsOf(ann, m2.id) as [FrameData, FrameData]
    expect((refused.to as { device_id: string }[]).map((t) => t.device_id).sort()).toEqual(
      [ben.deviceId, ben2.deviceId].sort(),
    )
    expect(accepted.to).toEqual([{ device_id: ben.deviceId }])
    const session = (x: FrameData) => (JSON.parse(x.ciphertext as string) as { session_id: string }).session_id
    expect(session(accepted)).not.toBe(session(refused))
    await expect(
      ben2.crypto.decryptGroup(duo, ann.userId, ann.deviceId, accepted.ciphertext as string),
    ).rejects.toMatchObject({ code: 'missing_room_key' })
    expect(ann.errors).toEqual([])
  })

  it('keeps Megolm messages that overtake their room key and decrypts them once it arrives', async () => {
    const { alice, bob, carol } = await team()
    await control(server, 'POST', '/__test/hold', { device_id: bob.deviceId })
    const ids: string[] = []
    for (const text of ['one', 'two', 'three']) {
      const m = await alice.engine.sendText('g:' + teamId, text)
      await statusAt(alice, m.id, 'sent', 'delivered')
      // one member's held device holds up nobody else
      await bodyAt(carol, m.id, { text })
      ids.push(m.id)
    }
    await control(server, 'POST', '/__test/release', { device_id: bob.deviceId, order: [1, 2, 3, 0] })
    await until(() => expect(bob.newMessages().map((m) => m.body.text)).toEqual(['one', 'two', 'three']))
    expect(bob.errors).toEqual([])
  })

  it.each([
    ['another member', 'c', 'text'],
    ['me, to clear my chat', 'b', 'clear'],
  ] as const)('refuses a member\'s group message that the relay relabels as from %s', async (_name, as, type) => {
    const t = await team()
    const { alice, bob } = t
    const mine = await bob.engine.sendText('g:' + teamId, 'mine')
    const first = await alice.engine.sendText('g:' + teamId, 'hello')
    await bodyAt(bob, first.id, { text: 'hello' })
    await statusAt(bob, mine.id, 'delivered')

    // alice writes the envelope as the other user; the relay tells bob it came from that user
    await control(server, 'POST', '/__test/relabel', { device_id: bob.deviceId, from_user: t[as] })
    const body = type === 'text' ? { text: 'spoofed' } : { before_ts: Date.now() + 60_000 }
    const env = { ...alice.engine.envelope('g:' + teamId, type, body, type === 'clear'), sender: t[as] }
    refused.add(env.id)
    await alice.engine.transmit('g:' + teamId, env)

    await statusAt(bob, env.id, 'undecryptable')
    expect(bob.newMessages().filter((m) => m.body.text === 'spoofed')).toEqual([])
    expect((await bob.stored(mine.id))?.body).toEqual({ text: 'mine' })
    expect((await bob.stored(first.id))?.body).toEqual({ text: 'hello' })
  })

  it('answers a group\'s member list to its members only', async () => {
    const a = await account(server, 'la@quvo.test', 1)
    const b = await account(server, 'lb@quvo.test', 1)
    teamId = await makeGroup(server, a.grants[0]!, [a.userId])
    const alice = await start(a.grants[0]!)
    const bob = await start(b.grants[0]!)
    expect((await alice.api.group(teamId))?.members).toMatchObject([{ user: { id: a.userId }, role: 'owner' }])
    await expect(bob.api.group(teamId)).rejects.toMatchObject({ status: 404 })
  })

  it('refuses the room key and messages of a user who is no longer in my member list', async () => {
    const a = await account(server, 'na@quvo.test', 1)
    const b = await account(server, 'nb@quvo.test', 1)
    const c = await account(server, 'nc@quvo.test', 1)
    const all = [a.userId, b.userId, c.userId]
    // the relay still lets carol in; bob's list no longer has her
    teamId = await makeGroup(server, a.grants[0]!, all)
    const alice = await start(a.grants[0]!, new Map([[teamId, all]]))
    const bob = await start(b.grants[0]!, new Map([[teamId, [a.userId, b.userId]]]))
    const carol = await start(c.grants[0]!, new Map([[teamId, all]]))

    const m = await carol.engine.sendText('g:' + teamId, 'from carol')
    await bodyAt(alice, m.id, { text: 'from carol' })
    await until(() => expect(bob.errors).toHaveLength(2))
    expect(bob.errors.map((e) => (e as Error).message)).toEqual([
      'sender is not a member of the group; delivery dropped',
      'sender is not a member of the group; delivery dropped',
    ])
    expect(await bob.stored(m.id)).toBeUndefined()
    const next = await alice.engine.sendText('g:' + teamId, 'from alice')
    await bodyAt(bob, next.id, { text: 'from alice' })
    // announced once its batch has committed, a moment after it can be read
    await until(() => expect(bob.newMessages().map((x) => x.body.text)).toEqual(['from alice']))
  })

  it('carries reactions, edits and recalls through the group session', async () => {
    const { a, b, alice, alice2, bob, carol } = await team()
    const m = await alice.engine.sendText('g:' + teamId, 'plan')
    for (const d of [bob, carol, alice2]) await bodyAt(d, m.id, { text: 'plan' })
    await statusAt(alice, m.id, 'delivered')

    await bob.engine.react(m.id, '😂')
    for (const d of [alice, alice2, carol]) {
      await until(async () => expect((await d.stored(m.id))?.reactions?.[b]?.e).toBe('😂'))
    }
    await alice.engine.edit(m.id, 'new plan')
    for (const d of [alice2, bob, carol]) {
      await until(async () => expect((await d.stored(m.id))?.body).toEqual({ text: 'new plan' }))
    }
    await alice.engine.recall(m.id)
    for (const d of [alice2, bob, carol]) {
      await until(async () => expect((await d.stored(m.id)) as Message).toMatchObject({ recalled: true }))
    }
    expect((await carol.stored(m.id))?.sender_user).toBe(a)
    expect(errorsOf(alice, alice2, bob, carol)).toEqual([])
  })
})
