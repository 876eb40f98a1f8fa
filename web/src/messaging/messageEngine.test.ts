import 'fake-indexeddb/auto'

import { afterEach, describe, expect, it, vi } from 'vitest'

import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { newId } from '../app/ids'
import { ApiError } from '../net/apiError'
import { hmacSha256 } from '../net/sha256'
import { SocketError } from '../net/socketError'
import { LocalDb } from '../security/localDb'
import { CONTROL_KINDS, STORED_KINDS, type Envelope } from './envelope'
import { FakeCrypto, megolmText, olmText, ScriptedTransport } from './fakeCrypto'
import type { MemberRole } from './mentions'
import { seenKey } from './engine/core'
import { MessageEngine, type FrameData } from './messageEngine'
import type { Message } from './records'
import { openScheduled, sealScheduled } from './scheduled'

const T0 = 1_800_000_000_000
let dbCount = 0

interface Setup {
  devices?: Record<string, string[]>
  members?: string[]
  roles?: Record<string, MemberRole>
  readReceipts?: boolean
  ackDelay?: number
  roleOf?: (group: string, user: string) => Promise<MemberRole | undefined> | MemberRole | undefined
  roleTimeoutMs?: number
}

async function setup(o: Setup = {}) {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'engine-test-' + ++dbCount)
  const fake = new FakeCrypto('me', 'm1')
  for (const [u, ds] of Object.entries(o.devices ?? { me: ['m1', 'm2'], bob: ['b1'], carol: ['c1'] })) fake.devices.set(u, ds)
  const transport = new ScriptedTransport()
  const clock = { now: T0 }
  // the client object's cached member list: fetched on first use and when asked for fresh
  const group = {
    members: o.members ?? ['me', 'bob', 'carol'],
    cached: null as string[] | null,
    lookups: [] as boolean[],
    /** Thrown by every lookup while set. */
    failure: null as unknown,
  }
  const seen = {
    messages: [] as { m: Message; isNew: boolean }[],
    errors: [] as unknown[],
    typing: [] as [string, string, boolean][],
    readSync: [] as [string, string[]][],
    removed: [] as [string, string[], boolean][],
    lists: [] as unknown[],
    calls: [] as string[],
  }
  const engine = new MessageEngine({
    userId: 'me',
    deviceId: 'm1',
    engine: fake,
    transport,
    db,
    groups: {
      memberIds: async (_g, fresh) => {
        group.lookups.push(fresh === true)
        if (group.failure) throw group.failure
        if (fresh || !group.cached) group.cached = [...group.members]
        return group.cached
      },
      roleOf: o.roleOf ?? ((_g, u) => o.roles?.[u] ?? 'member'),
    },
    callbacks: {
      onMessage: (m, isNew) => seen.messages.push({ m: structuredClone(m), isNew }),
      onError: (e) => seen.errors.push(e),
      onTyping: (c, u, on) => seen.typing.push([c, u, on]),
      onReadSync: (c, ids) => seen.readSync.push([c, ids]),
      onRemoved: (c, ms, i) => seen.removed.push([c, ms.map((m) => m.id), i.chat]),
      onLists: (d) => seen.lists.push(d),
      onCallSignal: () => seen.calls.push('callSignal'),
      onProfileKey: (u, k) => seen.calls.push(`profileKey:${u}:${k.version}`),
      onTransferOffer: (_o, dev) => seen.calls.push('xferOffer:' + dev),
      onStory: (e) => seen.calls.push('story:' + e.type),
      onGroupHistory: (g, u) => seen.calls.push(`groupHistory:${g}:${u}`),
      onChatTheme: (c, t, bg) => seen.calls.push(`chatTheme:${c}:${t}:${bg}`),
      onEvent: (e) => seen.calls.push('event:' + e.kind),
      onPrefs: (r) => seen.calls.push(`prefs:${r.read_receipts}:${r.typing}:${r.ts}`),
    },
    readReceipts: () => o.readReceipts ?? true,
    ackDelay: o.ackDelay ?? 5,
    roleTimeoutMs: o.roleTimeoutMs,
    now: () => clock.now,
  })
  let qid = 0

  /** A delivery of `env` as the relay would hand it to this device. */
  function delivery(env: Partial<Envelope> & { type: string }, f: Partial<Record<string, unknown>> = {}): FrameData {
    const from = (f.from_user as string) ?? env.sender ?? 'bob'
    const full: Envelope = {
      v: 1,
      id: newId(clock.now),
      conv: 'u:me',
      sender: from,
      sender_device: (f.from_device as string) ?? (from === 'me' ? 'm2' : from[0] + '1'),
      body: {},
      ts: clock.now,
      ...env,
    }
    const text = (f.plaintext as string) ?? JSON.stringify(full)
    const alg = (f.alg as string) ?? 'olm.v1'
    return {
      qid: String(++qid),
      msg_id: full.id,
      conv: from === 'me' ? full.conv : 'u:' + from,
      from_user: from,
      from_device: full.sender_device,
      alg,
      ciphertext: alg === 'megolm.v1' ? megolmText((f.session as string) ?? 's-team-0', text) : olmText('m1', text),
      ts: clock.now,
      ...f,
    }
  }

  async function deliver(...ds: FrameData[]) {
    for (const d of ds) engine.handleFrame({ t: 'deliver', d })
    await engine.idle()
  }

  /** Bob's room key for the team group's first session, so its Megolm deliveries decrypt. */
  const roomKey = () =>
    deliver(delivery({ type: 'room_key', conv: 'g:team', body: { group_id: 'team', session_id: 's-team-0' } }, { conv: 'g:team' }))
  /** Megolm deliveries still waiting for their room key. */
  const pendingMegolm = async () => (await db.kvEntries('pending_megolm/')).map((e) => e.value)
  /** Controls still waiting for their target. */
  const pendingCtl = async () => (await db.kvEntries('pending_ctl/')).map((e) => e.value)
  const wasSeen = (d: FrameData) => db.hasSeen(seenKey(d.from_user as string, d.from_device as string, d.msg_id as string))

  const stored = async (id: string) => (await db.getMessage(id)) as unknown as Message | undefined
  const acked = () => transport.frames.filter((f) => f.kind === 'ack').flatMap((f) => f.data.ids as string[])
  const waitStatus = (id: string, status: string) =>
    vi.waitFor(async () => expect((await stored(id))?.status).toBe(status), { timeout: 10_000, interval: 5 })

  return {
    db, fake, transport, clock, group, seen, engine, delivery, deliver, roomKey, pendingMegolm, pendingCtl, wasSeen, stored, acked, waitStatus,
  }
}

/** Opens a sent Olm ciphertext of the fake crypto. */
const opened = (ciphertext: unknown): Envelope => JSON.parse(JSON.parse(ciphertext as string).text as string) as Envelope

afterEach(() => {
  vi.useRealTimers()
})

describe('send path', () => {
  it.each([
    ['sent', [], 'sent', 1],
    ['rate_limited', ['rate_limited'], 'sending', 1],
    ['timeout', ['timeout'], 'sending', 1],
    ['internal', ['internal'], 'sending', 1],
    ['disconnected', ['disconnected'], 'sending', 1],
    ['muted', ['muted'], 'failed', 1],
    ['too_large, the relay refusing the size', ['too_large'], 'failed', 1],
    ['one unknown_device is absorbed', ['unknown_device'], 'sent', 2],
    ['two unknown_device fail', ['unknown_device', 'unknown_device'], 'failed', 2],
  ])('reply %s → %s', async (_name, codes, status, requests) => {
    const s = await setup()
    for (const c of codes) s.transport.failNext(c)
    const m = await s.engine.sendText('u:bob', 'hi')
    await s.waitStatus(m.id, status)
    await vi.waitFor(() => expect(s.transport.sends()).toHaveLength(requests))
    if (codes.includes('unknown_device')) expect(s.fake.forgotten[0]).toEqual(['bob', 'me'])
    if (status !== 'sent') await vi.waitFor(() => expect(s.seen.errors).toHaveLength(1))
  })

  it('encrypts once per device of the peer and my other devices, franked, in one send', async () => {
    const s = await setup()
    const m = await s.engine.sendText('u:bob', 'hello', undefined, { entities: [{ type: 'spoiler', offset: 0, length: 2 }] })
    await s.waitStatus(m.id, 'sent')
    const [req] = s.transport.sends()
    expect(Object.keys(req!)).toEqual(['msg_id', 'conv', 'to', 'frank'])
    expect(req).toMatchObject({ msg_id: m.id, conv: 'u:bob' })
    const to = req!.to as { device_id: string; ciphertext: string; alg: string }[]
    expect(to.map((t) => t.device_id)).toEqual(['b1', 'm2'])
    const text = JSON.parse(to[0]!.ciphertext).text as string
    const env = JSON.parse(text) as Envelope
    expect(env).toMatchObject({ v: 1, id: m.id, conv: 'u:bob', type: 'text', sender: 'me', sender_device: 'm1' })
    expect(Object.keys(env)).toEqual(['v', 'id', 'conv', 'type', 'sender', 'sender_device', 'body', 'ts', 'fk'])
    const tag = bytesToBase64(hmacSha256(base64ToBytes(env.fk!), new TextEncoder().encode(text)))
    expect(req!.frank).toBe(tag)
  })

  it('fails with no_devices when only my own devices have keys, and sends nothing', async () => {
    const s = await setup({ devices: { me: ['m1', 'm2'], bob: [] } })
    const m = await s.engine.sendText('u:bob', 'hi')
    await s.waitStatus(m.id, 'failed')
    // the error is reported once the failed status is stored
    await vi.waitFor(() => expect(s.seen.errors.map((e) => (e as { code: string }).code)).toEqual(['no_devices']))
    expect(s.transport.sends()).toHaveLength(0)
  })

  it.each([
    ['without another device: delivered at once, no request', ['m1'], 0],
    ['with another device: sent to it, delivered', ['m1', 'm2'], 1],
  ])('saved messages %s', async (_name, mine, requests) => {
    const s = await setup({ devices: { me: mine } })
    const m = await s.engine.sendText('u:me', 'note')
    await s.waitStatus(m.id, 'delivered')
    expect(s.transport.sends()).toHaveLength(requests)
  })

  it('sends the room key first, marks it shared after, then the Megolm message', async () => {
    const s = await setup()
    const m = await s.engine.sendText('g:team', 'hi all')
    await s.waitStatus(m.id, 'sent')
    const [key, msg] = s.transport.sends()
    expect((key!.to as { device_id: string }[]).map((t) => t.device_id)).toEqual(['b1', 'c1', 'm2'])
    expect(opened((key!.to as { ciphertext: string }[])[0]!.ciphertext).type).toBe('room_key')
    expect(msg).toMatchObject({ msg_id: m.id, conv: 'g:team', alg: 'megolm.v1', to: [{ device_id: 'b1' }, { device_id: 'c1' }, { device_id: 'm2' }] })
    expect(s.fake.calls.filter((c) => !c.startsWith('encryptForUsers'))).toEqual(['prepareGroup', 'markShared', 'encryptGroup'])
    const second = await s.engine.sendText('g:team', 'again')
    await s.waitStatus(second.id, 'sent')
    expect(s.transport.sends()).toHaveLength(3)
  })

  it('a failed room-key send leaves the session unshared and the next attempt sends the key again', async () => {
    const s = await setup()
    s.transport.failNext('timeout')
    const m = await s.engine.sendText('g:team', 'hi')
    await vi.waitFor(() => expect(s.seen.errors).toHaveLength(1))
    expect(s.fake.calls).not.toContain('markShared')
    expect((await s.stored(m.id))!.status).toBe('sending')
    await s.engine.flushOutbox()
    const kinds = s.transport.sends().map((r) => (r.alg === 'megolm.v1' ? 'megolm' : opened((r.to as { ciphertext: string }[])[0]!.ciphertext).type))
    expect(kinds).toEqual(['room_key', 'room_key', 'megolm'])
    expect((await s.stored(m.id))!.status).toBe('sent')
  })

  it('a group where I am the only device makes the message sent without a request', async () => {
    const s = await setup({ devices: { me: ['m1'], bob: [] } })
    const m = await s.engine.sendText('g:team', 'alone')
    await s.waitStatus(m.id, 'sent')
    expect(s.transport.sends()).toHaveLength(0)
  })

  it('keeps the outbox offline, flushes it in time order on connection, one send per message', async () => {
    const s = await setup()
    s.transport.connected = false
    const a = await s.engine.sendText('u:bob', 'first')
    s.clock.now += 10
    const b = await s.engine.sendText('u:bob', 'second')
    s.transport.connected = true
    await Promise.all([s.engine.onConnected(), s.engine.flushOutbox(), s.engine.flushOutbox()])
    expect(s.transport.sends().map((r) => r.msg_id)).toEqual([a.id, b.id])
    expect(s.fake.refills).toBe(1)
    await s.waitStatus(b.id, 'sent')
  })

  it.each([
    ['a ciphertext over the limit', { me: ['m1'], bob: ['b1'] }, 'u:bob', 262_145],
    ['a group message over the limit', { me: ['m1'], bob: ['b1'] }, 'g:team', 262_145],
    ['a frame over the limit, six devices of ~200 KB', { me: ['m1', 'm2'], bob: ['b1', 'b2', 'b3', 'b4', 'b5'] }, 'u:bob', 200_000],
  ])('fails %s alone, and the outbox goes on behind it', async (_name, devices, conv, size) => {
    const s = await setup({ devices })
    s.transport.connected = false
    const big = await s.engine.sendText(conv, 'x'.repeat(size))
    s.clock.now += 10
    const after = await s.engine.sendText(conv, 'after')
    s.transport.connected = true
    await s.engine.onConnected()
    await s.waitStatus(big.id, 'failed')
    await s.waitStatus(after.id, 'sent')
    expect(s.transport.sends().map((r) => r.msg_id)).not.toContain(big.id)
    expect(s.seen.errors.map((e) => (e as { code: string }).code)).toEqual(['message_too_large'])
    // a later flush does not try it again
    await s.engine.flushOutbox()
    expect(s.transport.sends().filter((r) => r.msg_id === big.id)).toEqual([])
  })

  it('stores, shows and sends a new message at once while deliveries wait in the inbound queue', async () => {
    const s = await setup()
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    const decrypt = s.fake.decryptOlm.bind(s.fake)
    s.fake.decryptOlm = async (...args) => {
      await gate
      return decrypt(...args)
    }
    const incoming = s.delivery({ type: 'text', body: { text: 'incoming' } })
    s.engine.handleFrame({ t: 'deliver', d: incoming })
    const late = new Promise<never>((_, reject) => setTimeout(() => reject(new Error('the send waited behind receiving')), 500))
    const m = await Promise.race([s.engine.sendText('u:bob', 'mine'), late])
    expect(s.seen.messages.map((e) => e.m.id)).toEqual([m.id])
    expect((await s.stored(m.id))?.status).toBe('sending')
    await vi.waitFor(() => expect(s.transport.sends().map((r) => r.msg_id)).toEqual([m.id]))
    release()
    await s.waitStatus(m.id, 'sent')
    expect((await s.stored(incoming.msg_id as string))?.body).toEqual({ text: 'incoming' })
  })

  it('retries a rate-limited message on the 15 s timer with a new franking key', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const s = await setup()
    s.engine.start()
    s.transport.failNext('rate_limited')
    const m = await s.engine.sendText('u:bob', 'hi')
    await vi.waitFor(() => expect(s.seen.errors).toHaveLength(1))
    vi.advanceTimersByTime(15_000)
    await s.waitStatus(m.id, 'sent')
    const [first, second] = s.transport.sends()
    expect(first!.frank).not.toBe(second!.frank)
    s.engine.stop()
  })

  it.each([
    ['429 while claiming keys stays in the outbox', new ApiError(429, 'http_429', 'slow down'), 'sending'],
    ['a network failure stays in the outbox', new ApiError(0, 'network', 'offline'), 'sending'],
    ['a 400 fails', new ApiError(400, 'bad_request', 'no'), 'failed'],
  ])('%s', async (_name, err, status) => {
    const s = await setup()
    s.fake.encryptError = err
    const m = await s.engine.sendText('u:bob', 'hi')
    await vi.waitFor(() => expect(s.seen.errors).toHaveLength(1))
    expect((await s.stored(m.id))!.status).toBe(status)
  })

  it('never moves a delivered message back to sent when the reply comes after the notice', async () => {
    const s = await setup()
    let release!: (d: FrameData) => void
    s.transport.reply(new Promise<FrameData>((r) => (release = r)))
    const m = await s.engine.sendText('u:bob', 'hi')
    await vi.waitFor(() => expect(s.transport.sends()).toHaveLength(1))
    s.engine.handleFrame({ t: 'delivered', d: { msg_id: m.id, user_id: 'bob' } })
    await s.waitStatus(m.id, 'delivered')
    release({})
    await vi.waitFor(() => expect(s.seen.messages.filter((e) => e.m.id === m.id)).toHaveLength(2))
    await s.engine.idle()
    expect((await s.stored(m.id))!.status).toBe('delivered')
  })

  it.each([
    ['from the peer', 'bob', 'u:bob', 'delivered'],
    ['from my other device in a direct chat', 'me', 'u:bob', 'sent'],
    ['from my other device in saved messages', 'me', 'u:me', 'delivered'],
  ])('a delivered notice %s', async (_name, user, conv, want) => {
    const s = await setup({ devices: { me: ['m1', 'm2'], bob: ['b1'] } })
    const m = await s.engine.sendText(conv, 'hi')
    await s.waitStatus(m.id, conv === 'u:me' ? 'delivered' : 'sent')
    await s.engine.onDelivered({ msg_id: m.id, user_id: user })
    expect((await s.stored(m.id))!.status).toBe(want)
  })

  it('keeps no key to a sent view-once file', async () => {
    const s = await setup()
    const m = await s.engine.sendMessage('u:bob', 'view_once', { kind: 'image', file_id: 'f1', key: 'K', iv: 'I' })
    await s.waitStatus(m.id, 'sent')
    expect((await s.stored(m.id))!.body).toEqual({ kind: 'image' })
  })

  it('sends a whisper with Olm to the listed users only and then its notice to the group', async () => {
    const s = await setup()
    const m = await s.engine.sendText('g:team', 'psst', undefined, { whisper: ['bob'] })
    await s.waitStatus(m.id, 'sent')
    await vi.waitFor(() => expect(s.transport.sends()).toHaveLength(3))
    const [whisper] = s.transport.sends()
    expect((whisper!.to as { device_id: string }[]).map((t) => t.device_id)).toEqual(['b1', 'm2'])
    expect(opened((whisper!.to as { ciphertext: string }[])[0]!.ciphertext).whisper).toEqual(['bob'])
    await expect(s.engine.sendText('g:team', 'x', undefined, { whisper: ['me'] })).rejects.toThrow('bad_whisper')
  })
})

describe('receive path', () => {
  it('stores a message, acknowledges it, and only acknowledges a second copy', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'text', body: { text: 'hi' } })
    await s.deliver(d, d)
    const m = await s.stored(d.msg_id as string)
    expect(m).toMatchObject({ conv_id: 'u:bob', sender_user: 'bob', status: 'received', body: { text: 'hi' } })
    expect(s.seen.messages.filter((e) => e.isNew)).toHaveLength(1)
    await vi.waitFor(() => expect(s.acked()).toEqual([d.qid, d.qid]))
  })

  it('neither processes nor acknowledges a frame without qid', async () => {
    const s = await setup()
    const { qid: _q, ...d } = s.delivery({ type: 'text', body: { text: 'hi' } })
    await s.deliver(d)
    expect(await s.stored(d.msg_id as string)).toBeUndefined()
    await new Promise((r) => setTimeout(r, 20))
    expect(s.acked()).toEqual([])
  })

  it.each<[string, Partial<Envelope> & { type: string }, Record<string, unknown>, 'placeholder' | 'none' | 'stored']>([
    ['version 2', { type: 'text', v: 2 as 1 }, {}, 'placeholder'],
    ['a null body', { type: 'text', body: null as unknown as Record<string, unknown> }, {}, 'placeholder'],
    ['not JSON', { type: 'text' }, { plaintext: 'nope' }, 'placeholder'],
    ['the envelope conv of the wrong direction', { type: 'text', conv: 'u:bob' }, {}, 'placeholder'],
    ['Megolm in a direct chat', { type: 'text' }, { alg: 'megolm.v1' }, 'placeholder'],
    ['an unknown algorithm', { type: 'text' }, { alg: 'rot13' }, 'placeholder'],
    ['a scheduled delivery without its key', { type: 'text' }, { alg: 'sched.v1' }, 'placeholder'],
    ['an oversize ciphertext', { type: 'text' }, { ciphertext: 'x'.repeat(1_048_577) }, 'placeholder'],
    ['a forced decrypt failure', { type: 'text' }, { ciphertext: JSON.stringify({ fail: 'identity_mismatch' }) }, 'placeholder'],
    ['a frame filed under another peer', { type: 'text', sender: 'bob' }, { conv: 'u:carol' }, 'placeholder'],
    ['another sender than the frame', { type: 'text', sender: 'carol' }, { from_user: 'bob', from_device: 'b1' }, 'none'],
    ['another device than the frame', { type: 'text', sender_device: 'b9' }, { from_device: 'b1' }, 'none'],
    ['an unknown control kind', { type: 'future_ctl', ctl: true }, {}, 'none'],
    ['an unknown stored kind', { type: 'future_kind' }, {}, 'stored'],
  ])('%s', async (_name, env, frame, want) => {
    const s = await setup()
    const d = s.delivery(env, frame)
    await s.deliver(d)
    const m = await s.stored(d.msg_id as string)
    if (want === 'none') expect(m).toBeUndefined()
    if (want === 'placeholder') expect(m).toMatchObject({ status: 'undecryptable', body: {}, type: 'text' })
    if (want === 'stored') expect(m?.status).toBe('received')
    expect(await s.wasSeen(d)).toBe(true)
    await vi.waitFor(() => expect(s.acked()).toContain(d.qid))
  })

  it('drops a control filed under another peer instead of applying it there', async () => {
    const s = await setup()
    const mine = s.delivery({ type: 'text', sender: 'carol', body: { text: 'from carol' } })
    await s.deliver(mine)
    const forged = s.delivery({ type: 'delete', sender: 'bob', body: { ids: [mine.msg_id] }, ctl: true }, { conv: 'u:carol' })
    const react = s.delivery({ type: 'reaction', sender: 'bob', body: { target: mine.msg_id, emoji: '👍' }, ctl: true }, { conv: 'u:carol' })
    await s.deliver(forged, react)
    const m = await s.stored(mine.msg_id as string)
    expect(m?.reactions).toBeUndefined()
    expect(await s.pendingCtl()).toEqual([])
    expect(s.seen.errors).toEqual([])
  })

  it('acknowledges malformed frames and keeps the queue going', async () => {
    const s = await setup()
    const good = s.delivery({ type: 'text', body: { text: 'after' } })
    const bad: FrameData[] = [
      { ...s.delivery({ type: 'text' }), from_user: 7 },
      { ...s.delivery({ type: 'text' }), ciphertext: { x: 1 } },
      { ...s.delivery({ type: 'text' }), conv: 'x:1' },
      { ...s.delivery({ type: 'text' }), ts: 'late' },
    ]
    await s.deliver(...bad, good)
    expect((await s.stored(good.msg_id as string))?.body).toEqual({ text: 'after' })
    await vi.waitFor(() => expect(s.acked()).toEqual([...bad.map((b) => b.qid), good.qid]))
    for (const b of bad) expect(await s.stored(b.msg_id as string)).toBeUndefined()
  })

  it('never replaces a stored message with a placeholder when a copy comes again', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'text', body: { text: 'keep me' } })
    await s.deliver(d)
    await s.db.db.delete('seen', d.msg_id as string)
    await s.deliver({ ...d, ciphertext: JSON.stringify({ fail: 'no_session' }) })
    expect(await s.stored(d.msg_id as string)).toMatchObject({ status: 'received', body: { text: 'keep me' } })
  })

  it('keeps Megolm messages that arrive before their room key and stores them in order when it comes', async () => {
    const s = await setup()
    const group = (text: string) => s.delivery({ type: 'text', conv: 'g:team', body: { text } }, { alg: 'megolm.v1', conv: 'g:team' })
    const ds = [group('one'), group('two'), group('three')]
    await s.deliver(...ds)
    expect(await s.stored(ds[0]!.msg_id as string)).toBeUndefined()
    expect(await s.pendingMegolm()).toHaveLength(3)
    const key = s.delivery({ type: 'room_key', conv: 'g:team', body: { group_id: 'team', session_id: 's-team-0', session_key: 'k' } }, { conv: 'g:team' })
    await s.deliver(key)
    const order = s.seen.messages.filter((e) => e.isNew).map((e) => e.m.body.text)
    expect(order).toEqual(['one', 'two', 'three'])
    expect(await s.pendingMegolm()).toEqual([])
  })

  it('keeps of a waiting control only what it uses, one record each', async () => {
    const s = await setup()
    const msg = s.delivery({ type: 'text', body: { text: 'hi' } })
    const junk = 'x'.repeat(200_000)
    const reactions = ['👍', '🎉', '❤️'].map((emoji, i) =>
      s.delivery({ type: 'reaction', ctl: true, body: { target: msg.msg_id, emoji, junk }, ts: T0 + i }, { ts: T0 + i }),
    )
    await s.deliver(...reactions)
    const waiting = await s.db.kvSizes('pending_ctl/')
    expect(waiting).toHaveLength(3)
    expect(Math.max(...waiting.map((e) => e.bytes))).toBeLessThan(1_000)
    await s.deliver(msg)
    expect((await s.stored(msg.msg_id as string))?.reactions).toEqual({ bob: { e: '❤️', ts: T0 + 2 } })
    expect(await s.pendingCtl()).toEqual([])
  })

  it('moves waiting lists stored as one value into a record per item', async () => {
    const s = await setup()
    const msg = s.delivery({ type: 'text', body: { text: 'hi' } })
    const group = s.delivery({ type: 'text', conv: 'g:team', body: { text: 'early' } }, { alg: 'megolm.v1', conv: 'g:team' })
    const { qid: _q, ...waiting } = group
    await s.db.setKV('pending_megolm', [{ ...waiting, qid: '9' }, { bogus: true }])
    const action = { type: 'reaction', target: msg.msg_id, conv: 'u:bob', from: 'bob', ts: T0, body: { target: msg.msg_id, emoji: '👍' } }
    await s.db.setKV('pending_ctl', [action])
    await s.deliver(msg)
    expect((await s.stored(msg.msg_id as string))?.reactions).toEqual({ bob: { e: '👍', ts: T0 } })
    await s.roomKey()
    expect((await s.stored(group.msg_id as string))?.body).toEqual({ text: 'early' })
    expect(await s.db.getKV('pending_megolm')).toBeUndefined()
    expect(await s.db.getKV('pending_ctl')).toBeUndefined()
    expect(await s.pendingMegolm()).toEqual([])
  })

  it('shows a delivery too large to wait for its room key as unreadable, with a report', async () => {
    const s = await setup()
    const text = 'x'.repeat(1_040_000)
    const big = s.delivery({ type: 'text', conv: 'g:team', body: { text } }, { alg: 'megolm.v1', conv: 'g:team', frank: 'f'.repeat(20_000) })
    await s.deliver(big)
    expect(await s.stored(big.msg_id as string)).toMatchObject({ status: 'undecryptable' })
    expect(s.seen.errors.map((e) => (e as { code?: string }).code)).toContain('pending_too_large')
    expect(await s.pendingMegolm()).toEqual([])
  })

  it.each([
    ['an Olm', false],
    ['a Megolm', true],
  ])('keeps %s delivery whose storing failed and stores it at the next connection', async (_name, group) => {
    const s = await setup()
    if (group) await s.roomKey()
    const d = group
      ? s.delivery({ type: 'text', conv: 'g:team', body: { text: 'kept' } }, { conv: 'g:team', alg: 'megolm.v1' })
      : s.delivery({ type: 'text', body: { text: 'kept' } })
    vi.spyOn(s.db, 'putMessage').mockRejectedValueOnce(new Error('disk full'))
    await s.deliver(d)
    expect(await s.stored(d.msg_id as string)).toBeUndefined()
    expect(s.seen.errors).toEqual([new Error('disk full')])
    // An Olm message does not open twice: what was decrypted must be what is kept.
    vi.spyOn(s.fake, 'decryptOlm').mockRejectedValue(new Error('used'))
    await s.engine.onConnected()
    await s.engine.idle()
    expect(await s.stored(d.msg_id as string)).toMatchObject({ body: { text: 'kept' }, status: 'received' })
    expect(await s.wasSeen(d)).toBe(true)
    expect(await s.db.kvSizes('inbound_retry/')).toEqual([])
    await vi.waitFor(() => expect(s.acked()).toContain(d.qid))
  })

  it('keeps a delivery with its plaintext when marking it seen fails, and settles it at the next try', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'text', body: { text: 'marked' } })
    vi.spyOn(s.db, 'markSeen').mockRejectedValueOnce(new Error('disk full'))
    await s.deliver(d)
    expect(s.seen.errors).toEqual([new Error('disk full')])
    expect(await s.wasSeen(d)).toBe(false)
    expect((await s.db.kvSizes('inbound_retry/')).length).toBe(1)
    // kept, so the relay may forget it
    await vi.waitFor(() => expect(s.acked()).toContain(d.qid))
    vi.spyOn(s.fake, 'decryptOlm').mockRejectedValue(new Error('used'))
    await s.engine.retryKept()
    expect(await s.stored(d.msg_id as string)).toMatchObject({ body: { text: 'marked' }, status: 'received' })
    expect(await s.wasSeen(d)).toBe(true)
    expect(await s.db.kvSizes('inbound_retry/')).toEqual([])
    expect(s.seen.messages.filter((e) => e.isNew && e.m.id === d.msg_id)).toHaveLength(1)
  })

  it.each([
    ['right behind it', 0],
    ['behind other deliveries', 3],
  ])('handles a copy that arrives in the same burst %s only once', async (_name, between) => {
    const s = await setup()
    const decrypt = vi.spyOn(s.fake, 'decryptOlm')
    const d = s.delivery({ type: 'text', body: { text: 'once' } })
    const others = Array.from({ length: between }, (_, i) => s.delivery({ type: 'text', body: { text: 'other ' + i } }))
    await s.deliver(d, ...others, { ...d, qid: 'again' })
    expect(decrypt).toHaveBeenCalledTimes(1 + between)
    expect(s.seen.messages.filter((e) => e.m.id === d.msg_id)).toHaveLength(1)
    expect(s.seen.errors).toEqual([])
    await vi.waitFor(() => expect(s.acked()).toHaveLength(2 + between))
    expect(s.acked()).toEqual(expect.arrayContaining([d.qid, 'again']))
  })

  it('gives up on a delivery after three more tries, with a report', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'text', body: { text: 'never' } })
    const put = vi.spyOn(s.db, 'putMessage').mockRejectedValue(new Error('disk full'))
    await s.deliver(d)
    for (let i = 0; i < 4; i++) await s.engine.retryKept()
    expect(put).toHaveBeenCalledTimes(4)
    expect(s.seen.errors.at(-1)).toMatchObject({ code: 'receive_gave_up', attempts: 4 })
    expect(await s.db.kvSizes('inbound_retry/')).toEqual([])
    expect(await s.wasSeen(d)).toBe(true)
  })

  it('leaves a delivery unacknowledged when the database cannot keep it, and takes the next copy', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'text', body: { text: 'again' } })
    vi.spyOn(s.db, 'putMessage').mockRejectedValueOnce(new Error('disk full'))
    vi.spyOn(s.db, 'setKV').mockRejectedValueOnce(new Error('disk full'))
    await s.deliver(d)
    await new Promise((r) => setTimeout(r, 20))
    expect(s.acked()).not.toContain(d.qid)
    vi.spyOn(s.fake, 'decryptOlm').mockRejectedValue(new Error('used'))
    await s.deliver(d)
    expect(await s.stored(d.msg_id as string)).toMatchObject({ body: { text: 'again' } })
    await vi.waitFor(() => expect(s.acked()).toContain(d.qid))
  })

  it('bounds a role lookup in time, keeps the delivery, and reuses a recent answer', async () => {
    let answer: (role: MemberRole) => void = () => undefined
    const roleOf = vi.fn((): Promise<MemberRole | undefined> | MemberRole => new Promise((r) => (answer = r)))
    const s = await setup({ roleOf, roleTimeoutMs: 20 })
    const target = s.delivery({ type: 'text', conv: 'g:team', body: { text: 't' } }, { conv: 'g:team' })
    const pin = (on: boolean) => s.delivery({ type: 'pin', conv: 'g:team', ctl: true, body: { target: target.msg_id, on }, ts: T0 + (on ? 1 : 2) }, { conv: 'g:team', ts: T0 + (on ? 1 : 2) })
    await s.deliver(target, pin(true))
    expect(s.seen.errors).toMatchObject([{ code: 'role_timeout' }])
    answer('admin')
    roleOf.mockImplementation(() => 'admin')
    await s.engine.retryKept()
    expect((await s.stored(target.msg_id as string))?.pin).toMatchObject({ on: true, by: 'bob' })
    roleOf.mockClear()
    await s.deliver(pin(false))
    expect((await s.stored(target.msg_id as string))?.pin).toMatchObject({ on: false })
    expect(roleOf).not.toHaveBeenCalled()
  })

  it('applies a reaction that arrived before its message', async () => {
    const s = await setup()
    const msg = s.delivery({ type: 'text', body: { text: 'hi' } })
    const react = s.delivery({ type: 'reaction', body: { target: msg.msg_id, emoji: '👍' }, ctl: true })
    await s.deliver(react, msg)
    expect((await s.stored(msg.msg_id as string))?.reactions).toEqual({ bob: { e: '👍', ts: react.ts } })
    expect(await s.pendingCtl()).toEqual([])
  })

  it.each([
    ['direct, switch on', 'u:bob', true, 'read'],
    ['direct, switch off', 'u:bob', false, 'sent'],
    ['in a group', 'g:team', true, 'sent'],
  ])('a read receipt from a peer, %s', async (_name, conv, rr, want) => {
    const s = await setup({ readReceipts: rr })
    const m = await s.engine.sendText(conv, 'hi')
    await s.waitStatus(m.id, 'sent')
    const receipt = conv === 'u:bob'
      ? s.delivery({ type: 'receipt', body: { kind: 'read', ids: [m.id] } })
      : s.delivery({ type: 'receipt', conv, body: { kind: 'read', ids: [m.id] } }, { conv, alg: 'megolm.v1' })
    if (conv !== 'u:bob') await s.roomKey()
    await s.deliver(receipt)
    expect(await s.pendingMegolm()).toEqual([])
    expect((await s.stored(m.id))!.status).toBe(want)
  })

  it('hands my own devices\' receipts on as a read sync', async () => {
    const s = await setup()
    await s.deliver(s.delivery({ type: 'receipt', sender: 'me', conv: 'u:bob', body: { kind: 'read', ids: ['A', 5, 'B'] } }))
    expect(s.seen.readSync).toEqual([['u:bob', ['A', 'B']]])
  })

  it.each([
    ['lists from my other device in my own chat', { type: 'lists', sender: 'me', conv: 'u:me', ctl: true as const }, {}, 1],
    ['lists from a peer', { type: 'lists', ctl: true as const }, {}, 0],
    ['lists over Megolm', { type: 'lists', sender: 'me', conv: 'g:team', ctl: true as const }, { alg: 'megolm.v1', conv: 'g:team' }, 0],
  ])('%s', async (_name, env, frame, n) => {
    const s = await setup()
    if ('alg' in frame) await s.roomKey()
    await s.deliver(s.delivery({ body: { themes: [] }, ...env }, frame))
    expect(await s.pendingMegolm()).toEqual([])
    expect(s.seen.lists).toHaveLength(n)
  })

  it.each([
    ['pin', 'member', false],
    ['pin', 'admin', true],
    ['restrict', 'member', false],
    ['restrict', 'owner', true],
  ])('a group %s from a %s applies: %s', async (type, role, applies) => {
    const s = await setup({ roles: { bob: role as MemberRole } })
    const target = s.delivery({ type: 'text', conv: 'g:team', body: { text: 't' } }, { conv: 'g:team', alg: 'olm.v1' })
    await s.deliver(target)
    const body = type === 'pin' ? { target: target.msg_id, on: true } : { on: true }
    const d = s.delivery({ type, conv: 'g:team', body, ...(type === 'pin' ? { ctl: true as const } : {}) }, { conv: 'g:team' })
    await s.deliver(d)
    if (type === 'pin') expect((await s.stored(target.msg_id as string))?.pin !== undefined).toBe(applies)
    else expect((await s.stored(d.msg_id as string)) !== undefined).toBe(applies)
  })

  it('leaves no trace of a whisper that does not name me and stores one that does', async () => {
    const s = await setup()
    const other = s.delivery({ type: 'text', conv: 'g:team', whisper: ['carol'], body: { text: 'x' } }, { conv: 'g:team' })
    const mine = s.delivery({ type: 'text', conv: 'g:team', whisper: ['me', 'me'], body: { text: 'y' } }, { conv: 'g:team' })
    const megolm = s.delivery({ type: 'text', conv: 'g:team', whisper: ['me'], body: { text: 'z' } }, { conv: 'g:team', alg: 'megolm.v1' })
    await s.deliver(s.delivery({ type: 'room_key', conv: 'g:team', body: { group_id: 'team', session_id: 's-team-0' } }, { conv: 'g:team' }))
    await s.deliver(other, mine, megolm)
    expect(await s.stored(other.msg_id as string)).toBeUndefined()
    expect(await s.stored(megolm.msg_id as string)).toBeUndefined()
    expect((await s.stored(mine.msg_id as string))?.whisper).toEqual(['me'])
  })

  it('keeps franking evidence only when the tag checks and the sender is someone else', async () => {
    const s = await setup()
    const key = new Uint8Array(32).fill(7)
    const env = { type: 'text', body: { text: 'report me' }, fk: bytesToBase64(key) }
    const good = s.delivery(env)
    const text = JSON.parse(good.ciphertext as string).text as string
    const frank = bytesToBase64(hmacSha256(key, new TextEncoder().encode(text)))
    const bad = s.delivery(env)
    const own = s.delivery({ ...env, sender: 'me', conv: 'u:bob' })
    const ownText = JSON.parse(own.ciphertext as string).text as string
    const ownFrank = bytesToBase64(hmacSha256(key, new TextEncoder().encode(ownText)))
    await s.deliver(
      { ...good, frank, frank_sig: 'sig' },
      { ...bad, frank: frank.slice(0, 43) + 'A', frank_sig: 'sig' },
      { ...own, frank: ownFrank, frank_sig: 'sig' },
    )
    expect((await s.stored(good.msg_id as string))?.frank).toEqual({ p: text, c: frank, s: 'sig', ts: good.ts })
    expect((await s.stored(bad.msg_id as string))?.frank).toBeUndefined()
    expect((await s.stored(own.msg_id as string))).toMatchObject({ status: 'sent' })
    expect((await s.stored(own.msg_id as string))?.frank).toBeUndefined()
  })

  it('announces typing from ephemeral deliveries only, never storing or acknowledging them', async () => {
    const s = await setup()
    const typing = s.delivery({ type: 'typing', ctl: true, body: { on: true } }, { ephemeral: true, qid: undefined })
    const forged = s.delivery({ type: 'typing', ctl: true, body: { on: true } }, { ephemeral: true, conv: 'u:carol' })
    const stored = s.delivery({ type: 'typing', ctl: true, body: { on: true } })
    await s.deliver(typing, forged, stored)
    expect(s.seen.typing).toEqual([['u:bob', 'bob', true]])
    expect(await s.wasSeen(typing)).toBe(false)
    await vi.waitFor(() => expect(s.acked()).toEqual([stored.qid]))
  })

  it('moves a live share with updates that are newer and within a minute past its end', async () => {
    const s = await setup()
    const share = s.delivery({ type: 'live_location', body: { lat: 1, lng: 2, until: T0 + 60_000 } })
    await s.deliver(share)
    const update = (lat: number, ts: number) =>
      s.delivery({ type: 'live_location_update', ctl: true, body: { target: share.msg_id, lat, lng: 2 } }, { ephemeral: true, ts })
    await s.deliver(update(3, T0 + 1_000), update(4, T0 + 500), update(5, T0 + 120_001))
    expect((await s.stored(share.msg_id as string))?.live_last).toEqual({ lat: 3, lng: 2, ts: T0 + 1_000 })
  })

  it('acknowledges in batches of 200 and the rest after the delay', async () => {
    const s = await setup({ ackDelay: 300 })
    const ds = Array.from({ length: 450 }, () => s.delivery({ type: 'reaction', ctl: true, body: { target: 'nothing', emoji: 'x' } }))
    await s.deliver(...ds)
    await vi.waitFor(() => expect(s.acked()).toHaveLength(450))
    expect(s.transport.frames.filter((f) => f.kind === 'ack').map((f) => (f.data.ids as string[]).length)).toEqual([200, 200, 50])
  })

  it('takes group deliveries only from members, asking for the list again once on a miss', async () => {
    const s = await setup()
    const KEY = { group_id: 'team', session_id: 's-team-0', session_key: 'k' }
    const asDave = (env: Partial<Envelope> & { type: string }, f: Record<string, unknown> = {}) =>
      s.delivery({ conv: 'g:team', ...env }, { from_user: 'dave', from_device: 'd1', conv: 'g:team', ...f })
    const fromDave = () => [
      asDave({ type: 'room_key', body: KEY }),
      asDave({ type: 'text', body: { text: 'group' } }, { alg: 'megolm.v1' }),
      asDave({ type: 'text', whisper: ['me'], body: { text: 'whisper' } }),
      asDave({ type: 'group_history', ctl: true }),
    ]
    await s.deliver(s.delivery({ type: 'text', conv: 'g:team', body: { text: 'from bob' } }, { conv: 'g:team' }))
    expect(s.group.lookups).toEqual([false])

    const refused = fromDave()
    await s.deliver(...refused)
    expect(s.fake.known.has('s-team-0')).toBe(false)
    for (const d of refused) expect(await s.stored(d.msg_id as string)).toBeUndefined()
    expect(s.seen.calls).toEqual([])
    await vi.waitFor(() => expect(s.acked()).toEqual(expect.arrayContaining(refused.map((d) => d.qid))))
    // one fresh lookup for the first miss, the cached list for the rest
    expect(s.group.lookups).toEqual([false, false, true, false, false, false])

    // dave joins: the server's notice lets the next miss ask again at once
    s.group.members.push('dave')
    s.engine.handleFrame({ t: 'event', d: { kind: 'group_updated', group_id: 'team' } })
    const accepted = fromDave()
    await s.deliver(...accepted)
    expect(s.fake.known.get('s-team-0')).toEqual({ user: 'dave', device: 'd1' })
    expect((await s.stored(accepted[1]!.msg_id as string))?.body).toEqual({ text: 'group' })
    expect((await s.stored(accepted[2]!.msg_id as string))?.body).toEqual({ text: 'whisper' })
    expect(s.seen.calls).toEqual(['event:group_updated', 'groupHistory:team:dave'])
  })

  it('leaves a group delivery unacknowledged when the member list cannot be had', async () => {
    const s = await setup()
    s.group.failure = new ApiError(0, 'network', 'offline')
    const d = s.delivery({ type: 'text', conv: 'g:team', whisper: ['me'], body: { text: 'later' } }, { conv: 'g:team' })
    await s.deliver(d)
    expect(s.seen.errors).toEqual([s.group.failure])
    expect(await s.wasSeen(d)).toBe(false)
    // redelivered after the next connection
    s.group.failure = null
    await s.deliver(d)
    expect((await s.stored(d.msg_id as string))?.body).toEqual({ text: 'later' })
    await vi.waitFor(() => expect(s.acked()).toEqual([d.qid]))
  })

  it('opens a group session only for the user and device that sent its room key', async () => {
    const s = await setup()
    const key = s.delivery({ type: 'room_key', conv: 'g:team', body: { group_id: 'team', session_id: 's-team-0', session_key: 'k' } }, { conv: 'g:team' })
    const mine = await s.engine.sendText('g:team', 'mine')
    await s.deliver(key)
    // bob's device, relabelled by the relay as carol's, and as mine clearing the chat
    const asCarol = s.delivery({ type: 'text', conv: 'g:team', sender: 'carol', sender_device: 'b1', body: { text: 'spoofed' } },
      { alg: 'megolm.v1', conv: 'g:team' })
    const asMe = s.delivery({ type: 'clear', conv: 'g:team', sender: 'me', sender_device: 'b1', ctl: true, body: { before_ts: T0 + 1 } },
      { alg: 'megolm.v1', conv: 'g:team' })
    const fromBob = s.delivery({ type: 'text', conv: 'g:team', body: { text: 'real' } }, { alg: 'megolm.v1', conv: 'g:team' })
    await s.deliver(asCarol, asMe, fromBob)
    for (const d of [asCarol, asMe]) expect((await s.stored(d.msg_id as string))?.status).toBe('undecryptable')
    expect((await s.stored(mine.id))?.body).toEqual({ text: 'mine' })
    expect((await s.stored(fromBob.msg_id as string))?.body).toEqual({ text: 'real' })
  })
})

describe('control messages', () => {
  async function withPeerMessage(o: Setup = {}) {
    const s = await setup(o)
    const d = s.delivery({ type: 'text', body: { text: 'hello' } })
    await s.deliver(d)
    return { ...s, target: d.msg_id as string }
  }

  it('recalls within 120 s and refuses later; receivers ignore a recall delivered after 150 s', async () => {
    const s = await setup()
    const m = await s.engine.sendText('u:bob', 'oops')
    await s.waitStatus(m.id, 'sent')
    s.clock.now += 121_000
    await expect(s.engine.recall(m.id)).rejects.toThrow('recall_not_allowed')
    s.clock.now -= 2_000
    await s.engine.recall(m.id)
    expect(await s.stored(m.id)).toMatchObject({ recalled: true, body: {} })
    const peer = s.delivery({ type: 'text', body: { text: 'x' } })
    await s.deliver(peer)
    await s.deliver(s.delivery({ type: 'recall', body: { target: peer.msg_id } }, { ts: (peer.ts as number) + 151_000 }))
    expect((await s.stored(peer.msg_id as string))?.recalled).toBeUndefined()
  })

  it('does not lose a reaction received while my own reaction is being sent', async () => {
    const s = await withPeerMessage()
    let release!: (d: FrameData) => void
    s.transport.reply(new Promise<FrameData>((r) => (release = r)))
    const mine = s.engine.react(s.target, '👍')
    await vi.waitFor(() => expect(s.transport.sends()).toHaveLength(1))
    await s.deliver(s.delivery({ type: 'reaction', ctl: true, body: { target: s.target, emoji: '❤️' } }))
    release({})
    await mine
    expect(Object.keys((await s.stored(s.target))!.reactions!).sort()).toEqual(['bob', 'me'])
  })

  it.each([
    ['a bad emoji', '👍 👍', 'bad_reaction'],
    ['a word', 'yes', 'bad_reaction'],
  ])('refuses %s', async (_name, emoji, code) => {
    const s = await withPeerMessage()
    await expect(s.engine.react(s.target, emoji)).rejects.toThrow(code)
    expect(s.transport.sends()).toHaveLength(0)
  })

  it('edits within 15 minutes, applying the edit locally after the send', async () => {
    const s = await setup()
    const m = await s.engine.sendText('u:bob', 'helo')
    await s.waitStatus(m.id, 'sent')
    s.clock.now += 899_000
    await s.engine.edit(m.id, ' hello ')
    expect(await s.stored(m.id)).toMatchObject({ body: { text: 'hello' }, edited: true })
    const sends = s.transport.sends()
    expect(opened((sends[1]!.to as { ciphertext: string }[])[0]!.ciphertext)).toMatchObject({ type: 'edit', ctl: true, body: { target: m.id, text: 'hello' } })
    expect(sends[1]!.frank).toBeUndefined()
    s.clock.now += 2_000
    await expect(s.engine.edit(m.id, 'later')).rejects.toThrow('edit_not_allowed')
  })

  it('refuses a second choice in a single-choice poll and withdraws with []', async () => {
    const s = await setup()
    const d = s.delivery({ type: 'poll', body: { question: 'q', options: ['a', 'b'] } })
    await s.deliver(d)
    await expect(s.engine.vote(d.msg_id as string, [0, 1])).rejects.toThrow('bad_vote')
    await s.engine.vote(d.msg_id as string, [1])
    s.clock.now += 1
    await s.engine.vote(d.msg_id as string, [])
    expect((await s.stored(d.msg_id as string))?.votes?.me?.c).toEqual([])
  })

  it('deletes 250 messages for all in envelopes of 100, 100 and 50 ids', async () => {
    const s = await setup()
    const ids: string[] = []
    for (let i = 0; i < 250; i++) {
      const d = s.delivery({ type: 'text', body: { text: 't' + i } })
      ids.push(d.msg_id as string)
      s.engine.handleFrame({ t: 'deliver', d })
    }
    await s.engine.idle()
    expect(await s.engine.deleteMessages('u:bob', ids, true)).toBe(250)
    const sizes = s.transport.sends().map((r) => (opened((r.to as { ciphertext: string }[])[0]!.ciphertext).body.ids as string[]).length)
    expect(sizes).toEqual([100, 100, 50])
    expect(await s.db.countMessages()).toBe(0)
  })

  it('leaves a tombstone for a deletion that comes before its message', async () => {
    const s = await setup()
    const msg = s.delivery({ type: 'text', body: { text: 'late' } })
    await s.deliver(s.delivery({ type: 'delete', ctl: true, body: { ids: [msg.msg_id] } }))
    await s.deliver(msg)
    expect(await s.stored(msg.msg_id as string)).toBeUndefined()
    expect(await s.db.getKV('del_tombstones')).toEqual([])
  })

  it.each([
    ['from a peer in a group is ignored', 'bob', 'g:team', 1],
    ['from my own device clears', 'me', 'g:team', 0],
    ['from the peer of a direct chat clears', 'bob', 'u:bob', 0],
  ])('a clear %s', async (_name, from, conv, left) => {
    const s = await setup()
    const frameConv = from === 'me' || conv.startsWith('g') ? conv : 'u:bob'
    const msg = s.delivery({ type: 'text', conv: conv === 'u:bob' ? 'u:me' : conv, body: { text: 'x' } }, { conv: frameConv })
    await s.deliver(msg)
    s.clock.now += 10
    const envConv = conv === 'u:bob' ? 'u:me' : conv
    await s.deliver(s.delivery({ type: 'clear', sender: from, conv: envConv, ctl: true, body: { before_ts: s.clock.now } }, { conv: frameConv }))
    expect(await s.db.countMessages()).toBe(left)
  })

  it.each([
    ['1e300', 1e300],
    ['2^53', 2 ** 53],
    ['400 days ahead', T0 + 400 * 86_400_000],
  ])('clamps a clear dated %s to the time it arrived', async (_name, when) => {
    const s = await setup()
    const old = s.delivery({ type: 'text', body: { text: 'old' } })
    await s.deliver(old)
    s.clock.now += 10
    await s.deliver(s.delivery({ type: 'clear', ctl: true, ts: when, body: { before_ts: when } }, { ts: undefined }))
    expect(await s.stored(old.msg_id as string)).toBeUndefined()
    s.clock.now += 10
    const next = s.delivery({ type: 'text', body: { text: 'after the clear' } })
    await s.deliver(next)
    expect((await s.stored(next.msg_id as string))?.body).toEqual({ text: 'after the clear' })
  })

  it('keeps messages that arrive after a local clear when the local clock runs ahead', async () => {
    const s = await setup()
    // This device's clock is a minute ahead of the server's.
    const first = s.delivery({ type: 'text', body: { text: 'old' } }, { ts: T0 - 60_000 })
    const queued = s.delivery({ type: 'text', body: { text: 'queued for an hour' } }, { ts: T0 - 3_660_000 })
    await s.deliver(first, queued)
    await s.engine.clearHistory('u:bob', false, false)
    expect(await s.stored(first.msg_id as string)).toBeUndefined()
    expect(await s.stored(queued.msg_id as string)).toBeUndefined()
    const late = s.delivery({ type: 'text', body: { text: 'sent before the clear' } }, { ts: T0 - 60_500 })
    await s.deliver(late)
    expect(await s.stored(late.msg_id as string)).toBeUndefined()
    const next = s.delivery({ type: 'text', body: { text: 'new' } }, { ts: T0 - 59_000 })
    await s.deliver(next)
    expect((await s.stored(next.msg_id as string))?.body).toEqual({ text: 'new' })
  })

  it('queues deletions that cannot be sent and sends them at the next connection', async () => {
    const s = await withPeerMessage()
    s.transport.connected = false
    await s.engine.deleteMessages('u:bob', [s.target], true)
    expect(await s.db.getKV<unknown[]>('del_outbox')).toHaveLength(1)
    s.transport.connected = true
    s.transport.failNext('timeout')
    await s.engine.onConnected()
    expect(await s.db.getKV<unknown[]>('del_outbox')).toHaveLength(1)
    await s.engine.flushDeleteOutbox()
    expect(await s.db.getKV('del_outbox')).toEqual([])
    expect(s.transport.sends()).toHaveLength(2)
  })

  it('sends my read receipts only to my own devices while my switch is off, 500 ids a receipt', async () => {
    const s = await setup({ readReceipts: false })
    const ids = Array.from({ length: 501 }, (_, i) => 'id' + i)
    await s.engine.sendReadReceipt('u:bob', ids)
    const sends = s.transport.sends()
    expect(sends.map((r) => (r.to as { device_id: string }[]).map((t) => t.device_id))).toEqual([['m2'], ['m2']])
    expect(sends.map((r) => (opened((r.to as { ciphertext: string }[])[0]!.ciphertext).body.ids as string[]).length)).toEqual([500, 1])
  })
})

describe('senders for other parts', () => {
  it('sends a transfer offer only to the named device of mine, or fails without keys', async () => {
    const s = await setup({ devices: { me: ['m1', 'm2', 'm3'] } })
    await s.engine.sendTransferOffer('m3', { code: 'x' })
    const [req] = s.transport.sends()
    expect(req).toMatchObject({ conv: 'u:me', to: [{ device_id: 'm3' }] })
    expect(opened((req!.to as { ciphertext: string }[])[0]!.ciphertext)).toMatchObject({ type: 'xfer_offer', ctl: true })
    await expect(s.engine.sendTransferOffer('m9', {})).rejects.toMatchObject({ code: 'no_devices' })
  })

  it('sends group history only to the given users and nothing when they have no devices', async () => {
    const s = await setup()
    await s.engine.sendGroupHistory('team', ['carol'], { n: 1 })
    await s.engine.sendGroupHistory('team', ['nobody'], { n: 1 })
    expect(s.transport.sends().map((r) => (r.to as { device_id: string }[]).map((t) => t.device_id))).toEqual([['c1']])
  })

  it('sends story controls per user, waiting out rate limits and reporting who was not reached', async () => {
    const s = await setup({ devices: { me: ['m1'], bob: ['b1'], carol: ['c1'], dave: [] } })
    const waits: number[] = []
    s.transport.failNext('rate_limited', 2)
    s.transport.reply({}, new SocketError('unknown_device', 'x'))
    const failed = await s.engine.sendStoryCtl(['bob', 'carol', 'dave', 'me', 'bob'], 'story_view', (u) => ({ story_id: 's-' + u }), {
      sleep: async (ms) => void waits.push(ms),
    })
    expect(failed).toEqual(['dave'])
    expect(waits).toEqual([1_500, 3_000])
    expect(s.fake.forgotten).toEqual([['carol']])
    const bodies = s.transport.sends().map((r) => opened((r.to as { ciphertext: string }[])[0]!.ciphertext).body)
    expect(bodies.at(-1)).toEqual({ story_id: 's-carol' })
  })
})

describe('dispatch gates', () => {
  const KEY = bytesToBase64(new Uint8Array(32).fill(1))
  const OFFER = { sid: 'AbCdEfGhIjKlMnOpQr_-09', key: KEY.replace(/=+$/, '').replace(/\//g, '_').replace(/\+/g, '-'), kind: 'history', since: 0 }
  it.each<[string, Partial<Envelope> & { type: string }, Record<string, unknown>, string[]]>([
    ['a call signal over Olm', { type: 'call_signal', body: { kind: 'invite' } }, {}, ['callSignal']],
    ['a call signal over Megolm', { type: 'call_signal', conv: 'g:team', body: {} }, { alg: 'megolm.v1', conv: 'g:team' }, []],
    ['a valid profile key', { type: 'profile_key', body: { key: KEY, version: 3 } }, {}, ['profileKey:bob:3']],
    ['a profile key of 31 bytes', { type: 'profile_key', body: { key: bytesToBase64(new Uint8Array(31)), version: 3 } }, {}, []],
    ['a profile key with a negative version', { type: 'profile_key', body: { key: KEY, version: -1 } }, {}, []],
    ['a profile key in a group', { type: 'profile_key', conv: 'g:team', body: { key: KEY, version: 1 } }, { conv: 'g:team' }, []],
    ['a transfer offer from my other device', { type: 'xfer_offer', sender: 'me', conv: 'u:me', ctl: true, body: OFFER }, {}, ['xferOffer:m2']],
    ['a malformed transfer offer', { type: 'xfer_offer', sender: 'me', conv: 'u:me', ctl: true, body: { ...OFFER, since: -1 } }, {}, []],
    ['a transfer offer from a peer', { type: 'xfer_offer', ctl: true }, {}, []],
    ['a transfer offer 16 minutes old', { type: 'xfer_offer', sender: 'me', conv: 'u:me', ctl: true, ts: T0 - 960_000 }, {}, []],
    ['a story from a peer', { type: 'story', ctl: true }, {}, ['story:story']],
    ['story preferences from a peer', { type: 'story_prefs', ctl: true }, {}, []],
    ['story preferences from my device', { type: 'story_prefs', sender: 'me', conv: 'u:me', ctl: true }, {}, ['story:story_prefs']],
    ['group history from a member', { type: 'group_history', conv: 'g:team', ctl: true }, { conv: 'g:team' }, ['groupHistory:team:bob']],
    ['group history in a direct chat', { type: 'group_history', ctl: true }, {}, []],
    ['a chat theme, normalised', { type: 'chat_theme', body: { theme: 'ocean', bg: 'plaid' } }, {}, ['chatTheme:u:bob:ocean:none']],
    ['a chat theme in a group', { type: 'chat_theme', conv: 'g:team', body: { theme: 'ocean', bg: 'dots' } }, { conv: 'g:team' }, []],
  ])('%s', async (_name, env, frame, want) => {
    const s = await setup()
    if (frame.alg === 'megolm.v1') await s.roomKey()
    await s.deliver(s.delivery(env, frame))
    expect(await s.pendingMegolm()).toEqual([])
    expect(s.seen.calls).toEqual(want)
  })

  it('stores whisper notices from others that do not name me', async () => {
    const s = await setup()
    const other = s.delivery({ type: 'whisper_notice', conv: 'g:team', ctl: true, ttl: 30, body: { target: 'W1', to: ['carol'] } }, { conv: 'g:team' })
    const naming = s.delivery({ type: 'whisper_notice', conv: 'g:team', ctl: true, body: { target: 'W2', to: ['me'] } }, { conv: 'g:team' })
    await s.deliver(other, naming)
    expect(await s.stored(other.msg_id as string)).toMatchObject({ type: 'whisper_notice', body: { target: 'W1', to: ['carol'] } })
    expect((await s.stored(other.msg_id as string))?.ttl).toBeUndefined()
    expect(await s.stored(naming.msg_id as string)).toBeUndefined()
  })

  it('forgets a pending control after seven days', async () => {
    const s = await setup()
    const msg = s.delivery({ type: 'text', body: { text: 'hi' } })
    await s.deliver(s.delivery({ type: 'reaction', ctl: true, body: { target: msg.msg_id, emoji: '👍' } }))
    s.clock.now += 604_800_001
    await s.deliver(s.delivery({ type: 'reaction', ctl: true, body: { target: 'other', emoji: '👍' } }))
    await s.deliver({ ...msg, ts: s.clock.now })
    expect((await s.stored(msg.msg_id as string))?.reactions).toBeUndefined()
  })

  it.each([
    ['devices_changed', { user_id: 'bob' }, [['bob']]],
    ['device_revoked', { device_id: 'm2' }, [['me']]],
    ['contact_added', {}, ['all']],
    ['announcement', {}, []],
  ])('a %s event forgets device lists as needed and is passed on', async (kind, extra, forgotten) => {
    const s = await setup()
    s.engine.handleFrame({ t: 'event', d: { kind, ...extra } })
    expect(s.fake.forgotten).toEqual(forgotten)
    expect(s.seen.calls).toEqual(['event:' + kind])
  })

  it('refills one-time keys shortly after a delivery used one', async () => {
    const s = await setup()
    s.fake.needsRefill = true
    await s.deliver(s.delivery({ type: 'text', body: { text: 'first contact' } }), s.delivery({ type: 'text', body: { text: 'again' } }))
    await vi.waitFor(() => expect(s.fake.refills).toBe(1), { timeout: 2_000 })
  })

  it('fails a whisper when none of its readers has a device, even though I have another', async () => {
    const s = await setup({ devices: { me: ['m1', 'm2'], bob: [], carol: ['c1'] } })
    const m = await s.engine.sendText('g:team', 'psst', undefined, { whisper: ['bob'] })
    await s.waitStatus(m.id, 'failed')
    expect(s.transport.sends()).toHaveLength(0)
  })
})

describe('bad input', () => {
  const bodies: Record<string, unknown>[] = [
    { target: 5 },
    { target: 'x'.repeat(100), emoji: '👍' },
    { ids: 'all' },
    { ids: [null] },
    { on: 'yes', target: 'T' },
    { emoji: {}, target: 'T' },
    { before_ts: -1 },
    { before_ts: 'now', chat: 'yes' },
    { to: 'me', target: 1 },
    { choices: 'all', target: 'T' },
    { lat: 'x', lng: 1, target: 'T' },
    { kind: 'read', ids: [1, {}] },
    { theme: 1, bg: [] },
    { group_id: 1, session_id: {} },
    { key: 7, version: 'one' },
  ]

  it('makes a placeholder of a body nested too deep, and keeps what waits for that id', async () => {
    const s = await setup()
    const env = s.delivery({ type: 'text', body: {} })
    const plain = JSON.parse(JSON.parse(env.ciphertext as string).text as string) as Envelope
    const deep = '{"a":'.repeat(20_000) + '1' + '}'.repeat(20_000)
    const text = JSON.stringify({ ...plain, body: { text: 'x' } }).replace('{"text":"x"}', deep)
    const reaction = s.delivery({ type: 'reaction', ctl: true, body: { target: env.msg_id, emoji: '👍' } })
    await s.deliver(reaction, { ...env, ciphertext: olmText('m1', text) })
    expect(await s.stored(env.msg_id as string)).toMatchObject({ status: 'undecryptable', body: {} })
    expect(await s.pendingCtl()).toHaveLength(1)
    expect(s.seen.errors).toEqual([])
    await vi.waitFor(() => expect(s.acked()).toContain(env.qid))
  })

  it('keeps a reply target only when it is an id, and never in the clear', async () => {
    const s = await setup()
    const cases: [unknown, string | undefined][] = [['R1', 'R1'], ['x'.repeat(65), undefined], [7, undefined], [{ id: 'R1' }, undefined], ['', undefined]]
    for (const [id, want] of cases) {
      const d = s.delivery({ type: 'reply', body: { text: 'r', reply_to: { id, sender: 'me', preview: '' } } })
      await s.deliver(d)
      expect((await s.stored(d.msg_id as string))?.reply_to).toBe(want)
      const raw = await s.db.db.get('messages', d.msg_id as string)
      expect(typeof raw?.reply_to).toBe(want === undefined ? 'undefined' : 'object')
    }
  })

  it('drops or keeps as unsupported every malformed body, acknowledges it, and goes on', async () => {
    const s = await setup({ roles: { bob: 'admin' } })
    const target = s.delivery({ type: 'text', body: { text: 'target' } })
    await s.deliver(target)
    // a recall needs nothing but its target, so it is no malformed case here
    const kinds = [...CONTROL_KINDS, ...STORED_KINDS].filter((k) => k !== 'recall')
    const ds: FrameData[] = []
    for (const type of kinds) {
      for (const body of bodies) {
        const b = { ...body }
        if (b.target === 'T') b.target = target.msg_id
        ds.push(s.delivery({ type, body: b, ...(CONTROL_KINDS.includes(type as never) ? { ctl: true as const } : {}) }))
      }
    }
    const after = s.delivery({ type: 'text', body: { text: 'still here' } })
    await s.deliver(...ds, after)
    expect((await s.stored(after.msg_id as string))?.body).toEqual({ text: 'still here' })
    expect(await s.stored(target.msg_id as string)).toMatchObject({ body: { text: 'target' }, status: 'received' })
    expect((await s.stored(target.msg_id as string))?.reactions).toBeUndefined()
    for (const d of ds) {
      const m = await s.stored(d.msg_id as string)
      if (m) expect(STORED_KINDS).toContain(m.type)
    }
    expect(s.seen.errors.every((e) => (e as Error).name === 'DecryptError')).toBe(true)
    await vi.waitFor(() => expect(s.acked()).toHaveLength(ds.length + 2), { timeout: 3_000 })
  })
})

describe('scheduled deliveries', () => {
  const keyOf = (n: number) => new Uint8Array(32).fill(n)

  async function scheduled(s: Awaited<ReturnType<typeof setup>>, type: string, key: Uint8Array<ArrayBuffer>, from = 'bob', conv?: string): Promise<FrameData> {
    const env = conv ? s.delivery({ type, sender: from, conv, body: { text: 'at nine' } }, { conv }) : s.delivery({ type, sender: from, body: { text: 'at nine' } })
    const text = JSON.parse(env.ciphertext as string).text as string
    const device = from[0] + '1'
    return { ...env, alg: 'sched.v1', ciphertext: await sealScheduled(key, text, env.msg_id as string, from, device) }
  }

  it('opens a scheduled message with the first key its sender sent ahead, then forgets the key', async () => {
    const s = await setup()
    const d = await scheduled(s, 'text', keyOf(1))
    const key = (n: number) => s.delivery({ type: 'sched_key', ctl: true, body: { target: d.msg_id, key: bytesToBase64(keyOf(n)) } })
    await s.deliver(key(1), key(2), d)
    expect(await s.stored(d.msg_id as string)).toMatchObject({ status: 'received', body: { text: 'at nine' } })
    expect(await s.db.getKV('sched_keys')).toEqual({})
  })

  // Every member learns a scheduled message's id from its advance key; none may use it first.
  it.each<[string, Partial<Envelope> & { type: string }, Record<string, unknown>]>([
    ['a text', { type: 'text', body: { text: 'mine now' } }, {}],
    ['a reaction', { type: 'reaction', ctl: true, body: { target: 'x', emoji: '👍' } }, {}],
    ['an unreadable frame', { type: 'text' }, { ciphertext: JSON.stringify({ fail: 'bad_format' }) }],
  ])('keeps a scheduled message when another member first sends %s under its id', async (_name, env, frame) => {
    const s = await setup()
    const real = await scheduled(s, 'text', keyOf(1), 'bob', 'g:team')
    const id = real.msg_id as string
    const key = s.delivery({ type: 'sched_key', conv: 'g:team', ctl: true, body: { target: id, key: bytesToBase64(keyOf(1)) } }, { conv: 'g:team' })
    const spoof = s.delivery({ ...env, id, conv: 'g:team', sender: 'carol' }, { conv: 'g:team', ...frame })
    await s.deliver(key, spoof, real)
    expect(await s.stored(id)).toMatchObject({ sender_user: 'bob', status: 'received', body: { text: 'at nine' } })
  })

  it('tells deliveries of two senders under one id apart', async () => {
    const s = await setup()
    const reaction = s.delivery({ type: 'reaction', sender: 'carol', conv: 'g:team', ctl: true, body: { target: 'x', emoji: '👍' } }, { conv: 'g:team' })
    const text = s.delivery({ type: 'text', id: reaction.msg_id as string, conv: 'g:team', body: { text: 'hi' } }, { conv: 'g:team' })
    await s.deliver(reaction, text)
    expect(await s.stored(text.msg_id as string)).toMatchObject({ sender_user: 'bob', body: { text: 'hi' } })
    await s.deliver({ ...text, qid: 'again' })
    expect(s.seen.messages.filter((e) => e.isNew)).toHaveLength(1)
    await vi.waitFor(() => expect(s.acked()).toContain('again'))
  })

  // The first key names the id's owner: a delivery from anyone else under that id leaves nothing.
  it.each([
    ['a key from another sender', 'carol', 'text', undefined],
    ['a kind that cannot be scheduled', 'bob', 'sticker', 'undecryptable'],
  ])('a scheduled message with %s', async (_name, keyFrom, type, status) => {
    const s = await setup()
    const d = await scheduled(s, type, keyOf(1))
    const key = s.delivery({ type: 'sched_key', sender: keyFrom, ctl: true, body: { target: d.msg_id, key: bytesToBase64(keyOf(1)) } })
    await s.deliver(key, d)
    expect(await s.db.getKV('sched_keys')).toHaveProperty([d.msg_id as string, 'from_user'], keyFrom)
    expect((await s.stored(d.msg_id as string))?.status).toBe(status)
    expect(await s.wasSeen(d)).toBe(true)
  })

  it('keeps at most 2,000 keys, none older than 400 days', async () => {
    const s = await setup()
    const entry = (at: number) => ({ key: 'k', from_user: 'bob', from_device: 'b1', conv: 'u:bob', at })
    const stored: Record<string, unknown> = { ancient: entry(T0 - 34_560_000_001) }
    for (let i = 0; i < 2_000; i++) stored['k' + i] = entry(T0 - 1_000_000 + i)
    await s.db.setKV('sched_keys', stored)
    await s.deliver(s.delivery({ type: 'sched_key', ctl: true, body: { target: 'NEW', key: bytesToBase64(keyOf(1)) } }))
    const keys = (await s.db.getKV<Record<string, unknown>>('sched_keys'))!
    expect(Object.keys(keys)).toHaveLength(2_000)
    expect(keys).toHaveProperty('NEW')
    expect(keys).not.toHaveProperty('ancient')
    expect(keys).not.toHaveProperty('k0')
    expect(keys).toHaveProperty('k1')
  })

  it('binds the payload to its message, sender and device', async () => {
    const key = keyOf(3)
    const sealed = await sealScheduled(key, JSON.stringify({ type: 'text' }), 'M1', 'bob', 'b1')
    await expect(openScheduled(bytesToBase64(key), sealed, 'M1', 'bob', 'b1')).resolves.toContain('text')
    for (const [id, user, device] of [['M2', 'bob', 'b1'], ['M1', 'eve', 'b1'], ['M1', 'bob', 'b2']]) {
      await expect(openScheduled(bytesToBase64(key), sealed, id!, user!, device!)).rejects.toMatchObject({ code: 'bad_format' })
    }
  })
})

describe('synchronised switches', () => {
  it('takes the later record from my other devices only, keeping a switch the record leaves out', async () => {
    const s = await setup()
    const prefs = (body: Record<string, unknown>, ts: number, sender = 'me') =>
      s.delivery({ type: 'prefs', sender, conv: 'u:me', ctl: true, ts, body })
    await s.deliver(
      prefs({ read_receipts: false, typing: false }, 100),
      prefs({ read_receipts: true }, 90),
      prefs({ read_receipts: true }, 110),
      prefs({ read_receipts: false }, 120, 'bob'),
      prefs({ typing: 'no' }, 130),
    )
    expect(s.seen.calls).toEqual(['prefs:false:false:100', 'prefs:true:false:110'])
    expect(await s.db.getKV('prefs')).toEqual({ read_receipts: true, typing: false, ts: 110 })
  })

  it('stores a record made offline and sends it to my other devices at the next connection', async () => {
    const s = await setup()
    s.transport.connected = false
    await s.engine.syncPrefs({ read_receipts: false, typing: true, ts: 42 })
    expect(await s.db.getKV('prefs')).toEqual({ read_receipts: false, typing: true, ts: 42 })
    s.transport.connected = true
    await s.engine.onConnected()
    await vi.waitFor(() => expect(s.transport.sends()).toHaveLength(1))
    const [req] = s.transport.sends()
    expect(req).toMatchObject({ conv: 'u:me', to: [{ device_id: 'm2' }] })
    expect(opened((req!.to as { ciphertext: string }[])[0]!.ciphertext)).toMatchObject({
      type: 'prefs', ctl: true, ts: 42, body: { read_receipts: false, typing: true },
    })
    await s.engine.onConnected()
    expect(s.transport.sends()).toHaveLength(1)
  })
})
