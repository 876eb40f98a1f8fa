import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { startCallRig, type CallRig } from './callRig.ts'

// Call media end to end: pages of the web build under the shell's policy, fake camera and
// microphone, the stand-in's loopback room in between.

const reports = fileURLToPath(new URL('../../../build/reports/calls/', import.meta.url))
const KEY = 'the call key both pages were given'
const NEXT_KEY = 'the key of the next generation'
const OTHER_KEY = 'a key nobody else in the call has'

let rig: CallRig
const pages: Page[] = []

beforeAll(async () => {
  mkdirSync(reports, { recursive: true })
  rig = await startCallRig()
}, 180_000)

afterAll(async () => {
  await rig?.close()
})

async function join(grant: Parameters<CallRig['join']>[0], key: string, index = 0): Promise<Page> {
  const { page } = await rig.join(grant, key, index)
  pages.push(page)
  return page
}

async function leaveAll(): Promise<void> {
  for (const page of pages.splice(0)) {
    await page.evaluate(() => window.callPage.close()).catch(() => undefined)
    await page.context().close()
  }
}

const remotes = (page: Page) => page.evaluate(() => window.callPage.remotes())
const byIdentity = async (page: Page) => new Map((await remotes(page)).map((r) => [r.identity, r]))

/** Polls until `check` holds, failing with the last figures seen. */
async function until<T>(read: () => Promise<T>, check: (value: T) => boolean, ms = 15_000): Promise<T> {
  const end = Date.now() + ms
  let last = await read()
  while (!check(last)) {
    if (Date.now() > end) throw new Error('not reached: ' + JSON.stringify(last))
    await new Promise((r) => setTimeout(r, 250))
    last = await read()
  }
  return last
}

/** Both of a page's figures for `identity` grow over `ms`; a busy machine's late frames get 3 × `ms` more. */
async function keepsDecoding(page: Page, identity: string, ms = 1500): Promise<void> {
  const before = (await byIdentity(page)).get(identity)!
  await new Promise((r) => setTimeout(r, ms))
  const after = await until(
    async () => (await byIdentity(page)).get(identity)!,
    (now) => now.framesDecoded > before.framesDecoded && now.audioEnergy > before.audioEnergy,
    3 * ms,
  ).catch(async () => (await byIdentity(page)).get(identity)!)
  expect(after.framesDecoded).toBeGreaterThan(before.framesDecoded)
  expect(after.audioEnergy).toBeGreaterThan(before.audioEnergy)
}

describe('two pages with one key', () => {
  afterAll(leaveAll)

  it('decode each other, keep decoding across a key switch at slot 1, and the room saw only sealed frames', async () => {
    const [ga, gb] = await rig.grants(2)
    const a = await join(ga!, KEY)
    const b = await join(gb!, KEY)
    expect(await a.evaluate(() => window.callPage.supported())).toBe(true)
    for (const [page, other] of [
      [a, gb!.identity],
      [b, ga!.identity],
    ] as const) {
      await until(
        () => byIdentity(page),
        (m) => (m.get(other)?.framesDecoded ?? 0) > 10 && (m.get(other)?.audioEnergy ?? 0) > 0,
      )
      expect((await byIdentity(page)).get(other)?.encrypted).toBe(true)
    }
    await keepsDecoding(a, gb!.identity)
    await a.screenshot({ path: reports + 'two-pages-decoded.png' })

    for (const page of [a, b]) await page.evaluate((k) => window.callPage.installKey(k, 17, 1000), NEXT_KEY)
    // both hold the new key for receiving at once; both send with it after the delay
    await until(
      () => rig.frames(),
      (f) => [ga!, gb!].every((g) => f[g.identity]?.keys.includes(1)),
      10_000,
    )
    await keepsDecoding(a, gb!.identity)
    await keepsDecoding(b, ga!.identity)
    for (const page of [a, b]) expect(await page.evaluate(() => window.callPage.errors())).toEqual([])

    const frames = await rig.frames()
    for (const g of [ga!, gb!]) {
      expect(frames[g.identity]!.sealed).toBeGreaterThan(100)
      expect(frames[g.identity]!.refused).toBe(0)
      expect(frames[g.identity]!.keys).toEqual([0, 1])
    }
  })
})

describe('three pages, one with another key', () => {
  afterAll(leaveAll)

  it('the odd one decodes nothing and reports the other two, who report it and decode each other', async () => {
    const [ga, gb, gc] = await rig.grants(3)
    const a = await join(ga!, KEY)
    const b = await join(gb!, KEY)
    const c = await join(gc!, OTHER_KEY)
    const reported = (page: Page) => page.evaluate(() => window.callPage.errors().map((e) => e.identity))
    await until(
      () => reported(c),
      (ids) => ids.includes(ga!.identity) && ids.includes(gb!.identity),
    )
    for (const page of [a, b]) await until(() => reported(page), (ids) => ids.includes(gc!.identity))
    await keepsDecoding(a, gb!.identity)
    await keepsDecoding(b, ga!.identity)
    const seenByC = await remotes(c)
    expect(seenByC).toHaveLength(2)
    for (const r of seenByC) expect(r.framesDecoded).toBe(0)
    for (const page of [a, b]) expect((await byIdentity(page)).get(gc!.identity)?.framesDecoded).toBe(0)
    for (const page of [a, b]) expect(await reported(page)).not.toContain(page === a ? gb!.identity : ga!.identity)
    await a.screenshot({ path: reports + 'three-pages-one-key-apart.png' })
    await c.screenshot({ path: reports + 'three-pages-odd-one.png' })

    // the odd one leaves; the other two go on as they were
    await c.evaluate(() => window.callPage.close())
    await until(() => remotes(a), (r) => r.length === 1)
    await keepsDecoding(a, gb!.identity)
    await keepsDecoding(b, ga!.identity)
    for (const page of [a, b]) expect(await page.evaluate(() => window.callPage.disconnected())).toBeNull()
  })
})
