import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { errorText } from '../app/errorText'
import { ApiError } from '../net/apiError'
import { endedEntry, formatCallDuration } from './callLog'
import type { CallRecord, EndReason } from './callMachine'
import { advance, CALL_ID, callsHarness, KEY, settle } from './testing/callsHarness'

type Harness = ReturnType<typeof callsHarness>
let h: Harness

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(1_700_000_000_000)
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})

afterEach(() => {
  h?.done()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const kinds = () => h.sent().map((s) => [s.body.kind, s.body.reason ?? ''])

async function ringing(media: 'audio' | 'video' = 'video', conv = 'u:bob', from = 'bob:b1') {
  h.signal(from, conv, { kind: 'invite', media, e2ee_key: KEY })
  await settle()
}

describe('a direct call', () => {
  it('places, connects, hangs up and logs in order', async () => {
    h = callsHarness()
    await h.store.start('u:bob', 'video', false)
    await settle()
    const [invite] = h.sent()
    expect(invite).toMatchObject({ to: ['a2', 'b1', 'b2'], body: { kind: 'invite', media: 'video' }, push: 'call' })
    expect(h.requests[0]).toMatchObject({ path: '/v1/calls/token', body: { conv: 'u:bob', call_id: invite!.body.call_id } })
    expect(h.requests[0]!.body.media).toBeUndefined()
    const s = h.session()!
    expect(s.connects).toEqual([
      { url: 'wss://media.test', token: 'room-token', key: invite!.body.e2ee_key, video: true, index: 0 },
    ])
    expect(h.store.phase).toBe('outgoing')
    expect(h.tones).toEqual(['outgoing'])

    h.signal('bob:b1', 'u:bob', { kind: 'accept', call_id: invite!.body.call_id })
    await settle()
    expect(h.store.phase).toBe('active')
    expect(h.tones).toEqual(['outgoing', 'off'])
    s.setRemotes([{ identity: 'bob:b1', joinedAt: 2 }])
    expect(h.store.tiles.map((t) => t.identity)).toEqual(['ann:a1', 'bob:b1'])

    await advance(61_400)
    expect(h.store.duration).toBe(61)
    h.store.hangup()
    await settle()
    expect(kinds()).toEqual([
      ['invite', ''],
      ['end', 'hangup'],
    ])
    expect(s.closed).toBe(true)
    expect(h.store.phase).toBe('ended')
    expect(h.store.endReason).toBe('hangup')
    expect(h.logs.map((l) => [l.conv, l.user, l.entry])).toEqual([
      ['u:bob', 'ann', { call_id: invite!.body.call_id, dir: 'out', media: 'video', group: false, duration_s: 61, result: 'answered' }],
    ])
    await advance(2_499)
    expect(h.store.phase).toBe('ended')
    await advance(1)
    expect(h.store.phase).toBe('idle')
    expect(h.store.tiles).toEqual([])
  })

  it('an invite that cannot be sent fails the call and tells my other devices', async () => {
    h = callsHarness()
    h.crypto.devices.set('bob', [])
    await h.store.start('u:bob', 'audio', false)
    await settle()
    expect(h.fails).toHaveLength(1)
    expect((h.fails[0] as { code: string }).code).toBe('no_devices')
    expect(h.store.endReason).toBe('failed')
    expect(h.sent().map((s) => [s.to, s.body.kind, s.body.reason])).toEqual([[['a2'], 'end', 'failed']])
    expect(h.media.sessions.every((s) => s.closed)).toBe(true)
    expect(h.logs.map((l) => l.entry.result)).toEqual(['failed'])
  })

  it('refuses a second call and a browser without encoded media', async () => {
    h = callsHarness()
    h.media.mod.supported = false
    await h.store.start('u:bob', 'audio', false)
    expect(h.toasts).toEqual(['call.unsupported'])
    expect(h.sent()).toEqual([])
    h.media.mod.supported = true
    await h.store.start('u:bob', 'audio', false)
    await h.store.start('u:carl', 'audio', false)
    expect(h.toasts).toEqual(['call.unsupported', 'call.busy'])
  })

  it('answers with audio only, and a stale join keeps no session', async () => {
    h = callsHarness()
    let answer!: (v: unknown) => void
    h.routes['POST /v1/calls/token'] = () => new Promise((res) => (answer = res))
    await ringing('video')
    h.store.accept(false)
    await settle()
    expect(kinds()).toEqual([['accept', '']])
    expect(h.store.call?.media).toBe('audio')
    h.store.hangup()
    answer(h.grant)
    await settle()
    expect(h.media.sessions).toEqual([])

    // the call went away while the media was connecting
    h.routes['POST /v1/calls/token'] = () => h.grant
    await advance(3_000)
    h.media.mod.prepare = (s) => (s.holdConnect = true)
    h.signal('bob:b1', 'u:bob', { kind: 'invite', call_id: 'd'.repeat(22), e2ee_key: KEY })
    await settle()
    h.store.accept()
    await settle()
    const s = h.session()!
    h.signal('bob:b1', 'u:bob', { kind: 'end', call_id: 'd'.repeat(22), reason: 'hangup' })
    await settle()
    s.finishConnect()
    await settle()
    expect(s.closed).toBe(true)
    expect(h.store.endReason).toBe('remote_hangup')
  })
})

describe('token refusals', () => {
  it.each<[string, () => unknown, string]>([
    ['501', () => Promise.reject(new ApiError(501, 'calls_unavailable', 'off')), 'call.unavailable'],
    ['call_full', () => Promise.reject(new ApiError(409, 'call_full', 'full')), 'groupCall.full'],
    ['a grant without a token', () => ({ url: 'wss://media.test' }), 'call.unavailable'],
    ['forbidden', () => Promise.reject(new ApiError(403, 'forbidden', 'no')), errorText(new ApiError(403, 'forbidden', 'no'))],
  ])('%s ends the call as failed with its text', async (_name, answer, text) => {
    h = callsHarness()
    h.routes['POST /v1/calls/token'] = answer
    await h.store.start('u:bob', 'video', false)
    await settle()
    expect(h.toasts).toEqual([text])
    expect(h.store.endReason).toBe('failed')
    expect(kinds()).toEqual([
      ['invite', ''],
      ['end', 'failed'],
    ])
    expect(h.media.sessions).toEqual([])
  })

  it('no end-to-end media support fails before any token', async () => {
    h = callsHarness()
    await ringing()
    h.media.mod.supported = false
    h.store.accept()
    await settle()
    expect(h.toasts).toEqual(['call.unsupported'])
    expect(h.requests.filter((r) => r.path === '/v1/calls/token')).toEqual([])
    expect(kinds()).toEqual([
      ['accept', ''],
      ['end', 'failed'],
    ])
  })

  it('call_in_progress refreshes the group so the banner can offer to join', async () => {
    h = callsHarness()
    h.routes['POST /v1/calls/token'] = () => Promise.reject(new ApiError(409, 'call_in_progress', 'busy'))
    await h.store.start('g:team', 'audio', true)
    await settle()
    h.running.set('team', { call_id: 'r'.repeat(22), media: 'video', started_by: 'bob' })
    await settle()
    expect(h.toasts).toEqual(['groupCall.inProgress'])
    const gets = h.requests.filter((r) => r.method === 'GET').map((r) => r.path)
    expect(gets).toEqual(['/v1/groups/team/call', '/v1/groups/team/call'])
    expect(h.store.endReason).toBe('failed')
  })
})

describe('incoming calls', () => {
  it('a missed call toasts once and writes one entry', async () => {
    h = callsHarness()
    await ringing('audio')
    expect(h.store.phase).toBe('incoming')
    expect(h.tones).toEqual(['incoming'])
    await advance(45_000)
    expect(h.store.endReason).toBe('missed')
    // the same invite delivered again while another call is held
    await advance(3_000)
    await h.store.start('u:carl', 'audio', false)
    await settle()
    await ringing('audio')
    expect(h.toasts).toEqual(['call.missedFrom {"name":"BOB"}'])
    expect(h.logs.map((l) => [l.user, l.entry.dir, l.entry.result, l.entry.duration_s])).toEqual([['bob', 'in', 'missed', 0]])
    expect(h.logs[0]!.time).toBe(1_700_000_000_000)
  })

  it('accepting on another device stops the ring', async () => {
    h = callsHarness()
    await ringing()
    h.signal('ann:a2', 'u:bob', { kind: 'accept' })
    await settle()
    expect(h.store.endReason).toBe('answered_elsewhere')
    expect(h.tones).toEqual(['incoming', 'off'])
    expect(h.logs.map((l) => l.entry.result)).toEqual(['elsewhere'])
  })

  it.each<[string, boolean, boolean, boolean, string | null]>([
    ['visible', true, true, true, null],
    ['hidden, notifications off', false, false, true, null],
    ['hidden, with the sender', false, true, true, 'BOB'],
    ['hidden, without the sender', false, true, false, 'Quvo'],
  ])('notification: %s', async (_name, visible, notify, sender, body) => {
    h = callsHarness()
    Object.assign(h.page, { visible, notify, notifySender: sender })
    await ringing('video')
    expect(h.notes.map((n) => n.body)).toEqual(body ? [body] : [])
    if (!body) return
    expect(h.notes[0]).toMatchObject({ title: 'call.incomingVideo', tag: 'quvo-call', closed: false })
    h.store.reject()
    await settle()
    expect(h.notes[0]!.closed).toBe(true)
    expect(kinds()).toEqual([['reject', 'declined']])
  })

  it('drops signals from blocked users and from non-members of the group', async () => {
    h = callsHarness()
    h.blocked.add('bob')
    await ringing('video')
    await ringing('video', 'g:team', 'dan:d1')
    expect(h.store.phase).toBe('idle')
    expect(h.memberFetches).toEqual([
      ['team', false],
      ['team', true],
    ])
    await advance(61_000)
    expect(h.toasts).toEqual([])
    expect(h.logs).toEqual([])
    // a member added since the cached list is heard after the fresh fetch
    h.groups.team = ['ann', 'carl', 'dan']
    await ringing('video', 'g:team', 'dan:d1')
    expect(h.store.phase).toBe('incoming')
  })
})

describe('group calls', () => {
  it('the caller keys the media, admits the invite and keeps the call alive', async () => {
    h = callsHarness()
    h.grant.heartbeat_seconds = 10
    h.grant.max_participants = 'lots'
    h.grant.call = { call_id: 'x', media: 'audio', started_by: 'ann' }
    await h.store.start('g:team', 'audio', true)
    await settle()
    const [invite] = h.sent()
    expect(invite).toMatchObject({ to: ['a2', 'b1', 'b2', 'c1'], body: { kind: 'invite' }, push: 'call' })
    expect(h.requests.find((r) => r.path === '/v1/calls/token')!.body.media).toBe('audio')
    expect(h.store.maxParticipants).toBe(8)
    const s = h.session()!
    expect(s.connects[0]).toMatchObject({ key: invite!.body.e2ee_key, index: 0, video: false })
    expect(h.store.e2ee).toBe('ok')

    // bob joins: the leader (ann, earliest) sends generation 1 to bob after the debounce
    s.setRemotes([{ identity: 'bob:b1', joinedAt: 5 }])
    expect(h.store.phase).toBe('active')
    await advance(1_000)
    expect(s.installs).toEqual([{ key: expect.any(String), index: 1, delayMs: 1_000 }])
    const key = h.sent().find((x) => x.body.kind === 'key')!
    expect(key).toMatchObject({ to: ['b1'], body: { key_gen: 1, e2ee_key: s.installs[0]!.key } })

    const beats = () => h.requests.filter((r) => r.path === '/v1/calls/heartbeat').length
    const forced = () => h.memberFetches.filter(([, force]) => force).length
    const before = forced()
    await advance(19_000)
    expect(beats()).toBe(2)
    expect(forced()).toBe(before)
    await advance(10_000)
    expect(beats()).toBe(3)
    expect(forced()).toBe(before + 1)
    h.event({ kind: 'group_updated', group_id: 'team' })
    await settle()
    expect(forced()).toBe(before + 2)

    h.store.hangup()
    await settle()
    expect(h.requests.at(-2)).toMatchObject({ path: '/v1/calls/leave', body: { conv: 'g:team', call_id: invite!.body.call_id } })
    expect(h.requests.at(-1)!.path).toBe('/v1/groups/team/call')
  })

  it('starting where a call runs joins it without a key, video only from the video button', async () => {
    h = callsHarness()
    h.running.set('team', { call_id: 'r'.repeat(22), media: 'video', started_by: 'bob' })
    h.media.mod.prepare = (s) => {
      s.me.joinedAt = 10
      s.remotes = [{ identity: 'bob:b1', joinedAt: 1 }]
    }
    await h.store.start('g:team', 'audio', true)
    await settle()
    expect(h.sent()).toEqual([])
    expect(h.store.call).toMatchObject({ callId: 'r'.repeat(22), media: 'audio', caller: 'bob', joinedLate: true })
    const s = h.session()!
    expect(s.connects[0]).toMatchObject({ key: null, index: 0, video: false })
    expect(h.store.e2ee).toBe('waiting')
    await advance(15_000)
    expect(h.store.e2ee).toBe('no_key')
    // the leader's key arrives
    h.signal('bob:b1', 'g:team', { kind: 'key', call_id: 'r'.repeat(22), e2ee_key: KEY, key_gen: 3 })
    await settle()
    expect(s.installs).toEqual([{ key: KEY, index: 3, delayMs: 1_000 }])
    expect(h.store.e2ee).toBe('ok')
  })

  it('decryption errors mark a participant failing for a while', async () => {
    h = callsHarness()
    await h.store.start('g:team', 'video', true)
    await settle()
    const s = h.session()!
    s.setRemotes([{ identity: 'bob:b1', joinedAt: 5 }])
    for (let i = 0; i < 3; i++) {
      s.reports.encryptionError('bad frame', 'bob:b1')
      if (i < 2) await advance(2_000)
    }
    expect(h.store.failing).toEqual(['bob:b1'])
    expect(h.store.e2ee).toBe('decrypt_error')
    await advance(6_000)
    expect(h.store.failing).toEqual([])
    expect(h.store.e2ee).toBe('ok')
    // media that comes unencrypted counts as undecryptable at once
    s.setRemotes([{ identity: 'bob:b1', joinedAt: 5, encrypted: false }])
    expect(h.store.failing).toEqual(['bob:b1'])
    expect(h.store.e2ee).toBe('decrypt_error')
  })

  it('the banner while ringing: busy for another call, answers the same one', async () => {
    h = callsHarness()
    h.running.set('team', { call_id: 'r'.repeat(22), media: 'video', started_by: 'bob' })
    await ringing('video', 'u:carl', 'carl:c1')
    await h.store.joinGroupCall('g:team', true)
    expect(h.toasts).toEqual(['call.busy'])
    h.store.reject()
    await advance(3_000)
    h.signal('bob:b1', 'g:team', { kind: 'invite', call_id: 'r'.repeat(22), e2ee_key: KEY })
    await settle()
    await h.store.joinGroupCall('g:team', false)
    await settle()
    expect(h.store.call).toMatchObject({ callId: 'r'.repeat(22), media: 'audio' })
    expect(h.sent().at(-1)!.body.kind).toBe('accept')
    h.running.clear()
    h.store.hangup()
    await advance(3_000)
    await h.store.joinGroupCall('g:team')
    expect(h.toasts).toEqual(['call.busy', 'groupCall.over'])
  })
})

describe('the session ending', () => {
  it('hangs up, so the others hear "end", and closes the media', async () => {
    h = callsHarness()
    await h.store.start('u:bob', 'video', false)
    await settle()
    h.signal('bob:b1', 'u:bob', { kind: 'accept', call_id: h.sent()[0]!.body.call_id })
    await settle()
    await h.store.sessionEnding()
    expect(kinds()).toEqual([
      ['invite', ''],
      ['end', 'hangup'],
    ])
    expect(h.session()!.closed).toBe(true)
    expect(h.store.phase).toBe('idle')
    expect(h.tones.at(-1)).toBe('off')
  })

  it('closing the page hangs up; a page kept for going back does not', async () => {
    h = callsHarness()
    await h.store.start('u:bob', 'audio', false)
    await settle()
    window.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }))
    await settle()
    expect(h.store.phase).toBe('outgoing')
    window.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: false }))
    await settle()
    expect(kinds()).toEqual([
      ['invite', ''],
      ['end', 'hangup'],
    ])
  })

  it('a call of the last user is dropped when another signs in', async () => {
    h = callsHarness()
    await ringing()
    h.page.user = { id: 'zed' }
    h.signal('bob:b1', 'u:bob', { kind: 'end', call_id: CALL_ID })
    await settle()
    expect(h.store.phase).toBe('idle')
  })
})

describe('switches', () => {
  it('flip the session and show failures', async () => {
    h = callsHarness()
    await h.store.start('u:bob', 'video', false)
    await settle()
    const s = h.session()!
    await h.store.toggleMic()
    await h.store.toggleCam()
    expect([h.store.micOn, h.store.camOn]).toEqual([false, false])
    s.setScreen = () => Promise.reject(new Error('denied'))
    await h.store.toggleScreen()
    expect(h.fails).toHaveLength(1)
    expect(await h.store.netPath()).toBe('directUdp')
    s.netPath = () => Promise.reject(new Error('x'))
    expect(await h.store.netPath()).toBeNull()
  })
})

describe('call-log entries', () => {
  const base = { callId: CALL_ID, media: 'audio', group: false } as Pick<CallRecord, 'callId' | 'media' | 'group'>
  it.each<[EndReason, 'in' | 'out', boolean, string | null]>([
    ['declined', 'out', false, 'declined'],
    ['no_answer', 'out', false, 'no_answer'],
    ['hangup', 'out', false, 'cancelled'],
    ['failed', 'out', false, 'failed'],
    ['remote_hangup', 'out', true, 'answered'],
    ['declined', 'in', false, 'declined'],
    ['declined_elsewhere', 'in', false, 'declined'],
    ['answered_elsewhere', 'in', false, 'elsewhere'],
    ['failed', 'in', false, 'failed'],
    ['connection_lost', 'in', true, 'answered'],
    ['missed', 'in', false, null],
    ['cancelled', 'in', false, null],
  ])('%s, %s, connected %s → %s', (reason, direction, connected, result) => {
    const call = { ...base, direction, connectedAt: connected ? 1_000 : undefined }
    const entry = endedEntry(call, reason, 62_400)
    expect(entry?.result ?? null).toBe(result)
    if (entry) expect(entry.duration_s).toBe(connected ? 61 : 0)
  })

  it.each([
    [0, '0:00'],
    [125, '2:05'],
    [3_725, '1:02:05'],
    [36_000, '10:00:00'],
  ])('formats %i s as %s', (s, text) => {
    expect(formatCallDuration(s)).toBe(text)
  })
})
