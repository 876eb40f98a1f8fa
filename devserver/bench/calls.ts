// Prints how fast group call keys converge in the seeded multi-device simulation (time from the
// last roster change until everyone present sends with the leader's key) and how long one call
// signal to a 100-device group takes through the stand-in, with and without Olm sessions.
// Run: npm run bench:calls -w devserver
import { performance } from 'node:perf_hooks'

import { sendCallSignal } from '../../web/src/calls/callSend'
import { newCallId, newCallKey } from '../../web/src/calls/callSignal'
import { runCallSim } from '../../web/src/calls/testing/callSim'
import { loadTestModule } from '../../web/src/security/testing/testModule'
import { seedMembers, stopClients } from '../src/contract/cryptoHarness.ts'
import { makeGroup } from '../src/contract/harness.ts'
import { account, startClient, type RealClient } from '../src/contract/messagingClient.ts'
import { createServer } from '../src/server.ts'

const RUNS = Number(process.env.BENCH_RUNS ?? 1_000)
const MAX_LATENCY_MS = 800
const GROUP_USERS = 25
const DEVICES_PER_USER = 4
const WARM_ROUNDS = 5

const sorted = (xs: number[]) => [...xs].sort((a, b) => a - b)
const quantile = (xs: number[], q: number) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))]!

function summary(label: string, xs: number[]): void {
  const s = sorted(xs)
  const figures = `median ${quantile(s, 0.5)} ms, p95 ${quantile(s, 0.95)} ms, max ${s.at(-1)} ms`
  console.log(`${label}: ${figures} (${s.length} changes)`)
}

const simStart = performance.now()
const sends: number[] = []
const holds: number[] = []
let failed = 0
for (let seed = 1; seed <= RUNS; seed++) {
  const r = runCallSim(seed, { maxLatencyMs: MAX_LATENCY_MS })
  sends.push(...r.convergence)
  holds.push(...r.holding)
  if (r.failures.length) failed++
}
const simMs = performance.now() - simStart
console.log(`simulation: ${RUNS} runs in ${(simMs / 1000).toFixed(1)} s, ${failed} failing`)
summary('last roster change → everyone holds the key', holds)
summary('last roster change → everyone sends with it', sends)
console.log(`goal: p95 under ${2_000 + MAX_LATENCY_MS} ms (2,000 ms plus the largest latency, ${MAX_LATENCY_MS} ms)`)

await loadTestModule()
const server = await createServer({ testMode: true })
let caller: RealClient | null = null
try {
  const lib = await loadTestModule()
  const members = await seedMembers(server, lib, GROUP_USERS, DEVICES_PER_USER)
  const owner = await account(server, 'owner@bench.test')
  const bigId = await makeGroup(server, owner.grants[0]!, [owner.userId, ...members])
  const groups = new Map([[bigId, [owner.userId, ...members]]])
  caller = await startClient(server, owner.grants[0]!, { groups })
  const c = caller
  const ctx = {
    me: c.userId,
    myDevice: c.deviceId,
    crypto: c.crypto,
    socket: c.transport,
    groups: { memberIds: async (id: string) => [...(groups.get(id) ?? [])] },
  }
  const once = async () => {
    const start = performance.now()
    await sendCallSignal(ctx, 'g:' + bigId, { call_id: newCallId(), kind: 'invite', media: 'audio', e2ee_key: newCallKey() })
    return performance.now() - start
  }
  const coldMs = await once()
  const warm: number[] = []
  for (let i = 0; i < WARM_ROUNDS; i++) warm.push(await once())
  const devices = GROUP_USERS * DEVICES_PER_USER
  const to = (c.requests.at(-1)!.data.to as unknown[]).length
  if (to !== devices) throw new Error(`the invite went to ${to} devices, not ${devices}`)
  console.log(`call signal to a ${devices}-device group, no Olm sessions yet (key claims): ${coldMs.toFixed(1)} ms`)
  const warmMs = quantile(sorted(warm), 0.5).toFixed(1)
  console.log(`call signal to a ${devices}-device group, sessions in place: ${warmMs} ms median of ${WARM_ROUNDS}`)
} finally {
  caller?.stop()
  stopClients()
  await server.close()
}
