import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { type CallSendContext, sendCallKey, sendCallSignal } from '../../../web/src/calls/callSend'
import { type CallSignal, newCallId, newCallKey, validateCallSignal } from '../../../web/src/calls/callSignal'
import type { FrameData } from '../../../web/src/messaging/messageEngine'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { control, makeGroup, startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

// Call signals between real clients: compiled crypto module, Olm sessions, the stand-in's relay.

let server: RunningServer
const clients: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of clients.splice(0)) c.stop()
  await server.close()
})

async function start(grant: TokenGrant, groups?: Map<string, string[]>): Promise<RealClient> {
  const c = await startClient(server, grant, { groups })
  clients.push(c)
  return c
}

function context(c: RealClient, groups = new Map<string, string[]>()): CallSendContext {
  return {
    me: c.userId,
    myDevice: c.deviceId,
    crypto: c.crypto,
    socket: c.transport,
    groups: { memberIds: async (id) => [...(groups.get(id) ?? [])] },
  }
}

const until = (check: () => void) => vi.waitFor(check, { timeout: 4_000, interval: 10 })
const sends = (c: RealClient): FrameData[] => c.requests.filter((r) => r.kind === 'send').map((r) => r.data)
const targets = (req: FrameData) => (req.to as { device_id: string }[]).map((t) => t.device_id).sort()

async function pushesOf(msgId: string): Promise<(string | null)[]> {
  const out = await control<{ pushes: { push: string | null }[] }>(server, 'GET', '/__test/pushes?msg_id=' + msgId)
  return out.pushes.map((p) => p.push)
}

const callId = newCallId()
const invite = (): CallSignal => ({ call_id: callId, kind: 'invite', media: 'video', e2ee_key: newCallKey() })

describe('call signals through the stand-in', () => {
  it('delivers a direct invite to the callee and my other devices, not this one, with push', async () => {
    const a = await account(server, 'ann@quvo.test', 2)
    const b = await account(server, 'ben@quvo.test', 2)
    const [ann, ann2, ben, ben2] = await Promise.all([...a.grants, ...b.grants].map((g) => start(g)))
    const body = invite()
    await sendCallSignal(context(ann!), 'u:' + b.userId, body)

    for (const c of [ann2!, ben!, ben2!]) await until(() => expect(c.callSignals).toHaveLength(1))
    for (const c of [ben!, ben2!]) {
      const [ev] = c.callSignals
      expect(ev).toMatchObject({ conv: 'u:' + a.userId, from_user: a.userId, from_device: ann!.deviceId })
      expect(validateCallSignal(ev!.body)).toEqual(body)
    }
    expect(ann2!.callSignals[0]).toMatchObject({ conv: 'u:' + b.userId, body })
    const [req] = sends(ann!)
    expect(targets(req!)).toEqual([ann2!.deviceId, ben!.deviceId, ben2!.deviceId].sort())
    expect(await pushesOf(req!.msg_id as string)).toEqual(['call'])
    expect(ann!.callSignals).toEqual([])

    await sendCallSignal(context(ben!), 'u:' + a.userId, { call_id: callId, kind: 'accept', media: 'video' })
    const accepted = sends(ben!)[0]!
    expect(await pushesOf(accepted.msg_id as string)).toEqual([null])
  })

  it('sends a key signal to the named devices of a group only', async () => {
    const a = await account(server, 'ka@quvo.test', 1)
    const b = await account(server, 'kb@quvo.test', 2)
    const c = await account(server, 'kc@quvo.test', 1)
    const members = [a.userId, b.userId, c.userId]
    const team = await makeGroup(server, a.grants[0]!, members)
    const groups = new Map([[team, members]])
    const grants = [...a.grants, ...b.grants, ...c.grants]
    const [ann, ben, ben2, cat] = await Promise.all(grants.map((g) => start(g, groups)))
    const body: CallSignal = { call_id: callId, kind: 'key', media: 'audio', e2ee_key: newCallKey(), key_gen: 3 }
    const named = [`${b.userId}:${ben2!.deviceId}`, `${c.userId}:${cat!.deviceId}`]
    await sendCallKey(context(ann!, groups), 'g:' + team, body, named)

    for (const x of [ben2!, cat!]) await until(() => expect(x.callSignals.map((s) => s.body)).toEqual([body]))
    const [req] = sends(ann!)
    expect(targets(req!)).toEqual([ben2!.deviceId, cat!.deviceId].sort())
    expect(await pushesOf(req!.msg_id as string)).toEqual([null])
    expect(ben!.callSignals).toEqual([])
  })

  it('retries exactly once when a device of the callee was revoked', async () => {
    const a = await account(server, 'ra@quvo.test', 1)
    const b = await account(server, 'rb@quvo.test', 2)
    const [ann, ben, ben2] = await Promise.all([...a.grants, ...b.grants].map((g) => start(g)))
    await sendCallSignal(context(ann!), 'u:' + b.userId, invite())
    for (const x of [ben!, ben2!]) await until(() => expect(x.callSignals).toHaveLength(1))

    ben2!.stop()
    await ben!.api.revokeDevice(ben2!.deviceId)
    const end: CallSignal = { call_id: callId, kind: 'end', media: 'video', reason: 'hangup' }
    await sendCallSignal(context(ann!), 'u:' + b.userId, end)
    const [, refused, accepted] = sends(ann!)
    expect(sends(ann!)).toHaveLength(3)
    expect(targets(refused!)).toContain(ben2!.deviceId)
    expect(targets(accepted!)).toEqual([ben!.deviceId])
    expect(accepted!.msg_id).toBe(refused!.msg_id)
    await until(() => expect(ben!.callSignals.map((s) => s.body.kind)).toEqual(['invite', 'end']))
  })

  it('refuses to ring a peer without devices, telling the caller at once', async () => {
    const a = await account(server, 'na@quvo.test', 2)
    const b = await account(server, 'nb@quvo.test', 0)
    const [ann, ann2] = await Promise.all(a.grants.map((g) => start(g)))
    await expect(sendCallSignal(context(ann!), 'u:' + b.userId, invite())).rejects.toMatchObject({ code: 'no_devices' })
    expect(sends(ann!)).toEqual([])
    expect(ann2!.callSignals).toEqual([])
  })
})
