// Prints how long the crypto engine takes to encrypt one message for 100 devices, first without
// sessions (claims and new sessions included) and then with them, and the Megolm messages per
// second through encryptGroup and decryptGroup. Run: npm run bench:crypto -w devserver
import { performance } from 'node:perf_hooks'

import { loadTestModule } from '../../web/src/security/testing/testModule'
import { seedAccount, startDevice, stopClients, type Device } from '../src/contract/cryptoHarness.ts'
import { createServer } from '../src/server.ts'

const USERS = 25
const DEVICES_PER_USER = 4
const GROUP_MESSAGES = Number(process.env.BENCH_MESSAGES ?? 5_000)
const ROUNDS = 5

const lib = await loadTestModule()
const server = await createServer({ testMode: true })
try {
  const [senderGrant] = await seedAccount(server, 'sender@bench.test')
  const sender = await startDevice(server, lib, senderGrant!)
  const peers: Device[] = []
  for (let u = 0; u < USERS; u++) {
    for (const grant of await seedAccount(server, `peer${u}@bench.test`, DEVICES_PER_USER)) {
      peers.push(await startDevice(server, lib, grant))
    }
  }
  const userIds = [...new Set(peers.map((p) => p.userId))]
  const text = 'x'.repeat(200)

  let start = performance.now()
  const cold = await sender.engine.encryptForUsers(userIds, text)
  const coldMs = performance.now() - start
  if (cold.length !== peers.length) throw new Error(`expected ${peers.length} ciphertexts, got ${cold.length}`)

  const warm: number[] = []
  for (let i = 0; i < ROUNDS; i++) {
    start = performance.now()
    await sender.engine.encryptForUsers(userIds, text)
    warm.push(performance.now() - start)
  }
  warm.sort((a, b) => a - b)
  console.log(`encryptForUsers, ${peers.length} devices without sessions: ${coldMs.toFixed(1)} ms`)
  const best = warm[0]!.toFixed(1)
  const median = warm[ROUNDS >> 1]!.toFixed(1)
  console.log(`encryptForUsers, ${peers.length} devices with sessions: ${best} ms best, ${median} ms median of ${ROUNDS}`)

  // Megolm: one receiver holds the key; measure the two jobs separately
  const receiver = peers[0]!
  const members = [sender.userId, receiver.userId]
  const prep = await sender.engine.prepareGroup('bench', members)
  const target = prep.roomKey!.targets.find((t) => t.device_id === receiver.deviceId)!
  const envelope = JSON.parse(await receiver.engine.decryptOlm(sender.userId, sender.deviceId, target.ciphertext))
  await receiver.engine.receiveRoomKey(sender.userId, sender.deviceId, envelope.conv, envelope.body)
  await sender.engine.markShared('bench', prep.sessionId, prep.roomKey!.targets.map((t) => t.device_id))

  const ciphertexts: string[] = []
  start = performance.now()
  // encryptGroup itself never rotates; the stored inbound session stays at index 0, so later
  // messages cost the receiver a longer ratchet advance
  for (let i = 0; i < GROUP_MESSAGES; i++) {
    ciphertexts.push(await sender.engine.encryptGroup('bench', text))
  }
  const encMs = performance.now() - start
  start = performance.now()
  for (const c of ciphertexts) await receiver.engine.decryptGroup('bench', sender.userId, sender.deviceId, c)
  const decMs = performance.now() - start
  const rate = (ms: number) => Math.round((GROUP_MESSAGES * 1000) / ms)
  console.log(`encryptGroup: ${rate(encMs)} messages/s (${GROUP_MESSAGES} messages of ${text.length} characters)`)
  console.log(`decryptGroup: ${rate(decMs)} messages/s`)
} finally {
  // the clients' renewal timers would keep the process alive
  stopClients()
  await server.close()
}
