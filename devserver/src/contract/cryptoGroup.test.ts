import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'

import type { ClaimedDevice } from '../../../web/src/net/apiTypes'
import type { CryptoModule } from '../../../web/src/security/cryptoObjects'
import { CryptoEngine, type GroupPrep, type RoomKey } from '../../../web/src/security/cryptoEngine'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import { seedAccount, startDevice, stopClients, type Device, type DeviceOptions } from './cryptoHarness.ts'
import { control, startServer } from './harness.ts'

let server: RunningServer
let lib: CryptoModule
let seq = 0
let now = 1_800_000_000_000
const clock = () => now
const GROUP = 'grp1'
const CONV = 'g:' + GROUP

beforeAll(async () => {
  lib = await loadTestModule()
})

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  stopClients()
  await server.close()
})

async function user(name: string, devices = 1, options: DeviceOptions = {}): Promise<Device[]> {
  const grants = await seedAccount(server, `${name}${++seq}@quvo.test`, devices)
  const out: Device[] = []
  for (const grant of grants) out.push(await startDevice(server, lib, grant, { now: clock, ...options }))
  return out
}

interface RoomKeyEnvelope {
  id: string
  conv: string
  type: string
  sender: string
  sender_device: string
  body: RoomKey
}

/** Delivers the room key to its targets, as the send and receive paths do, and confirms it. */
async function shareKey(from: Device, prep: GroupPrep, devices: Device[]): Promise<void> {
  if (!prep.roomKey) return
  for (const target of prep.roomKey.targets) {
    const at = devices.find((d) => d.deviceId === target.device_id)
    if (!at) continue
    const plaintext = await at.engine.decryptOlm(from.userId, from.deviceId, target.ciphertext)
    const envelope = JSON.parse(plaintext) as RoomKeyEnvelope
    expect(envelope).toMatchObject({
      id: prep.roomKey.msgId,
      conv: CONV,
      type: 'room_key',
      sender: from.userId,
      sender_device: from.deviceId,
    })
    await at.engine.receiveRoomKey(envelope.sender, envelope.sender_device, envelope.conv, envelope.body)
  }
  await from.engine.markShared(GROUP, prep.sessionId, prep.roomKey.targets.map((t) => t.device_id))
}

async function groupSend(from: Device, members: string[], everyone: Device[], text: string) {
  const prep = await from.engine.prepareGroup(GROUP, members)
  await shareKey(from, prep, everyone)
  const ciphertext = await from.engine.encryptGroup(GROUP, text)
  return { prep, ciphertext }
}

const targetsOf = (prep: GroupPrep) => (prep.roomKey?.targets.map((t) => t.device_id) ?? []).sort()

describe('Megolm group sessions between engines', () => {
  it('rotates after 100 messages: the 100th goes on the old session, the 101st on a new one', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    const all = [alice!, bob!, carol!]
    const members = all.map((d) => d.userId)
    let first = ''
    for (let n = 1; n <= 100; n++) {
      const { prep, ciphertext } = await groupSend(alice!, members, all, `m${n}`)
      if (n === 1) {
        first = prep.sessionId
        expect(targetsOf(prep)).toEqual([bob!.deviceId, carol!.deviceId].sort())
      } else {
        expect(prep.roomKey).toBeNull()
      }
      expect(prep.sessionId).toBe(first)
      expect(CryptoEngine.megolmSessionId(ciphertext)).toBe(first)
      if (n % 25 === 0) {
        for (const at of [bob!, carol!]) {
          const opened = await at.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, ciphertext)
          expect(opened).toEqual({ plaintext: `m${n}`, sessionId: first })
        }
      }
    }
    const { prep, ciphertext } = await groupSend(alice!, members, all, 'm101')
    expect(prep.sessionId).not.toBe(first)
    expect(targetsOf(prep)).toEqual([bob!.deviceId, carol!.deviceId].sort())
    expect(prep.recipients.sort()).toEqual([bob!.deviceId, carol!.deviceId].sort())
    expect((await bob!.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, ciphertext)).plaintext).toBe('m101')
  })

  it('rotates a session 7 days old, even after few messages', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const members = [alice!.userId, bob!.userId]
    const first = (await groupSend(alice!, members, [bob!], 'a')).prep.sessionId
    now += 604_799_999
    expect((await groupSend(alice!, members, [bob!], 'b')).prep.sessionId).toBe(first)
    now += 1
    const later = await groupSend(alice!, members, [bob!], 'c')
    expect(later.prep.sessionId).not.toBe(first)
    expect((await bob!.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, later.ciphertext)).plaintext).toBe('c')
  })

  it('rotates when a member leaves, and the removed member cannot read what follows', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const [carol] = await user('carol')
    const all = [alice!, bob!, carol!]
    const before = await groupSend(alice!, all.map((d) => d.userId), all, 'all three')
    expect((await carol!.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, before.ciphertext)).plaintext).toBe('all three')

    // the same members in another order and with repeats keep the session
    const reordered = await groupSend(alice!, [carol!.userId, bob!.userId, alice!.userId, bob!.userId], all, 'same')
    expect(reordered.prep.sessionId).toBe(before.prep.sessionId)

    const after = await groupSend(alice!, [alice!.userId, bob!.userId], all, 'without carol')
    expect(after.prep.sessionId).not.toBe(before.prep.sessionId)
    expect(targetsOf(after.prep)).toEqual([bob!.deviceId])
    expect((await bob!.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, after.ciphertext)).plaintext).toBe('without carol')
    await expect(carol!.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, after.ciphertext)).rejects.toMatchObject({
      code: 'missing_room_key',
    })
  })

  it('gives a new device of a member the current key, and rotates when a device disappears', async () => {
    const [alice] = await user('alice')
    const [g1, g2] = await seedAccount(server, `bob${++seq}@quvo.test`, 2)
    const bob1 = await startDevice(server, lib, g1!, { now: clock })
    const members = [alice!.userId, bob1.userId]
    const first = await groupSend(alice!, members, [bob1], 'one')
    expect(targetsOf(first.prep)).toEqual([bob1.deviceId])

    // Bob's second device publishes its keys; once the list is asked again it receives the key
    const bob2 = await startDevice(server, lib, g2!, { now: clock })
    alice!.engine.forgetDevices([bob1.userId])
    const second = await groupSend(alice!, members, [bob1, bob2], 'two')
    expect(second.prep.sessionId).toBe(first.prep.sessionId)
    expect(targetsOf(second.prep)).toEqual([bob2.deviceId])
    expect((await bob2.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, second.ciphertext)).plaintext).toBe('two')

    // the second device is signed out: a holder of the key is gone, so the session rotates
    await bob1.api.revokeDevice(bob2.deviceId)
    alice!.engine.forgetDevices([bob1.userId])
    const third = await groupSend(alice!, members, [bob1, bob2], 'three')
    expect(third.prep.sessionId).not.toBe(first.prep.sessionId)
    expect(targetsOf(third.prep)).toEqual([bob1.deviceId])
    await expect(bob2.engine.decryptGroup(GROUP, alice!.userId, alice!.deviceId, third.ciphertext)).rejects.toMatchObject({
      code: 'missing_room_key',
    })
  })

  it('sends the room key again after a failed send, and ignores a stale confirmation', async () => {
    const [alice] = await user('alice')
    const [bob] = await user('bob')
    const members = [alice!.userId, bob!.userId]
    const first = await alice!.engine.prepareGroup(GROUP, members)
    expect(targetsOf(first)).toEqual([bob!.deviceId])
    // no markShared: the room key send failed
    const retry = await alice!.engine.prepareGroup(GROUP, members)
    expect(retry.sessionId).toBe(first.sessionId)
    expect(targetsOf(retry)).toEqual([bob!.deviceId])

    await alice!.engine.discardGroupSession(GROUP)
    const fresh = await alice!.engine.prepareGroup(GROUP, members)
    expect(fresh.sessionId).not.toBe(first.sessionId)
    await alice!.engine.markShared(GROUP, first.sessionId, [bob!.deviceId])
    expect((await alice!.store.getOutboundGroup(GROUP))!.shared_with).toEqual([])
    await alice!.engine.markShared(GROUP, fresh.sessionId, [bob!.deviceId, bob!.deviceId])
    expect((await alice!.store.getOutboundGroup(GROUP))!.shared_with).toEqual([bob!.deviceId])
  })

  it('fails to encrypt for a group without a prepared session', async () => {
    const [alice] = await user('alice')
    await expect(alice!.engine.encryptGroup('none', 'x')).rejects.toThrow(
      'no outbound group session; call prepareGroup first',
    )
  })
})

describe('the first send to a group', () => {
  /** A sender whose device list requests and claims are counted, and whose claim answers pass `tamper`. */
  async function countingSender() {
    const seen = { lists: [] as string[], claims: [] as string[][] }
    let tamper = (devices: ClaimedDevice[]): unknown[] => devices
    const [alice] = await user('alice', 1, {
      wrap: (api) => ({
        userDevices: (id) => (seen.lists.push(id), api.userDevices(id)),
        claimKeys: async (ids, g) => {
          seen.claims.push([...ids])
          return tamper((await api.claimKeys(ids, g)) ?? []) as ClaimedDevice[]
        },
      }),
    })
    return { alice: alice!, seen, setTamper: (t: typeof tamper) => (tamper = t) }
  }

  it('claims members none of whose devices is known at once, and keeps the answer as their device lists', async () => {
    const { alice, seen, setTamper } = await countingSender()
    const bob = await user('bob', 2)
    const [carol] = await user('carol')
    const everyone = [...bob, carol!]
    const members = [alice.userId, bob[0]!.userId, carol!.userId]
    const ids = (devices: Device[]) => devices.map((d) => d.deviceId).sort()

    // a failed claim caches nothing; the next send claims again
    const fault = { method: 'POST', path: '/v1/keys/claim', status: 500, code: 'internal' }
    await control(server, 'POST', '/__test/faults', { rest: fault })
    await expect(alice.engine.prepareGroup(GROUP, members)).rejects.toMatchObject({ status: 500 })
    // so does an answer without a list
    setTamper(() => undefined as unknown as unknown[])
    expect((await alice.engine.prepareGroup(GROUP, members)).recipients).toEqual([])
    setTamper((devices) => devices)

    const first = await groupSend(alice, members, everyone, 'one')
    expect(seen.lists).toEqual([])
    const all = [alice.userId, bob[0]!.userId, carol!.userId].sort()
    expect(seen.claims.map((c) => [...c].sort())).toEqual([all, all, all])
    expect(targetsOf(first.prep)).toEqual(ids(everyone))
    expect(first.prep.recipients.sort()).toEqual(ids(everyone))
    for (const d of everyone) {
      expect((await d.engine.decryptGroup(GROUP, alice.userId, alice.deviceId, first.ciphertext)).plaintext).toBe('one')
    }

    // within 300 s the claimed lists stand: no request at all
    const second = await groupSend(alice, members, everyone, 'two')
    expect(second.prep.roomKey).toBeNull()
    expect(second.prep.recipients.sort()).toEqual(ids(everyone))
    expect(seen.lists).toEqual([])
    expect(seen.claims).toHaveLength(3)

    // a member with known devices is asked for the list again, as is everyone after 300 s
    alice.engine.forgetDevices([carol!.userId])
    await groupSend(alice, members, everyone, 'three')
    expect(seen.lists).toEqual([carol!.userId])
    now += 300_000
    await groupSend(alice, members, everyone, 'four')
    expect(seen.lists.slice(1).sort()).toEqual([bob[0]!.userId, carol!.userId].sort())
    // my own user has no other device known, so it is claimed rather than listed
    expect(seen.claims.at(-1)).toEqual([alice.userId])
    expect(alice.store.sessions.size).toBe(3)
  })

  it('takes a claimed device only for a user asked, named once, and keeps a session it holds', async () => {
    const { alice, seen, setTamper } = await countingSender()
    const bob = await user('bob', 3)
    const [carol] = await user('carol')
    const [mallory] = await user('mallory')
    const members = [alice.userId, bob[0]!.userId, carol!.userId]
    const [anyone] = await user('anyone')
    const mallorys = (await anyone!.api.claimKeys([mallory!.userId])) ?? []
    expect(mallorys).toHaveLength(1)
    setTamper((devices) => [
      ...devices,
      // an unasked user's device, and Bob's third device named again under Carol
      ...mallorys,
      { ...devices.find((d) => d.device_id === bob[2]!.deviceId)!, user_id: carol!.userId },
    ])
    const prep = await alice.engine.prepareGroup(GROUP, members)
    expect(seen.lists).toEqual([])
    expect(targetsOf(prep)).toEqual([bob[0]!.deviceId, bob[1]!.deviceId, carol!.deviceId].sort())
    expect(await alice.engine.listDeviceKeys(mallory!.userId)).toEqual([])
    expect((await alice.engine.listDeviceKeys(carol!.userId)).map((k) => k.device_id)).toEqual([carol!.deviceId])
    expect((await alice.engine.listDeviceKeys(bob[0]!.userId)).map((k) => k.device_id).sort()).toEqual(
      [bob[0]!.deviceId, bob[1]!.deviceId].sort(),
    )

    // a device with a session but no stored identity (it wrote its session first) is ready as it is
    setTamper((devices) => devices)
    alice.store.devices.delete(carol!.deviceId)
    alice.engine.forgetDevices()
    await alice.engine.discardGroupSession(GROUP)
    const sessionsBefore = [...alice.store.sessions.values()].filter((s) => s.device_id === carol!.deviceId)
    const again = await alice.engine.prepareGroup(GROUP, members)
    expect(again.recipients).toContain(carol!.deviceId)
    const sessionsAfter = [...alice.store.sessions.values()].filter((s) => s.device_id === carol!.deviceId)
    expect(sessionsAfter.map((s) => s.session_id)).toEqual(sessionsBefore.map((s) => s.session_id))
  })
})
