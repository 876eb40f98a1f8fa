import { describe, expect, it } from 'vitest'

import { type CallEffect, CallMachine, type CallPhase, type ValidCallSignalEvent } from './callMachine'
import type { CallSignal } from './callSignal'

const KEY = 'K'.repeat(43)
const PEER_KEY = 'P'.repeat(43)
const OWN_ID = 'own-call-id-000000000A'
const PEER_ID = 'peer-call-id-00000000B'
const T0 = 1_000_000

/** One device of ann ("a1"); bob is the peer. */
function setup(ids: string[] = [OWN_ID]) {
  const clock = { now: T0 }
  const queue = [...ids]
  const m = new CallMachine('ann', 'a1', {
    now: () => clock.now,
    newId: () => queue.shift() ?? OWN_ID,
    newKey: () => KEY,
  })
  const at = (ms: number) => (clock.now = T0 + ms)
  return { m, clock, at }
}

function sig(
  kind: CallSignal['kind'],
  o: { id?: string; from?: string; device?: string; conv?: string; ts?: number; extra?: Partial<CallSignal> } = {},
): ValidCallSignalEvent {
  const from = o.from ?? 'bob'
  const body: CallSignal = { call_id: o.id ?? PEER_ID, kind, media: 'audio', ...o.extra }
  if (kind === 'invite' && !('e2ee_key' in (o.extra ?? {}))) body.e2ee_key = PEER_KEY
  return { conv: o.conv ?? 'u:bob', from_user: from, from_device: o.device ?? from + '1', ts: o.ts ?? T0, body }
}

/** Effects in a short form: "send:end:hangup", "ring:off", "leave", "ended:hangup", ... */
function short(effects: CallEffect[]): string[] {
  return effects.map((e) => {
    switch (e.type) {
      case 'send':
        return ['send', e.body.kind, e.body.reason].filter(Boolean).join(':')
      case 'ring':
        return 'ring:' + e.tone
      case 'ended':
        return 'ended:' + e.reason
      case 'missed':
        return 'missed:' + e.from
      default:
        return e.type
    }
  })
}

type Setup = ReturnType<typeof setup>
const phases: Record<string, (s: Setup) => void> = {
  idle: () => {},
  outgoing: (s) => s.m.start('u:bob', 'audio', false),
  groupOutgoing: (s) => s.m.start('g:team', 'audio', true),
  incoming: (s) => s.m.onSignal(sig('invite', { id: OWN_ID })),
  groupIncoming: (s) => s.m.onSignal(sig('invite', { id: OWN_ID, conv: 'g:team' })),
  connecting: (s) => {
    s.m.onSignal(sig('invite', { id: OWN_ID }))
    s.m.accept()
  },
  active: (s) => {
    phases.connecting!(s)
    s.m.mediaConnected()
    s.m.remotesChanged(1)
  },
  ended: (s) => {
    s.m.start('u:bob', 'audio', false)
    s.m.hangup()
  },
}

type Input = (s: Setup) => CallEffect[]
const inputs: Record<string, Input> = {
  start: (s) => s.m.start('u:bob', 'video', false),
  admitted: (s) => s.m.admitted(),
  accept: (s) => s.m.accept(),
  reject: (s) => s.m.reject(),
  hangup: (s) => s.m.hangup(),
  mediaConnected: (s) => s.m.mediaConnected(),
  mediaFailed: (s) => s.m.mediaFailed(),
  remotes1: (s) => s.m.remotesChanged(1),
  remotes0: (s) => s.m.remotesChanged(0),
  peerAccept: (s) => s.m.onSignal(sig('accept', { id: OWN_ID })),
  peerReject: (s) => s.m.onSignal(sig('reject', { id: OWN_ID })),
  peerEnd: (s) => s.m.onSignal(sig('end', { id: OWN_ID })),
  myAccept: (s) => s.m.onSignal(sig('accept', { id: OWN_ID, from: 'ann', device: 'a2' })),
  myReject: (s) => s.m.onSignal(sig('reject', { id: OWN_ID, from: 'ann', device: 'a2' })),
  thisDeviceEnd: (s) => s.m.onSignal(sig('end', { id: OWN_ID, from: 'ann', device: 'a1' })),
  key: (s) => s.m.onSignal(sig('key', { id: OWN_ID, extra: { e2ee_key: PEER_KEY, key_gen: 2 } })),
  otherCallEnd: (s) => s.m.onSignal(sig('end', { id: 'another-call-id-0000' })),
  otherConvEnd: (s) => s.m.onSignal(sig('end', { id: OWN_ID, conv: 'u:carl', from: 'carl' })),
  groupPeerAccept: (s) => s.m.onSignal(sig('accept', { id: OWN_ID, conv: 'g:team' })),
  groupPeerReject: (s) => s.m.onSignal(sig('reject', { id: OWN_ID, conv: 'g:team' })),
  groupCallerEnd: (s) => s.m.onSignal(sig('end', { id: OWN_ID, conv: 'g:team' })),
  joinExisting: (s) => s.m.joinExisting('g:team', 'group-call-id-000000', 'audio', 'carl', KEY),
}

describe('CallMachine phase × input', () => {
  const END_HANGUP = ['ring:off', 'send:end:hangup', 'leave', 'ended:hangup']
  const END_FAILED = ['ring:off', 'send:end:failed', 'leave', 'ended:failed']
  it.each<[string, string, string[], CallPhase]>([
    ['idle', 'start', ['send:invite', 'join', 'ring:outgoing'], 'outgoing'],
    ['idle', 'accept', [], 'idle'],
    ['idle', 'hangup', [], 'idle'],
    ['idle', 'mediaFailed', [], 'idle'],
    ['idle', 'peerEnd', [], 'idle'],
    ['idle', 'joinExisting', ['join'], 'connecting'],
    ['outgoing', 'start', [], 'outgoing'],
    ['outgoing', 'admitted', [], 'outgoing'],
    ['outgoing', 'accept', [], 'outgoing'],
    ['outgoing', 'reject', [], 'outgoing'],
    ['outgoing', 'hangup', END_HANGUP, 'ended'],
    ['outgoing', 'mediaConnected', [], 'outgoing'],
    ['outgoing', 'mediaFailed', END_FAILED, 'ended'],
    ['outgoing', 'remotes1', ['ring:off'], 'active'],
    ['outgoing', 'remotes0', [], 'outgoing'],
    ['outgoing', 'peerAccept', ['ring:off'], 'connecting'],
    ['outgoing', 'peerReject', ['ring:off', 'leave', 'ended:declined'], 'ended'],
    ['outgoing', 'peerEnd', ['ring:off', 'leave', 'ended:remote_hangup'], 'ended'],
    ['outgoing', 'myAccept', [], 'outgoing'],
    ['outgoing', 'thisDeviceEnd', [], 'outgoing'],
    ['outgoing', 'key', [], 'outgoing'],
    ['outgoing', 'otherCallEnd', [], 'outgoing'],
    ['outgoing', 'otherConvEnd', [], 'outgoing'],
    ['outgoing', 'joinExisting', [], 'outgoing'],
    ['groupOutgoing', 'admitted', ['send:invite'], 'outgoing'],
    ['groupOutgoing', 'groupPeerAccept', ['ring:off'], 'outgoing'],
    ['groupOutgoing', 'groupPeerReject', [], 'outgoing'],
    ['groupOutgoing', 'remotes1', ['ring:off'], 'active'],
    ['incoming', 'accept', ['ring:off', 'send:accept', 'join'], 'connecting'],
    ['incoming', 'reject', ['ring:off', 'send:reject:declined', 'ended:declined'], 'ended'],
    ['incoming', 'hangup', ['ring:off', 'send:reject:declined', 'ended:declined'], 'ended'],
    ['incoming', 'mediaConnected', [], 'incoming'],
    ['incoming', 'mediaFailed', [], 'incoming'],
    ['incoming', 'peerEnd', ['ring:off', 'missed:bob', 'ended:cancelled'], 'ended'],
    ['incoming', 'myAccept', ['ring:off', 'ended:answered_elsewhere'], 'ended'],
    ['incoming', 'myReject', ['ring:off', 'ended:declined_elsewhere'], 'ended'],
    ['incoming', 'key', [], 'incoming'],
    ['incoming', 'start', [], 'incoming'],
    ['groupIncoming', 'groupCallerEnd', ['ring:off', 'missed:bob', 'ended:cancelled'], 'ended'],
    ['groupIncoming', 'joinExisting', [], 'incoming'],
    ['connecting', 'mediaConnected', [], 'active'],
    ['connecting', 'mediaFailed', END_FAILED, 'ended'],
    ['connecting', 'hangup', END_HANGUP, 'ended'],
    ['connecting', 'remotes1', ['ring:off'], 'active'],
    ['connecting', 'reject', [], 'connecting'],
    ['connecting', 'myAccept', [], 'connecting'],
    ['connecting', 'peerEnd', ['ring:off', 'leave', 'ended:remote_hangup'], 'ended'],
    ['active', 'hangup', END_HANGUP, 'ended'],
    ['active', 'mediaFailed', END_FAILED, 'ended'],
    ['active', 'remotes0', [], 'active'],
    ['active', 'peerEnd', ['ring:off', 'leave', 'ended:remote_hangup'], 'ended'],
    ['active', 'peerAccept', [], 'active'],
    ['active', 'key', [], 'active'],
    ['ended', 'hangup', [], 'ended'],
    ['ended', 'mediaFailed', [], 'ended'],
    ['ended', 'peerEnd', [], 'ended'],
    ['ended', 'remotes1', [], 'ended'],
    ['ended', 'start', ['send:invite', 'join', 'ring:outgoing'], 'outgoing'],
  ])('%s + %s', (from, input, effects, next) => {
    const s = setup()
    phases[from]!(s)
    expect(short(inputs[input]!(s))).toEqual(effects)
    expect(s.m.phase).toBe(next)
  })

  it('starts a direct call with its key in the invite and a group call without an invite until admitted', () => {
    const s = setup()
    const [invite, join] = s.m.start('u:bob', 'video', false)
    expect(invite).toEqual({
      type: 'send',
      conv: 'u:bob',
      body: { call_id: OWN_ID, kind: 'invite', media: 'video', e2ee_key: KEY },
    })
    expect(join).toMatchObject({
      type: 'join',
      call: { callId: OWN_ID, direction: 'out', caller: 'ann', callerDevice: 'a1' },
    })
    const g = setup()
    g.m.start('g:team', 'audio', true)
    expect(short(g.m.admitted())).toEqual(['send:invite'])
    expect(g.m.admitted()).toEqual([])
  })

  it('joins a running group call without a key and accepts when it is the ringing call', () => {
    const s = setup()
    s.m.joinExisting('g:team', 'group-call-id-000000', 'video')
    expect(s.m.call).toMatchObject({ group: true, caller: 'ann', key: '', joinedLate: true, direction: 'in' })
    const r = setup()
    r.m.onSignal(sig('invite', { id: 'group-call-id-000000', conv: 'g:team' }))
    const joined = r.m.joinExisting('g:team', 'group-call-id-000000', 'audio')
    expect(short(joined)).toEqual(['ring:off', 'send:accept', 'join'])
  })

  it('goes straight to active when the callee accepts with the media already up', () => {
    const s = setup()
    s.m.start('u:bob', 'audio', false)
    s.at(500)
    s.m.mediaConnected()
    s.at(2_000)
    s.m.onSignal(sig('accept', { id: OWN_ID }))
    expect(s.m.phase).toBe('active')
    expect(s.m.call).toMatchObject({ connectedAt: T0 + 2_000, aloneSince: T0 + 2_000, since: T0 + 2_000 })
  })

  it('dismisses only an ended call', () => {
    const s = setup()
    s.m.start('u:bob', 'audio', false)
    s.m.dismiss()
    expect(s.m.phase).toBe('outgoing')
    s.m.hangup()
    expect(s.m.endReason).toBe('hangup')
    s.m.dismiss()
    expect([s.m.phase, s.m.call, s.m.endReason]).toEqual(['idle', null, null])
  })

  it('ignores invites from my other devices, without a key, and for the call it holds', () => {
    const s = setup()
    expect(s.m.onSignal(sig('invite', { from: 'ann', device: 'a2' }))).toEqual([])
    expect(s.m.onSignal(sig('invite', { extra: { e2ee_key: undefined } }))).toEqual([])
    expect(s.m.phase).toBe('idle')
    s.m.onSignal(sig('invite'))
    expect(s.m.onSignal(sig('invite'))).toEqual([])
  })

  it('lets a busy device miss other calls without ringing', () => {
    const s = setup()
    s.m.start('u:bob', 'audio', false)
    const other = s.m.onSignal(sig('invite', { conv: 'u:carl', from: 'carl' }))
    expect(short(other)).toEqual(['missed:carl'])
    expect(s.m.call!.callId).toBe(OWN_ID)
  })
})

describe('CallMachine time-outs', () => {
  const at = (s: Setup, ms: number) => {
    s.at(ms)
    return short(s.m.tick())
  }
  it.each<[string, (s: Setup) => void, number, string[]]>([
    ['outgoing', phases.outgoing!, 45_000, ['ring:off', 'send:end:timeout', 'leave', 'ended:no_answer']],
    ['incoming', phases.incoming!, 45_000, ['ring:off', 'missed:bob', 'ended:missed']],
    ['connecting', phases.connecting!, 30_000, ['ring:off', 'send:end:failed', 'leave', 'ended:failed']],
  ])('%s ends at its limit and not a millisecond before', (_name, enter, limit, effects) => {
    const s = setup()
    enter(s)
    expect(at(s, limit - 1)).toEqual([])
    expect(at(s, limit)).toEqual(effects)
    expect(at(s, limit + 1_000)).toEqual([])
  })

  it('counts each time-out from the start of its phase', () => {
    const s = setup()
    s.m.onSignal(sig('invite'))
    s.at(40_000)
    s.m.accept()
    expect(at(s, 69_999)).toEqual([])
    expect(short(s.m.tick()).at(-1)).toBeUndefined()
    expect(at(s, 70_000).at(-1)).toBe('ended:failed')
  })

  it.each<[string, boolean, boolean, number]>([
    ['direct peer left', false, true, 30_000],
    ['direct peer never seen', false, false, 120_000],
    ['group everyone left', true, true, 120_000],
  ])('alone: %s after %#', (_name, group, seen, limit) => {
    const s = setup()
    if (group) s.m.joinExisting('g:team', 'group-call-id-000000', 'audio', 'bob', KEY)
    else phases.connecting!(s)
    s.m.mediaConnected()
    if (seen) {
      s.at(1_000)
      s.m.remotesChanged(1)
      s.at(5_000)
      s.m.remotesChanged(0)
    }
    const from = seen ? 5_000 : 0
    expect(at(s, from + limit - 1)).toEqual([])
    expect(at(s, from + limit)).toEqual(['ring:off', 'send:end:hangup', 'leave', 'ended:connection_lost'])
  })

  it('forgets being alone when somebody comes back', () => {
    const s = setup()
    phases.active!(s)
    s.at(1_000)
    s.m.remotesChanged(0)
    s.at(20_000)
    s.m.remotesChanged(2)
    s.at(25_000)
    s.m.remotesChanged(0)
    expect(at(s, 54_999)).toEqual([])
    expect(at(s, 55_000).at(-1)).toBe('ended:connection_lost')
  })

  it.each([
    [60_000, ['ring:incoming'], 'incoming'],
    [61_000, ['missed:bob'], 'idle'],
  ])('an invite %i ms old', (age, effects, phase) => {
    const s = setup()
    s.at(age)
    expect(short(s.m.onSignal(sig('invite', { ts: T0 })))).toEqual(effects)
    expect(s.m.phase).toBe(phase)
  })
})

describe('CallMachine glare and endings elsewhere', () => {
  it('two users calling each other end in the call with the smaller id', () => {
    const small = 'aaaa-call-id-00000000'
    const big = 'zzzz-call-id-00000000'
    const ann = setup([small])
    const bob = new CallMachine('bob', 'b1', { now: () => T0, newId: () => big, newKey: () => PEER_KEY })
    const annInvite = ann.m.start('u:bob', 'audio', false)[0]!
    const bobInvite = bob.start('u:ann', 'audio', false)[0]!
    const deliver = (to: CallMachine, from: string, device: string, e: CallEffect) => {
      if (e.type !== 'send') throw new Error('not a send')
      return to.onSignal({ conv: 'u:' + from, from_user: from, from_device: device, ts: T0, body: e.body })
    }
    // ann's own id is smaller: she keeps calling
    expect(deliver(ann.m, 'bob', 'b1', bobInvite)).toEqual([])
    const bobOut = deliver(bob, 'ann', 'a1', annInvite)
    expect(short(bobOut)).toEqual(['send:end:glare', 'leave', 'ring:off', 'send:accept', 'join'])
    expect(bobOut[0]).toMatchObject({ body: { call_id: big } })
    expect(bob.phase).toBe('connecting')
    expect(bob.call!.callId).toBe(small)
    expect(bob.call!.key).toBe(KEY)
    for (const e of bobOut.filter((x) => x.type === 'send')) deliver(ann.m, 'bob', 'b1', e)
    expect(ann.m.phase).toBe('connecting')
    expect(ann.m.call!.callId).toBe(small)
  })

  it('a group call cancelled by its caller stops ringing only while nobody accepted', () => {
    const before = setup()
    phases.groupIncoming!(before)
    expect(short(before.m.onSignal(sig('end', { id: OWN_ID, conv: 'g:team', from: 'carl' })))).toEqual([])
    expect(short(before.m.onSignal(sig('end', { id: OWN_ID, conv: 'g:team' }))).at(-1)).toBe('ended:cancelled')
    const after = setup()
    phases.groupIncoming!(after)
    after.m.onSignal(sig('accept', { id: OWN_ID, conv: 'g:team', from: 'carl' }))
    expect(after.m.onSignal(sig('end', { id: OWN_ID, conv: 'g:team' }))).toEqual([])
    expect(after.m.phase).toBe('incoming')
    after.at(45_000)
    expect(short(after.m.tick()).at(-1)).toBe('ended:missed')
  })

  it.each<[string, ValidCallSignalEvent, string[]]>([
    ['answered on my other device', sig('accept', { from: 'ann', device: 'a2' }), []],
    ['declined on my other device', sig('reject', { from: 'ann', device: 'a2' }), []],
    ['hung up by the caller', sig('end', { extra: { reason: 'hangup' } }), ['missed:bob']],
    ['accepted by another member of a group', sig('accept', { conv: 'g:team', from: 'carl' }), ['ring:incoming']],
    ['ended by somebody else in a direct chat', sig('end', { from: 'ann', device: 'a2' }), ['ring:incoming']],
  ])('an invite overtaken by its settling signal: %s', (_name, early, effects) => {
    const s = setup()
    expect(s.m.onSignal(early)).toEqual([])
    expect(short(s.m.onSignal(sig('invite', { conv: early.conv })))).toEqual(effects)
    expect(s.m.phase).toBe(effects[0] === 'ring:incoming' ? 'incoming' : 'idle')
  })

  it('keeps a group call going when a member ends', () => {
    const s = setup()
    s.m.joinExisting('g:team', OWN_ID, 'audio', 'bob', KEY)
    s.m.mediaConnected()
    expect(s.m.onSignal(sig('end', { id: OWN_ID, conv: 'g:team' }))).toEqual([])
    expect(s.m.phase).toBe('active')
  })
})
