// Call set-up times in Chromium through the stand-in and its loopback media room:
//   - accept to the first decoded frame: from the callee's click on Accept until both sides show
//     decoded video of the other (10 direct video calls; p50 and p95, goal p95 under 2,000 ms);
//   - join to a common generation with three people: from the third person's Accept until all
//     three decode each other, which needs the one key the leader sent (goal under 2,500 ms).
// Not a test: it prints figures.
//
//   npx tsx tests/e2e/bench/calls.ts [calls]      (default 10)
import { control, makeGroup } from '../../../devserver/src/contract/harness.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { calls, closeUsers, makeUser, startCallsWeb, waitDecoding, waitPhase } from '../calls/callsHarness.ts'

const rounds = Number(process.argv[2] ?? 10)

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))]!

async function main() {
  const stand = await startCallsWeb()
  try {
    const a = await makeUser(stand, 'bench-a@quvo.test')
    const b = await makeUser(stand, 'bench-b@quvo.test')
    const c = await makeUser(stand, 'bench-c@quvo.test')
    const accept = (u: typeof a) => u.page.getByRole('button', { name: 'Accept', exact: true }).click()

    const direct: number[] = []
    for (let i = 0; i < rounds; i++) {
      await calls(a, `calls.start('u:${b.id}', 'video', false)`)
      await b.page.locator('[role="alertdialog"]').waitFor({ timeout: 20_000 })
      const at = Date.now()
      await accept(b)
      await Promise.all([waitDecoding(a, b.id), waitDecoding(b, a.id)])
      direct.push(Date.now() - at)
      await calls(a, 'calls.hangup()')
      await Promise.all([waitPhase(a, 'idle'), waitPhase(b, 'idle')])
    }

    const owner = (await control<{ devices: TokenGrant[] }>(stand.api, 'POST', '/__test/accounts', {
      email: 'bench-owner@quvo.test',
      devices: 1,
    })).devices[0]!
    const groupId = await makeGroup(stand.api, owner, [owner.user.id, a.id, b.id, c.id])
    await calls(a, `calls.start('g:${groupId}', 'video', true)`)
    await Promise.all([b, c].map((u) => u.page.locator('[role="alertdialog"]').waitFor({ timeout: 20_000 })))
    await accept(b)
    await Promise.all([waitDecoding(a, b.id), waitDecoding(b, a.id)])
    const at = Date.now()
    await accept(c)
    const everyone = [a, b, c]
    await Promise.all(everyone.flatMap((u) => everyone.filter((o) => o !== u).map((o) => waitDecoding(u, o.id))))
    const common = Date.now() - at

    console.log(`calls in Chromium through the loopback media room`)
    console.log(`  accept to first decoded frame (${rounds} calls): p50 ${pct(direct, 50)} ms, p95 ${pct(direct, 95)} ms` +
      ` (min ${Math.min(...direct)}, max ${Math.max(...direct)}; goal p95 < 2000 ms)`)
    console.log(`  join to a common generation, three people: ${common} ms (goal < 2500 ms)`)
    await closeUsers([a, b, c])
  } finally {
    await stand.close()
  }
}

main().catch((e: unknown) => {
  console.error(e)
  process.exit(1)
})
