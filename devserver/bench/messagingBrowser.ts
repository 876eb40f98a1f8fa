// The message engine's inbound rate and the first send to a 100-device group, measured in
// Debian's chromium through playwright-core: real IndexedDB, the WebAssembly crypto module, and
// the stand-in on loopback (the blank page comes from a second loopback port, so its requests
// to the stand-in are the cross-origin ones the shell's page makes).
//   npm run bench:messaging:browser -w devserver   (BENCH_MESSAGES, BENCH_RUNS)
import { createServer as createHttpServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

import { launchBrowser } from '../../tests/e2e/support/browser'
import { bundleForPage } from '../../tests/e2e/support/pageBundle'
import { cryptoWasmBytes } from '../../web/src/security/testing/cryptoWasmFile'
import { loadTestModule } from '../../web/src/security/testing/testModule'
import { seedAccount, seedMembers, stopClients } from '../src/contract/cryptoHarness.ts'
import { makeGroup } from '../src/contract/harness.ts'
import { createServer } from '../src/server.ts'
import type * as Bench from './page/engineBench'

const INBOUND = Number(process.env.BENCH_MESSAGES ?? 1_000)
const RUNS = Number(process.env.BENCH_RUNS ?? 3)
const GROUP_USERS = 25
const DEVICES_PER_USER = 4
const WARM_ROUNDS = 5
const GOALS = { direct: 3_000, group: 2_000, firstSendMs: 250 }

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b)
  const mid = s.length >> 1
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2
}
/** What this bench reads of a sampled CPU profile. */
interface CpuProfile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number } }[]
  samples?: number[]
}

const rate = (ms: number) => Math.round((INBOUND * 1000) / ms)

const script = await bundleForPage(
  "import * as bench from './engineBench'\nglobalThis.bench = bench\n",
  dirname(fileURLToPath(new URL('./page/engineBench.ts', import.meta.url))),
)
const server = await createServer({ testMode: true })
const pageServer = createHttpServer((_req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>engine bench</title>')
})
await new Promise<void>((done) => pageServer.listen(0, '127.0.0.1', done))
const pageUrl = `http://127.0.0.1:${(pageServer.address() as AddressInfo).port}/`
const browser = await launchBrowser()
try {
  const page = await browser.newPage()
  page.on('pageerror', (e) => console.error('page error:', e))
  await page.goto(pageUrl)
  await page.addScriptTag({ content: script })
  await page.evaluate(async (b64) => {
    const raw = atob(b64)
    const data = new Uint8Array(raw.length)
    for (let j = 0; j < raw.length; j++) data[j] = raw.charCodeAt(j)
    await (globalThis as unknown as { bench: typeof Bench }).bench.load(data)
  }, Buffer.from(cryptoWasmBytes()).toString('base64'))

  const direct: number[] = []
  const group: number[] = []
  let transactions = { direct: {} as Record<string, number>, group: {} as Record<string, number> }
  // BENCH_PROFILE=1 prints where the page spent its time while it received, direct and group
  const profiles: { title: string; profile: CpuProfile }[] = []
  const cdp = process.env.BENCH_PROFILE ? await page.context().newCDPSession(page) : null
  if (cdp) {
    cdp.on('Profiler.consoleProfileFinished', (e) => profiles.push({ title: e.title ?? '', profile: e.profile }))
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 })
  }
  for (let run = 0; run < RUNS; run++) {
    const [a] = await seedAccount(server, `sender${run}@bench.test`)
    const [b] = await seedAccount(server, `receiver${run}@bench.test`)
    const f = await page.evaluate(
      ([base, a, b, n, p]) => (globalThis as unknown as { bench: typeof Bench }).bench.inbound(base, a, b, n, p),
      [server.url, a!, b!, INBOUND, cdp !== null] as const,
    )
    direct.push(rate(f.directMs))
    group.push(rate(f.groupMs))
    transactions = { direct: f.directTransactions, group: f.groupTransactions }
  }

  for (const title of ['direct', 'group']) {
    const self = new Map<string, number>()
    let total = 0
    for (const { profile } of profiles.filter((p) => p.title === title)) {
      const byId = new Map(profile.nodes.map((n) => [n.id, n]))
      for (const id of profile.samples ?? []) {
        const f = byId.get(id)!.callFrame
        const name = `${f.functionName || '(anonymous)'} ${f.url ? 'bundle' : ''}:${f.lineNumber + 1}`
        self.set(name, (self.get(name) ?? 0) + 1)
        total++
      }
    }
    if (!total) continue
    console.log(`where the page spent its time, ${title}:`)
    for (const [name, n] of [...self].sort((x, y) => y[1] - x[1]).slice(0, 25)) {
      console.log(`${((100 * n) / total).toFixed(1).padStart(5)}%  ${name}`)
    }
  }

  // the members' devices publish their keys from here; the sender runs in the page
  const lib = await loadTestModule()
  const members = await seedMembers(server, lib, GROUP_USERS, DEVICES_PER_USER)
  const cold: number[] = []
  const warm: number[] = []
  for (let run = 0; run < RUNS; run++) {
    const [owner] = await seedAccount(server, `owner${run}@bench.test`)
    const groupId = await makeGroup(server, owner!, [owner!.user.id, ...members])
    const f = await page.evaluate(
      ([base, owner, groupId, members, rounds]) =>
        (globalThis as unknown as { bench: typeof Bench }).bench.groupSend(base, owner, groupId, members, rounds),
      [server.url, owner!, groupId, members, WARM_ROUNDS] as const,
    )
    cold.push(f.coldMs)
    warm.push(median(f.warmMs))
  }

  const devices = GROUP_USERS * DEVICES_PER_USER
  const mark = (ok: boolean) => (ok ? 'goal met' : 'goal missed')
  const d = median(direct)
  const g = median(group)
  const c = median(cold)
  console.log(`Chromium ${browser.version()}, real IndexedDB, median of ${RUNS} runs (each: ${direct.join(', ')} / ${group.join(', ')} / ${cold.map((x) => x.toFixed(0)).join(', ')})`)
  console.log(`inbound, direct (Olm): ${d} messages/s of ${INBOUND} (goal >= ${GOALS.direct}: ${mark(d >= GOALS.direct)})`)
  console.log(`inbound, group (Megolm): ${g} messages/s (goal >= ${GOALS.group}: ${mark(g >= GOALS.group)})`)
  console.log(
    `send to a ${devices}-device group, first message: ${c.toFixed(1)} ms ` +
      `(goal <= ${GOALS.firstSendMs} ms: ${mark(c <= GOALS.firstSendMs)})`,
  )
  console.log(`send to a ${devices}-device group, later message: ${median(warm).toFixed(1)} ms`)
  const perMessage = (counts: Record<string, number>) =>
    Object.entries(counts)
      .sort((x, y) => y[1] - x[1])
      .map(([stores, n]) => `${stores} ${(n / INBOUND).toFixed(3)}`)
      .join(', ')
  console.log(`IndexedDB transactions per message received, direct: ${perMessage(transactions.direct)}`)
  console.log(`IndexedDB transactions per message received, group: ${perMessage(transactions.group)}`)
} finally {
  await browser.close()
  pageServer.close()
  stopClients()
  await server.close()
}
