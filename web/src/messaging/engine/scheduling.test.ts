import 'fake-indexeddb/auto'

import { describe, expect, it } from 'vitest'

import { newId } from '../../app/ids'
import { LocalDb } from '../../security/localDb'
import { FakeCrypto, ScriptedTransport } from '../fakeCrypto'
import { type FrameData, MessageEngine } from '../messageEngine'
import type { Message } from '../records'
import type { ScheduledCreate } from './scheduling'

const T0 = 1_800_000_000_000
const AT = T0 + 3_600_000
let dbCount = 0

const devices = { me: ['m1', 'm2'], bob: ['b1'], carol: ['c1'] }

async function party(user: string, device: string, o: { devices?: Record<string, string[]>; members?: string[] } = {}) {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'sched-test-' + ++dbCount)
  const fake = new FakeCrypto(user, device)
  for (const [u, ds] of Object.entries(o.devices ?? devices)) fake.devices.set(u, ds)
  const transport = new ScriptedTransport()
  const announced: { m: Message; isNew: boolean }[] = []
  const engine = new MessageEngine({
    userId: user,
    deviceId: device,
    engine: fake,
    transport,
    db,
    groups: { memberIds: async () => o.members ?? ['me', 'bob', 'carol'], roleOf: () => 'member' },
    callbacks: { onMessage: (m, isNew) => announced.push({ m: structuredClone(m), isNew }) },
    ackDelay: 1,
    now: () => T0,
  })
  const stored = async (id: string) => (await db.getMessage(id)) as unknown as Message | undefined
  return { engine, transport, db, announced, stored }
}

/** Schedules with a create that records its request and answers an id. */
async function scheduleOn(a: Awaited<ReturnType<typeof party>>, conv: string, type: string, body: Record<string, unknown>) {
  const created: ScheduledCreate[] = []
  const result = await a.engine.scheduleMessage(conv, type, body, AT, async (r) => {
    created.push(r)
    return { id: 'S1' }
  })
  return { result, created }
}

let qid = 0
/** The relay's delivery of one of A's Olm sends to `device`, seen from the recipient. */
function olmDelivery(send: FrameData, device: string, recipientConv: string): FrameData {
  const to = (send.to as { device_id: string; ciphertext: string }[]).find((t) => t.device_id === device)!
  return { qid: String(++qid), msg_id: send.msg_id, conv: recipientConv, from_user: 'me', from_device: 'm1', alg: 'olm.v1', ciphertext: to.ciphertext, ts: T0 }
}

describe('scheduleMessage', () => {
  it.each(['sticker', 'view_once', 'live_location', 'reaction'])('refuses to schedule a %s and sends nothing', async (type) => {
    const a = await party('me', 'm1')
    await expect(scheduleOn(a, 'u:bob', type, {})).rejects.toMatchObject({ code: 'sched_type' })
    expect(a.transport.sends()).toEqual([])
  })

  it.each([
    ['a peer without devices', 'u:bob', { me: ['m1', 'm2'], bob: [] }],
    ['a group where only my own devices hold keys', 'g:team', { me: ['m1', 'm2'], bob: [], carol: [] }],
    ['my saved messages with no other device', 'u:me', { me: ['m1'] }],
  ])('fails with no_devices for %s and creates nothing', async (_name, conv, devs) => {
    const a = await party('me', 'm1', { devices: devs })
    const created: ScheduledCreate[] = []
    const run = a.engine.scheduleMessage(conv, 'text', { text: 'x' }, AT, async (r) => void created.push(r))
    await expect(run).rejects.toMatchObject({ code: 'no_devices' })
    expect(created).toEqual([])
  })

  it('sends the key ahead and seals a message the recipient opens at the send time', async () => {
    const a = await party('me', 'm1')
    const b = await party('bob', 'b1')
    const { result, created } = await scheduleOn(a, 'u:bob', 'text', { text: 'at nine' })
    const [req] = created
    expect(result).toEqual({ id: 'S1', msg_id: req!.msg_id })
    // the id sorts by the delivery time
    expect(req!.msg_id.slice(0, 10)).toBe(newId(AT).slice(0, 10))
    expect(req).toMatchObject({ conv: 'u:bob', to: ['b1', 'm2'], send_at: AT })
    const keySend = a.transport.sends()[0]!
    b.engine.handleFrame({ t: 'deliver', d: olmDelivery(keySend, 'b1', 'u:me') })
    await b.engine.idle()
    expect(await b.stored(req!.msg_id)).toBeUndefined()
    const sched = { qid: 'q-s', msg_id: req!.msg_id, conv: 'u:me', from_user: 'me', from_device: 'm1', alg: 'sched.v1', ciphertext: req!.ciphertext, ts: AT }
    b.engine.handleFrame({ t: 'deliver', d: sched })
    await b.engine.idle()
    const got = await b.stored(req!.msg_id)
    expect(got).toMatchObject({ sender_user: 'me', type: 'text', body: { text: 'at nine' }, ts: AT, status: 'received' })
    expect(got?.ttl).toBeUndefined()
    expect(got?.whisper).toBeUndefined()
    // the used key is forgotten
    expect(await b.db.getKV('sched_keys')).toEqual({})
  })

  it('reaches a group through its room key and the devices holding it', async () => {
    const a = await party('me', 'm1')
    const { created } = await scheduleOn(a, 'g:team', 'poll', { question: 'Q', options: ['a', 'b'] })
    expect(new Set(created[0]!.to)).toEqual(new Set(['m2', 'b1', 'c1']))
    const sent = a.transport.sends()
    // the room key goes first, then the key of the scheduled message in the group session
    expect(sent.map((s) => s.alg ?? 'olm')).toEqual(['olm', 'megolm.v1'])
  })
})

describe('scheduledDelivered', () => {
  it('writes my copy once, as sent, with its reply target', async () => {
    const a = await party('me', 'm1')
    const item = { msg_id: newId(AT), conv: 'u:bob', type: 'reply', body: { text: 'yes', reply_to: { id: 'R1', sender: 'bob', preview: 'q' } } }
    const first = await a.engine.scheduledDelivered(item, AT + 5)
    const again = await a.engine.scheduledDelivered(item, AT + 9)
    expect(first).toMatchObject({ id: item.msg_id, status: 'sent', ts: AT + 5, reply_to: 'R1', sender_device: 'm1' })
    expect(again).toBeUndefined()
    expect(a.announced.filter((x) => x.isNew)).toHaveLength(1)
    expect((await a.stored(item.msg_id))?.ts).toBe(AT + 5)
  })

  it('marks my copy delivered in my saved messages', async () => {
    const a = await party('me', 'm1')
    const m = await a.engine.scheduledDelivered({ msg_id: newId(AT), conv: 'u:me', type: 'text', body: { text: 'note' } }, AT)
    expect(m?.status).toBe('delivered')
  })
})

describe('receiving a scheduled message', () => {
  async function keyed() {
    const a = await party('me', 'm1')
    const b = await party('bob', 'b1')
    const { created } = await scheduleOn(a, 'u:bob', 'text', { text: 'at nine' })
    b.engine.handleFrame({ t: 'deliver', d: olmDelivery(a.transport.sends()[0]!, 'b1', 'u:me') })
    await b.engine.idle()
    return { b, req: created[0]! }
  }
  const sched = (req: ScheduledCreate, over: FrameData = {}): FrameData => ({
    qid: 'q' + ++qid,
    msg_id: req.msg_id,
    conv: 'u:me',
    from_user: 'me',
    from_device: 'm1',
    alg: 'sched.v1',
    ciphertext: req.ciphertext,
    ts: AT,
    ...over,
  })

  // another device under the id its key names is dropped as a spoof; the rest become placeholders
  it.each<[string, (req: ScheduledCreate) => FrameData, string]>([
    ['from another of the sender\'s devices', (req) => sched(req, { from_device: 'm2' }), 'dropped'],
    ['in another conversation', (req) => sched(req, { conv: 'g:team' }), 'undecryptable'],
    ['that is not JSON', (req) => sched(req, { ciphertext: 'not json' }), 'undecryptable'],
    ['with a short IV', (req) => sched(req, { ciphertext: JSON.stringify({ ...JSON.parse(req.ciphertext), iv: 'AAAAAAAAAAA=' }) }), 'undecryptable'],
    ['with a changed body', (req) => sched(req, { ciphertext: JSON.stringify({ ...JSON.parse(req.ciphertext), body: 'AAAA' + JSON.parse(req.ciphertext).body.slice(4) }) }), 'undecryptable'],
  ])('a delivery %s is never opened', async (_name, frame, want) => {
    const { b, req } = await keyed()
    b.engine.handleFrame({ t: 'deliver', d: frame(req) })
    await b.engine.idle()
    expect((await b.stored(req.msg_id))?.status ?? 'dropped').toBe(want)
  })

  it.each([
    ['an empty target', { target: '', key: 'x' }],
    ['a target of 65', { target: 'x'.repeat(65), key: btoa('k'.repeat(32)) }],
    ['a key of 31 bytes', { target: 'T1', key: btoa('k'.repeat(31)) }],
    ['a key that is not Base64', { target: 'T1', key: '***' }],
    ['no key', { target: 'T1' }],
  ])('ignores a key with %s', async (_name, body) => {
    const a = await party('me', 'm1')
    const b = await party('bob', 'b1')
    await a.engine.transmit('u:bob', a.engine.envelope('u:bob', 'sched_key', body, true))
    b.engine.handleFrame({ t: 'deliver', d: olmDelivery(a.transport.sends()[0]!, 'b1', 'u:me') })
    await b.engine.idle()
    expect((await b.db.getKV('sched_keys')) ?? {}).toEqual({})
  })
})
