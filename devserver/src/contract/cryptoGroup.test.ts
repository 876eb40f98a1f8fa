import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'

import type { CryptoModule } from '../../../web/src/security/cryptoObjects'
import { CryptoEngine, type GroupPrep, type RoomKey } from '../../../web/src/security/cryptoEngine'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import { seedAccount, startDevice, stopClients, type Device } from './cryptoHarness.ts'
import { startServer } from './harness.ts'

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

async function user(name: string, devices = 1): Promise<Device[]> {
  const grants = await seedAccount(server, `${name}${++seq}@quvo.test`, devices)
  const out: Device[] = []
  for (const grant of grants) out.push(await startDevice(server, lib, grant, { now: clock }))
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
