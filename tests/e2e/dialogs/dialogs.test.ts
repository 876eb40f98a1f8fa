import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { app, go, lightAndDark, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in the built client, Bob a real client in Node: the chat dialogs, scheduling through the
// stand-in's scheduler, and a screenshot of each dialog.

const shots = fileURLToPath(new URL('../../../build/reports/dialogs/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-dialogs-', reports: shots })

/** Opens a dialog as the screen's handlers do; the answer lands in window.__answer. */
const openDialog = (page: Page, kind: string, propsJs: string) =>
  page.evaluate(`(async () => {
    window.__answer = undefined
    const props = ${propsJs}
    ;(${app})().stores.chatDialogs.open(${JSON.stringify(kind)}, props).then((a) => (window.__answer = a === null ? 'null' : a))
  })()`)
const answer = (page: Page) => page.evaluate(() => (window as unknown as { __answer?: unknown }).__answer)

const LOOKS = lightAndDark([1280, 800])

const shoot = (page: Page, name: string) =>
  shootLooks(
    page,
    RTL.has(name) ? [...LOOKS, ['light', 1280, 'ar'] as const] : LOOKS,
    (theme, width, locale) => `${shots}${name}-${theme}-${width}${locale ? '-' + locale : ''}.png`,
    { settle: 150 },
  )

/** Dialogs also shot right to left. */
const RTL = new Set(['schedule', 'history', 'delete', 'whisper', 'media', 'schedule-failed'])

const PNG_FILES = `await Promise.all(['#e8590c', '#1e88e5', '#2e7d32', '#7b3fbf'].map((c, i) => new Promise((res) => {
  const cv = document.createElement('canvas'); cv.width = 320; cv.height = 240
  const g = cv.getContext('2d'); g.fillStyle = c; g.fillRect(0, 0, 320, 240); g.fillStyle = '#fff'; g.font = '48px sans-serif'; g.fillText('#' + (i + 1), 120, 140)
  cv.toBlob((b) => res(new File([b], 'photo-' + (i + 1) + '.png', { type: 'image/png' })), 'image/png')
})))`

it('every dialog opens and closes by Escape; forward, live share, theme, history, media, schedule, a failed row, delete for everyone', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const shown = await stand.signedIn('alice@quvo.test', {
    prepare: async (c) => {
      await c.grantPermissions(['geolocation'])
      await c.setGeolocation({ latitude: 52.52, longitude: 13.405, accuracy: 10 })
    },
  })
  const { context, page, errors } = shown

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const toAlice = 'u:' + alice.userId
  const conv = 'u:' + b.userId
  await bob.engine.sendText(toAlice, 'Hi Alice — 你好 — مرحبا 👋')
  await go(page, '/chats/' + conv)
  await expect.poll(() => page.locator('.row[data-kind="content"]').count(), { timeout: 20_000 }).toBe(1)

  const bundle = JSON.stringify({
    items: [
      { sender: b.userId, name: 'Bob with a rather long display name that goes on', ts: Date.now() - 3_600_000, type: 'text', body: { text: 'First line\nsecond line <b>not bold</b>' } },
      { sender: alice.userId, name: 'Alice', ts: Date.now() - 3_000_000, type: 'text', body: { text: '東京で会いましょう' } },
      {
        sender: b.userId,
        name: 'Bob',
        ts: Date.now() - 2_000_000,
        type: 'history',
        body: { title: 'Trip plans', items: [{ sender: alice.userId, name: 'Alice', ts: Date.now() - 9_000_000, type: 'text', body: { text: 'inner message' } }] },
      },
    ],
  })
  const members = JSON.stringify(
    ['Ann', 'Bob', 'Cyd Ümlaut', 'دانا', '李小龙', 'A member whose name is far too long to fit on one line'].map((name, i) => ({ id: 'm' + i, name })),
  )
  const cases: [string, string, string][] = [
    ['forward', 'forward', '({ count: 2 })'],
    ['live', 'live', `({ conv: ${JSON.stringify(conv)} })`],
    ['schedule', 'schedule', `({ conv: ${JSON.stringify(conv)}, text: 'See you at the station at nine 🚉' })`],
    ['theme', 'theme', `({ conv: ${JSON.stringify(conv)}, peerName: 'Bob', canShare: true })`],
    ['history', 'history', `({ body: ${bundle} })`],
    ['delete', 'delete', `({ mode: 'messages', count: 3, peerName: 'Bob', canForAll: true })`],
    ['delete-group-clear', 'delete', `({ mode: 'clear', peerName: '', canForAll: true, group: true })`],
    ['whisper', 'whisper', `({ members: ${members}, selected: ['m1'] })`],
    ['edit', 'edit', `({ body: { text: 'Meet at ten, the code is 4711', entities: [{ type: 'spoiler', offset: 25, length: 4 }] } })`],
    ['timer', 'timer', '({ ttl: 3600 })'],
    ['poll', 'poll', '({})'],
    ['restrict', 'restrict', '({ restricted: false, chatAdmin: false })'],
    ['media', 'media', `({ files: ${PNG_FILES} })`],
  ]
  for (const [name, kind, props] of cases) {
    await openDialog(page, kind, props)
    const dialog = page.locator(`[data-dialog="${kind}"]`)
    await dialog.waitFor()
    await shoot(page, name)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    expect([name, await answer(page)]).toEqual([name, 'null'])
  }

  // forward to two chats
  await openDialog(page, 'forward', '({ count: 1 })')
  await page.locator(`[data-target="${conv}"] input`).check()
  await page.locator('[data-dialog=forward] input[type=search]').fill('  SAVED ')
  await page.locator('[data-dialog=forward] [data-target] input').first().check()
  await page.locator('[data-action=send]').click()
  await expect.poll(() => answer(page)).toEqual([conv, 'u:' + alice.userId])

  // the live share starts with the granted position
  await openDialog(page, 'live', `({ conv: ${JSON.stringify(conv)} })`)
  await page.locator('[data-action=start]').click()
  await page.locator('[data-dialog=live]').waitFor({ state: 'detached' })
  await until(() => bob!.messages.some((x) => x.m.type === 'live_location'), 'Bob gets the live location', 20_000)
  const liveStarted = Date.now()

  // Bob's card follows a move of a kilometre; a position is sent at most every 5 s
  await page.waitForTimeout(Math.max(0, liveStarted + 6_000 - Date.now()))
  await context.setGeolocation({ latitude: 52.529, longitude: 13.405, accuracy: 10 })
  await until(
    async () => {
      const live = bob!.messages.find((x) => x.m.type === 'live_location')!.m
      return ((await bob!.stored(live.id))?.live_last?.lat ?? 0) > 52.525
    },
    "Bob's card moves",
    30_000,
  )

  // the theme for the peer too
  await openDialog(page, 'theme', `({ conv: ${JSON.stringify(conv)}, peerName: 'Bob', canShare: true })`)
  await page.locator('[data-theme-choice=ocean]').click()
  await page.locator('[data-bg-choice=stars]').click()
  await page.locator('[data-field=alsoPeer]').check()
  await page.locator('[data-action=apply]').click()
  await page.locator('[data-dialog=theme]').waitFor({ state: 'detached' })
  await until(() => bob!.messages.some((x) => x.m.type === 'chat_theme' && x.m.body.theme === 'ocean'), 'Bob gets the theme', 20_000)

  // a nested bundle and back before closing
  await openDialog(page, 'history', `({ body: ${bundle} })`)
  await page.locator('[data-dialog=history] [data-action=open]').click()
  await page.locator('[data-dialog=history][data-depth="2"]', { hasText: 'inner message' }).waitFor()
  await shoot(page, 'history-nested')
  await page.locator('[data-action=bottom]').click()
  await page.locator('[data-dialog=history][data-depth="1"]').waitFor()
  await page.locator('[data-action=bottom]').click()
  await expect.poll(() => answer(page)).toBe('null')

  // four photos through the media dialog, sent as the screen's handler sends them: one album with a spoiler
  await page.evaluate(`(async () => {
    const files = ${PNG_FILES}
    const stores = (${app})().stores
    window.__media = stores.chatDialogs.open('media', { files }).then((a) => a && stores.chat.sendMedia(${JSON.stringify(conv)}, files, a.original, a.spoiler))
  })()`)
  await page.locator('[data-dialog=media] [data-field=spoiler]').check()
  await page.locator('[data-dialog=media] [data-action=send]').click()
  await until(() => bob!.messages.some((x) => x.m.type === 'album'), 'Bob gets the album', 30_000)
  const album = bob!.messages.find((x) => x.m.type === 'album')!.m
  expect((album.body.items as unknown[]).length).toBe(4)
  expect(album.body.spoiler).toBe(true)

  // schedule in an hour, then send it now from the list: Bob gets it, my row becomes my message
  await openDialog(page, 'schedule', `({ conv: ${JSON.stringify(conv)}, text: 'Scheduled hello' })`)
  await page.locator('[data-action=in1h]').click()
  await page.locator('[data-action=schedule]').click()
  await expect.poll(() => answer(page)).toBe(true)
  await openDialog(page, 'schedule', `({ conv: ${JSON.stringify(conv)}, text: '' })`)
  const row = page.locator('[data-item][data-status=pending]')
  await row.waitFor()
  await shoot(page, 'schedule-list')
  await row.locator('[data-action=sendNow]').click()
  await until(() => bob!.messages.some((x) => x.m.body.text === 'Scheduled hello'), 'Bob gets the scheduled message', 20_000)
  await row.waitFor({ state: 'detached', timeout: 20_000 })
  await page.keyboard.press('Escape')
  await page.locator('.row.own', { hasText: 'Scheduled hello' }).waitFor({ timeout: 20_000 })

  // a row the server failed shows its reason
  await openDialog(page, 'schedule', `({ conv: ${JSON.stringify(conv)}, text: 'Never sent' })`)
  await page.locator('[data-action=schedule]').click()
  await expect.poll(() => answer(page)).toBe(true)
  const id = await page.evaluate(`(${app})().stores.extras.scheduled[0].id`)
  const res = await fetch(`${stand.api.url}/__test/scheduled/${id}/fail`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ reason: 'muted' }),
  })
  expect(res.ok).toBe(true)
  await openDialog(page, 'schedule', `({ conv: ${JSON.stringify(conv)}, text: '' })`)
  await page.locator('[data-item][data-status=failed]', { hasText: 'you are muted' }).waitFor({ timeout: 20_000 })
  await shoot(page, 'schedule-failed')
  await page.keyboard.press('Escape')

  // delete my scheduled message for everyone, through the bubble's action
  const mine = page.locator('.row.own', { hasText: 'Scheduled hello' })
  await mine.locator('.bubble').click()
  await mine.getByRole('button', { name: 'Delete' }).click()
  await page.locator('[data-dialog=delete] [data-field=forAll]').waitFor()
  expect(await page.locator('[data-dialog=delete] [data-field=forAll]').isChecked()).toBe(true)
  await page.locator('[data-dialog=delete] [data-action=delete]').click()
  await mine.waitFor({ state: 'detached', timeout: 20_000 })
  const sent = bob!.messages.find((x) => x.m.body.text === 'Scheduled hello')!.m
  await until(async () => (await bob!.stored(sent.id)) === undefined || !!(await bob!.stored(sent.id))?.recalled, 'Bob loses it', 20_000)

  expect(errors).toEqual([])
}, 240_000)
