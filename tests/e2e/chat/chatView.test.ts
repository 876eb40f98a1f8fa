import { fileURLToPath } from 'node:url'

import { expect, it } from 'vitest'

import { control } from '../../../devserver/src/contract/harness.ts'
import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { app, go, lightAndDark, setStore, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in the built client, Bob a real client in Node: messages both ways through the stand-in.

const shots = fileURLToPath(new URL('../../../build/reports/chat/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-chat-', reports: shots })

it('A and B talk: bubbles, reply quote, trail to read, a reaction, a bad route; screenshots', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const shown = await stand.signedIn('alice@quvo.test')
  const { page, errors } = shown

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const toAlice = 'u:' + alice.userId
  const first = await bob.engine.sendText(toAlice, 'Hello Alice, <b>not bold</b>')
  const second = await bob.engine.sendText(toAlice, 'averyveryverylongwordwithoutanyspacesatallthatmustwrapinsidethebubbleandnotoverflow', first)
  const conv = 'u:' + b.userId

  await go(page, '/chats/' + encodeURIComponent('u:') + '100%')
  await page.locator('[data-view="ChatView"].not-found').waitFor()

  await go(page, '/chats/' + conv)
  // both are in Alice's open chat (decrypted and stored; slow under load) before the rows are counted
  const ids = JSON.stringify([first.id, second.id])
  const arrived = () =>
    page.evaluate(`(() => { const list = (${app})().stores.chat.messages[${JSON.stringify(conv)}] ?? []; return ${ids}.every((id) => list.some((m) => m.id === id)) })()`)
  await expect.poll(arrived, { timeout: 90_000 }).toBe(true)
  const rows = page.locator('.row[data-kind="content"]')
  await expect.poll(() => rows.count(), { timeout: 10_000 }).toBe(2)
  expect(await rows.first().locator('b').count()).toBe(0)
  expect(await rows.first().innerText()).toContain('<b>not bold</b>')
  await expect.poll(() => page.locator('.quote').count()).toBe(1)

  // Bob's device held by the stand-in: the trail stops at relayed until it is let go
  await control(stand.api, 'POST', '/__test/hold', { device_id: bob.engine.deviceId })
  await page.locator('.composer .field').fill('Hi Bob')
  await page.keyboard.press('Enter')
  const mine = page.locator('.row.own')
  await expect.poll(() => mine.locator('.trail').innerText(), { timeout: 20_000 }).toContain('Relayed')
  await page.waitForTimeout(500)
  expect(await mine.locator('.trail').innerText()).not.toContain('Delivered')
  await control(stand.api, 'POST', '/__test/release', { device_id: bob.engine.deviceId })
  await until(() => bob!.messages.some((x) => x.m.body.text === 'Hi Bob'), 'Bob receives', 20_000)
  await expect.poll(() => mine.locator('.trail').innerText(), { timeout: 20_000 }).toContain('Delivered')
  const got = bob.messages.find((x) => x.m.body.text === 'Hi Bob')!.m
  await bob.engine.sendReadReceipt(toAlice, [got.id])
  await expect.poll(() => mine.locator('.trail').innerText(), { timeout: 20_000 }).toContain('Read')
  // with read receipts off the trail ends at delivered
  await setStore(page, 'settings', 'readReceipts', false)
  await expect.poll(() => mine.locator('.trail').innerText()).not.toContain('Read')
  expect(await mine.locator('.trail').innerText()).toContain('Delivered')
  await setStore(page, 'settings', 'readReceipts', true)

  await bob.engine.react(got.id, '👍')
  await expect.poll(() => mine.locator('.chip').count(), { timeout: 20_000 }).toBe(1)

  // the sender's bubble sits at the end edge, the peer's at the start
  const ownBox = (await mine.locator('.bubble').boundingBox())!
  const theirBox = (await rows.first().locator('.bubble').boundingBox())!
  expect(ownBox.x).toBeGreaterThan(theirBox.x)
  // a long word wraps inside the bubble
  const long = (await rows.nth(1).locator('.bubble').boundingBox())!
  expect(long.x + long.width).toBeLessThanOrEqual(1280)

  // Bob's clock at noon: the header's daytime dot stays a small round dot
  const offset = ((12 - new Date().getUTCHours() + 36) % 24) - 12
  await page.evaluate(`(${app})().stores.time.peers = { ${JSON.stringify(b.userId)}: { tz: 'Etc/GMT${offset > 0 ? '-' + offset : offset < 0 ? '+' + -offset : ''}', ts: Date.now() } }`)
  const dot = page.locator('.head .sub .dot.day')
  await dot.waitFor({ timeout: 10_000 })
  expect(await dot.evaluate((el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height])).toEqual([8, 8])

  const looks = [...lightAndDark([1280, 480], 'en'), ['light', 1280, 'ar'] as const]
  await shootLooks(page, looks, (theme, width, locale) => `${shots}chat-${theme}-${width}-${locale}.png`, {
    // the header's name and avatar stay at full strength also where they are not a button
    each: async () => expect(await page.locator('.head .who').evaluate((el) => getComputedStyle(el).opacity)).toBe('1'),
  })

  // 2,000 earlier messages: only a window of rows is drawn
  await page.evaluate(`(() => {
    const chat = (${app})().stores.chat
    const list = chat.messages[${JSON.stringify(conv)}]
    const t0 = list[0].ts - 2000 * 60000
    const seeded = []
    for (let i = 0; i < 2000; i++)
      seeded.push({ id: 'seed-' + i, conv_id: ${JSON.stringify(conv)}, sender_user: i % 3 ? ${JSON.stringify(b.userId)} : ${JSON.stringify(alice.userId)},
        sender_device: 'd', type: 'text', body: { text: 'seeded message ' + i + (i % 7 ? '' : ' with a longer line that wraps over more than one line of the bubble at this width, surely') },
        ts: t0 + i * 60000, status: i % 3 ? 'received' : 'read' })
    list.unshift(...seeded)
  })()`)
  const scroller = page.locator('.vlist')
  const gap = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
  await expect.poll(() => page.locator('.vrow').count()).toBeLessThanOrEqual(60)
  await expect.poll(gap).toBeLessThan(48)

  // at the bottom a new message is followed
  await bob.engine.sendText(toAlice, 'arrives at the bottom')
  await page.locator('.row', { hasText: 'arrives at the bottom' }).waitFor({ timeout: 20_000 })
  await expect.poll(gap).toBeLessThan(48)

  // scrolled up, a new one leaves the reading position alone
  await scroller.evaluate((el) => {
    el.scrollTop = 40_000
    el.dispatchEvent(new Event('scroll'))
  })
  await page.waitForTimeout(300)
  const before = await scroller.evaluate((el) => el.scrollTop)
  const firstKey = await page.locator('.vrow').nth(8).getAttribute('data-key')
  const topOf = () => page.locator(`.vrow[data-key="${firstKey}"]`).evaluate((el) => el.getBoundingClientRect().top)
  const rowTop = await topOf()
  await bob.engine.sendText(toAlice, 'arrives while reading')
  await expect.poll(() => page.evaluate(`(${app})().stores.chat.messages[${JSON.stringify(conv)}].length`)).toBe(2005)
  await page.waitForTimeout(300)
  expect(Math.abs((await scroller.evaluate((el) => el.scrollTop)) - before)).toBeLessThan(1)
  expect(Math.abs((await topOf()) - rowTop)).toBeLessThan(1)
  expect(await page.locator('.row', { hasText: 'arrives while reading' }).count()).toBe(0)

  // a row above the view growing by 200 px does not move what is read
  await page.locator('.vrow').first().evaluate((el) => ((el.firstElementChild as HTMLElement).style.paddingBottom = '200px'))
  await page.waitForTimeout(300)
  expect(Math.abs((await topOf()) - rowTop)).toBeLessThan(2)

  // a jump puts the row a third down
  const t = await page.evaluate(() => {
    const el = document.querySelector('.vlist') as HTMLElement & { __vueParentComponent: { exposed: { scrollToKey(k: string): void } } }
    const start = performance.now()
    el.__vueParentComponent.exposed.scrollToKey('seed-100')
    return performance.now() - start
  })
  await page.waitForTimeout(300)
  const jumped = await page.evaluate(() => {
    const list = document.querySelector('.vlist')!
    const row = document.querySelector('.vrow[data-key="seed-100"]')!
    return row.getBoundingClientRect().top - list.getBoundingClientRect().top - list.clientHeight / 3
  })
  console.log(`scrollToKey 1,900 back: ${t.toFixed(1)} ms, off by ${jumped.toFixed(1)} px; rows in DOM: ${await page.locator('.vrow').count()}`)
  expect(Math.abs(jumped)).toBeLessThanOrEqual(2)

  // 200 arriving at the bottom: the view stays at the end
  await scroller.evaluate((el) => {
    el.scrollTop = el.scrollHeight
    el.dispatchEvent(new Event('scroll'))
  })
  await page.waitForTimeout(200)
  const took = await page.evaluate(`(async () => {
    const chat = (${app})().stores.chat
    const list = chat.messages[${JSON.stringify(conv)}]
    const start = performance.now()
    for (let i = 0; i < 200; i++)
      list.push({ ...list[list.length - 1], id: 'late-' + i, ts: list[list.length - 1].ts + 1000, body: { text: 'late ' + i } })
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)))
    return performance.now() - start
  })()`)
  await page.waitForTimeout(300)
  console.log(`200 arriving at the bottom: ${(took as number).toFixed(1)} ms to the next frame; rows in DOM: ${await page.locator('.vrow').count()}`)
  await expect.poll(gap).toBeLessThan(48)
  await page.locator('.row', { hasText: 'late 199' }).waitFor()
  expect(await page.locator('.vrow').count()).toBeLessThanOrEqual(60)

  expect(errors).toEqual([])
}, 180_000)
