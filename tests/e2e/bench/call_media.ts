// Call media in Chromium through the stand-in's loopback room, over the built call page: the
// connect time (room token asked for → `connected`, 20 joins into a room where somebody is
// already publishing), the longest gap between shown frames across a key switch (slot 1, 1,000 ms
// delay, both sides), and frames decoded per second on each of three pages. Not a test: it
// prints figures.
//
//   npx tsx tests/e2e/bench/call_media.ts [joins]      (default 20)
import { startCallRig } from '../calls/callRig.ts'

const joins = Number(process.argv[2] ?? 20)
const KEY = 'the call key of the benchmark'
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const pct = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!

const rig = await startCallRig()
try {
  // connect time
  const grants = await rig.grants(joins + 1)
  const host = await rig.join(grants[0]!, KEY)
  const times: number[] = []
  for (const grant of grants.slice(1)) {
    const asked = performance.now()
    const fresh = await rig.grantAgain(grant)
    const tokenMs = performance.now() - asked
    const { page, connectMs } = await rig.join(fresh, KEY)
    times.push(tokenMs + connectMs)
    await page.evaluate(() => window.callPage.close())
    await page.context().close()
  }
  await host.page.evaluate(() => window.callPage.close())
  await host.page.context().close()
  const sorted = [...times].sort((a, b) => a - b)
  const ms = (n: number) => n.toFixed(0) + ' ms'
  console.log(
    `connect (token → connected), ${joins} joins: p50 ${ms(pct(sorted, 50))}, p95 ${ms(pct(sorted, 95))},` +
      ` max ${ms(sorted.at(-1)!)} (goal p95 < 1,500)`,
  )

  // three pages: decoding rate, then a key switch
  const [ga, gb, gc] = await rig.grants(3)
  const pages = [await rig.join(ga!, KEY), await rig.join(gb!, KEY), await rig.join(gc!, KEY)].map((j) => j.page)
  const decoded = async () =>
    Promise.all(pages.map(async (p) => (await p.evaluate(() => window.callPage.remotes())).reduce((n, r) => n + r.framesDecoded, 0)))
  await sleep(3000)
  const before = await decoded()
  const t0 = performance.now()
  await sleep(5000)
  const after = await decoded()
  const secs = (performance.now() - t0) / 1000
  console.log(
    `frames decoded per second, three pages (two remote cameras each): ${after.map((n, i) => ((n - before[i]!) / secs).toFixed(1)).join(', ')}`,
  )

  for (const p of pages) await p.evaluate(() => window.callPage.watchGaps())
  await sleep(1000)
  await Promise.all(pages.map((p) => p.evaluate((k) => window.callPage.installKey(k, 1, 1000), 'the next key of the benchmark')))
  await sleep(4000)
  const gaps = await Promise.all(pages.map((p) => p.evaluate(() => window.callPage.longestGap())))
  const frames = await rig.frames()
  const switched = [ga!, gb!, gc!].every((g) => frames[g.identity]?.keys.includes(1))
  console.log(
    `longest gap between shown frames across the key switch: ${Math.max(...gaps).toFixed(0)} ms` +
      ` (pages: ${gaps.map((g) => g.toFixed(0)).join(', ')}; goal < 1,500)` +
      (switched ? '' : ' — the switch did not happen'),
  )
} finally {
  await rig.close()
}
