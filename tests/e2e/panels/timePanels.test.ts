import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { BrowserContext, Page } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { client, makeGroup } from '../../../devserver/src/contract/harness.ts'
import { account, startClient, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import type { RunningServer } from '../../../devserver/src/server.ts'
import { go, setStore, signedInPage } from '../support/appPage.ts'
import { startStandInWeb, type StandInWeb } from '../support/standInWeb.ts'

// Alice in Tokyo in the built client; Bob in New York and Carol in Berlin as real clients in Node.
// The chat aside shows Bob's day beside Alice's, and the group's member times east to west.

const shots = fileURLToPath(new URL('../../../build/reports/panels/', import.meta.url))

let stand: StandInWeb
let api: RunningServer
let context: BrowserContext
const peers: RealClient[] = []

beforeAll(async () => {
  stand = await startStandInWeb({ prefix: 'quvo-times-' })
  api = stand.api
  mkdirSync(shots, { recursive: true })
}, 180_000)

afterAll(async () => {
  for (const p of peers) p.stop()
  await context?.close()
  await stand?.close()
})

async function shoot(page: Page, name: string): Promise<void> {
  for (const [theme, width] of [
    ['light', 1280],
    ['dark', 1280],
    ['light', 800],
    ['dark', 800],
  ] as const) {
    await setStore(page, 'settings', 'themePref', theme)
    await page.setViewportSize({ width, height: 820 })
    await page.waitForTimeout(300)
    await page.screenshot({ path: `${shots}${name}-${theme}-${width}.png` })
  }
  await page.setViewportSize({ width: 1280, height: 820 })
}

it('shows a contact’s day beside mine with a best time, and the group’s members east to west', async () => {
  const alice = await account(api, 'alice@quvo.test', 1)
  const aliceRest = client(api).api
  aliceRest.setTokens(aliceRest.fromResponse(alice.grants[0]!))
  const others: { id: string; tz: string; name: string; client: RealClient }[] = []
  for (const [name, tz] of [
    ['bob', 'America/New_York'],
    ['carol', 'Europe/Berlin'],
  ] as const) {
    const acc = await account(api, `${name}@quvo.test`, 1)
    const rest = client(api).api
    rest.setTokens(rest.fromResponse(acc.grants[0]!))
    await rest.sendRequest(alice.userId, 'hi')
    const requests = ((await aliceRest.requests()) ?? []) as { id: string }[]
    for (const r of requests) await aliceRest.acceptRequest(String(r.id))
    const c = await startClient(api, acc.grants[0]!, { profile: { tz: () => tz, allowed: () => true } })
    peers.push(c)
    others.push({ id: acc.userId, tz, name, client: c })
  }
  const [bob, carol] = others as [(typeof others)[0], (typeof others)[0]]

  const shown = await signedInPage(stand, 'alice@quvo.test', {
    context: { viewport: { width: 1280, height: 820 }, timezoneId: 'Asia/Tokyo' },
    os: 'linux',
  })
  context = shown.context
  const { page, errors } = shown
  for (const o of others) await o.client.engine.sendText('u:' + alice.userId, 'Hello from ' + o.name)

  await page.locator(`.conv-item[data-conv="u:${bob.id}"]`).waitFor({ timeout: 20_000 })
  await go(page, '/chats/u:' + bob.id)
  const day = page.locator('.aside [data-view="DayPanel"]')
  await day.waitFor({ timeout: 20_000 })
  await expect.poll(() => day.locator('[data-bar="theirs"] .cell.current').count(), { timeout: 20_000 }).toBe(1)
  expect(await day.locator('[data-bar="mine"] .cell').count()).toBe(24)
  expect(await day.locator('[data-bar="both"] .cell').count()).toBe(24)
  expect((await day.locator('[data-suggestion]').innerText()).trim()).not.toBe('')
  await shoot(page, 'day-panel')

  const gid = await makeGroup(api, alice.grants[0]!, [bob.id, carol.id])
  await page.evaluate(`(${appStores})().chat.ensureConversation(${JSON.stringify('g:' + gid)})`)
  await go(page, '/chats/g:' + gid)
  const times = page.locator('.aside [data-view="GroupTimes"]')
  await times.waitFor({ timeout: 20_000 })
  // Berlin lies east of New York
  await expect
    .poll(() => times.locator('[data-member]').evaluateAll((els) => els.map((e) => e.getAttribute('data-member'))), { timeout: 20_000 })
    .toEqual([carol.id, bob.id])
  await shoot(page, 'group-times')
  expect(errors).toEqual([])
}, 240_000)

function appStores(): Record<string, Record<string, (...a: unknown[]) => unknown>> {
  const a = (document.querySelector('#app') as unknown as {
    __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, never> } } } }
  }).__vue_app__.config.globalProperties
  return Object.fromEntries(a.$pinia._s)
}
