import { describe, expect, it } from 'vitest'

import { FakeCrypto, ScriptedTransport } from '../messaging/fakeCrypto'
import { SocketError } from '../net/socketError'
import { type CallSendContext, sendCallKey, sendCallSignal } from './callSend'
import type { CallSignal } from './callSignal'

const KEY = 'K'.repeat(43)
const invite: CallSignal = { call_id: 'c'.repeat(22), kind: 'invite', media: 'audio', e2ee_key: KEY }
const accept: CallSignal = { call_id: 'c'.repeat(22), kind: 'accept', media: 'audio' }
const keySignal: CallSignal = { call_id: 'c'.repeat(22), kind: 'key', media: 'audio', e2ee_key: KEY, key_gen: 2 }

/** ann on device a1; ann also has a2; bob has b1 and b2; carl c1. */
function world(groups: Record<string, string[]> = {}) {
  const crypto = new FakeCrypto('ann', 'a1')
  crypto.devices.set('ann', ['a1', 'a2'])
  crypto.devices.set('bob', ['b1', 'b2'])
  crypto.devices.set('carl', ['c1'])
  const socket = new ScriptedTransport()
  const ctx: CallSendContext = {
    me: 'ann',
    myDevice: 'a1',
    crypto,
    socket,
    groups: { memberIds: async (id) => groups[id] ?? [] },
    now: () => 1_700_000_000_000,
  }
  const sentTo = () => socket.sends().map((s) => (s.to as { device_id: string }[]).map((t) => t.device_id).sort())
  return { crypto, socket, ctx, sentTo }
}

describe('sendCallSignal', () => {
  it.each<[string, string, Record<string, string[]>, string[]]>([
    ['direct: the peer and my other devices', 'u:bob', {}, ['a2', 'b1', 'b2']],
    ['saved messages: my other devices', 'u:ann', {}, ['a2']],
    ['group: members and me, each once', 'g:team', { team: ['bob', 'carl', 'bob'] }, ['a2', 'b1', 'b2', 'c1']],
    ['group I am listed in', 'g:team', { team: ['ann', 'carl'] }, ['a2', 'c1']],
  ])('%s', async (_name, conv, groups, devices) => {
    const w = world(groups)
    await sendCallSignal(w.ctx, conv, accept)
    expect(w.sentTo()).toEqual([devices])
  })

  it('sends a call_signal envelope with the body as given', async () => {
    const w = world()
    await sendCallSignal(w.ctx, 'u:bob', invite)
    const req = w.socket.sends()[0]!
    const to = req.to as { device_id: string; ciphertext: string; alg: string }[]
    const env = JSON.parse((JSON.parse(to[0]!.ciphertext) as { text: string }).text) as Record<string, unknown>
    expect(env).toMatchObject({
      v: 1,
      id: req.msg_id,
      conv: 'u:bob',
      type: 'call_signal',
      sender: 'ann',
      sender_device: 'a1',
      body: invite,
      ts: 1_700_000_000_000,
    })
    expect(to.every((t) => t.alg === 'olm.v1')).toBe(true)
    expect(req).not.toHaveProperty('ciphertext')
  })

  const members = (n: number) => Array.from({ length: n }, (_, i) => 'u' + i)
  it.each<[string, string, CallSignal, Record<string, string[]>, string | undefined]>([
    ['direct invite', 'u:bob', invite, {}, 'call'],
    ['direct accept', 'u:bob', accept, {}, undefined],
    ['saved-messages invite', 'u:ann', invite, {}, 'call'],
    ['group invite to 64 users with me', 'g:big', invite, { big: [...members(62), 'bob'] }, 'call'],
    ['group invite to 64 users listing me', 'g:big', invite, { big: [...members(63), 'ann'] }, 'call'],
    ['group invite to 65 users', 'g:big', invite, { big: [...members(62), 'bob', 'carl'] }, undefined],
    ['group accept', 'g:big', accept, { big: ['bob'] }, undefined],
  ])('push for a %s', async (_name, conv, body, groups, push) => {
    const w = world(groups)
    await sendCallSignal(w.ctx, conv, body)
    expect(w.socket.sends()[0]!.push).toBe(push)
  })

  it('fails a direct invite at once when the peer has no devices, but not other signals', async () => {
    const w = world()
    w.crypto.devices.set('bob', [])
    await expect(sendCallSignal(w.ctx, 'u:bob', invite)).rejects.toMatchObject({ code: 'no_devices' })
    expect(w.socket.sends()).toEqual([])
    await sendCallSignal(w.ctx, 'u:bob', accept)
    expect(w.sentTo()).toEqual([['a2']])
  })

  it.each([
    ['nobody at all', 'u:dora', accept],
    ['saved messages with no other device', 'u:ann', invite],
    ['a group of one', 'g:solo', invite],
  ])('fails with no_devices for %s', async (_name, conv, body) => {
    const w = world({ solo: ['ann'] })
    w.crypto.devices.set('ann', ['a1'])
    await expect(sendCallSignal(w.ctx, conv, body)).rejects.toMatchObject({ code: 'no_devices' })
    expect(w.socket.sends()).toEqual([])
  })

  it('retries once with fresh device lists after unknown_device, then gives up', async () => {
    const once = world({ team: ['bob'] })
    once.socket.failNext('unknown_device')
    await sendCallSignal(once.ctx, 'g:team', accept)
    expect(once.crypto.forgotten).toEqual([['bob', 'ann']])
    expect(once.socket.sends()).toHaveLength(2)

    const twice = world()
    twice.socket.failNext('unknown_device', 2)
    await expect(sendCallSignal(twice.ctx, 'u:bob', invite)).rejects.toMatchObject({ code: 'unknown_device' })
    expect(twice.socket.sends()).toHaveLength(2)
    expect(twice.crypto.forgotten).toEqual([['bob', 'ann']])
  })

  it('does not retry other failures', async () => {
    const w = world()
    w.socket.failNext('forbidden')
    await expect(sendCallSignal(w.ctx, 'u:bob', invite)).rejects.toBeInstanceOf(SocketError)
    expect(w.socket.sends()).toHaveLength(1)
    expect(w.crypto.forgotten).toEqual([])
  })
})

describe('sendCallKey', () => {
  it('reaches exactly the named devices, never this one, and never with push', async () => {
    const w = world({ team: ['bob', 'carl'] })
    await sendCallKey(w.ctx, 'g:team', keySignal, ['bob:b2', 'ann:a1', 'ann:a2', 'nocolon', ':c1', 'carl:', 'bob:b2'])
    expect(w.sentTo()).toEqual([['a2', 'b2']])
    expect(w.socket.sends()[0]).not.toHaveProperty('push')
    expect(w.crypto.calls).toEqual(['encryptForUsers:bob,ann'])
  })

  it.each([
    ['only this device', ['ann:a1']],
    ['nobody', []],
    ['devices without keys', ['dora:d1']],
  ])('sends nothing for %s', async (_name, identities) => {
    const w = world()
    await sendCallKey(w.ctx, 'g:team', keySignal, identities)
    expect(w.socket.sends()).toEqual([])
  })

  it('is for groups only', async () => {
    const w = world()
    await expect(sendCallKey(w.ctx, 'u:bob', keySignal, ['bob:b1'])).rejects.toThrow('group only')
  })

  it('retries once after unknown_device', async () => {
    const w = world()
    w.socket.failNext('unknown_device', 2)
    await expect(sendCallKey(w.ctx, 'g:team', keySignal, ['bob:b1', 'carl:c1'])).rejects.toMatchObject({
      code: 'unknown_device',
    })
    expect(w.socket.sends()).toHaveLength(2)
    expect(w.crypto.forgotten).toEqual([['bob', 'carl']])
  })
})
