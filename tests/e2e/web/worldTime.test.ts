import { fileURLToPath } from 'node:url'

import { expect, it } from 'vitest'

import { account, startClient } from '../../../devserver/src/contract/messagingClient.ts'
import { client } from '../../../devserver/src/contract/harness.ts'
import { go, lightAndDark, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in Tokyo in the built client, Bob in New York as a real client in Node: his shared zone
// reaches her chat list and her world clock.

const shots = fileURLToPath(new URL('../../../build/reports/world/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-world-', reports: shots })

it('a contact in another zone shows with his time in the list and west of me in the world clock', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 1)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  // contacts over REST: Bob asks, Alice's first device accepts
  const bobRest = client(stand.api).api
  bobRest.setTokens(bobRest.fromResponse(b.grants[0]!))
  const aliceRest = client(stand.api).api
  aliceRest.setTokens(aliceRest.fromResponse(alice.grants[0]!))
  await bobRest.sendRequest(alice.userId, 'hi')
  const [request] = (await aliceRest.requests()) ?? []
  await aliceRest.acceptRequest(String((request as { id: string }).id))

  const shown = await stand.signedIn('alice@quvo.test', {
    context: { viewport: { width: 1280, height: 820 }, timezoneId: 'Asia/Tokyo' },
    os: 'linux',
  })
  const { page, errors } = shown
  await expect.poll(() => page.locator('.your-side').innerText()).toMatch(/ in Tokyo, /)
  expect(await page.locator('.search-row kbd').innerText()).toBe('Ctrl+K')

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!, { profile: { tz: () => 'America/New_York', allowed: () => true } }))
  await bob.engine.sendText('u:' + alice.userId, 'Good evening from New York')
  const row = page.locator(`.conv-item[data-conv="u:${b.userId}"]`)
  await row.waitFor({ timeout: 20_000 })
  const node = row.locator('[data-view="TimeNode"]')
  await node.waitFor({ timeout: 20_000 })
  const nyNow = new Intl.DateTimeFormat('en-GB', { timeZone: 'America/New_York', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
  await expect.poll(async () => (await node.locator('.top').innerText()) === nyNow.format(Date.now())).toBe(true)

  await go(page, '/world')
  const zones = page.locator('[data-view="WorldClock"] .zone')
  await expect.poll(() => zones.evaluateAll((els) => els.map((e) => e.getAttribute('data-tz')))).toEqual(['America/New_York', 'Asia/Tokyo'])
  expect(await zones.nth(0).locator('.names').innerText()).toBe('bob')
  expect(await zones.nth(1).locator('.names').innerText()).toBe('You')
  // New York is 14 hours behind Tokyo in winter, 13 in summer
  expect(await zones.nth(0).locator('.detail').innerText()).toMatch(/· \u2066\u22121[34]h\u2069 from you$/)
  expect(await zones.nth(0).locator('.cell.current').count()).toBe(1)
  expect(await page.locator('[data-view="WorldBand"] .label').count()).toBe(1)

  await shootLooks(page, lightAndDark([1280, 480]), (theme, width) => `${shots}world-${theme}-${width}.png`)
  expect(errors).toEqual([])
})
