import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { client, makeGroup } from '../../../devserver/src/contract/harness.ts'
import { account, startClient, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import { go, lightAndDark, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in Tokyo in the built client; Bob in New York and Carol in Berlin as real clients in Node.
// The chat aside shows Bob's day beside Alice's, and the group's member times east to west.

const shots = fileURLToPath(new URL('../../../build/reports/panels/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-times-', reports: shots })

const LOOKS = lightAndDark([1280, 800])

const shoot = (page: Page, name: string) => shootLooks(page, LOOKS, (theme, width) => `${shots}${name}-${theme}-${width}.png`)

it('shows a contact’s day beside mine with a best time, and the group’s members east to west', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 1)
  const aliceRest = client(stand.api).api
  aliceRest.setTokens(aliceRest.fromResponse(alice.grants[0]!))
  const others: { id: string; tz: string; name: string; client: RealClient }[] = []
  for (const [name, tz] of [
    ['bob', 'America/New_York'],
    ['carol', 'Europe/Berlin'],
  ] as const) {
    const acc = await account(stand.api, `${name}@quvo.test`, 1)
    const rest = client(stand.api).api
    rest.setTokens(rest.fromResponse(acc.grants[0]!))
    await rest.sendRequest(alice.userId, 'hi')
    const requests = ((await aliceRest.requests()) ?? []) as { id: string }[]
    for (const r of requests) await aliceRest.acceptRequest(String(r.id))
    const c = await startClient(stand.api, acc.grants[0]!, { profile: { tz: () => tz, allowed: () => true } })
    stand.keep(c)
    others.push({ id: acc.userId, tz, name, client: c })
  }
  const [bob, carol] = others as [(typeof others)[0], (typeof others)[0]]

  const shown = await stand.signedIn('alice@quvo.test', {
    context: { viewport: { width: 1280, height: 820 }, timezoneId: 'Asia/Tokyo' },
    os: 'linux',
  })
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

  const gid = await makeGroup(stand.api, alice.grants[0]!, [bob.id, carol.id])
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
