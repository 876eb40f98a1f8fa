import { fileURLToPath } from 'node:url'

import { expect, it } from 'vitest'

import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { go, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Alice in the built client; Bob, a real client in Node, sends the kinds no screen sends yet.

const shots = fileURLToPath(new URL('../../../build/reports/chat/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-kinds-', reports: shots })

const ref = (over: Record<string, unknown>) => ({
  file_id: 'file-' + Math.random().toString(36).slice(2, 10),
  name: 'file.bin',
  mime: 'application/octet-stream',
  size: 123_456,
  sha256: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=',
  key: 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=',
  iv: 'AAAAAAAAAAAAAAAA',
  ...over,
})

it('draws every kind a peer sends, cycles pins, follows edits, recalls, reactions and a restriction, and keeps its layout', async () => {
  const alice = await account(stand.api, 'alice.kinds@quvo.test', 0)
  const b = await account(stand.api, 'bob.kinds@quvo.test', 1)
  const shown = await stand.signedIn('alice.kinds@quvo.test')
  const { page, errors } = shown

  const bob = stand.keep(await startClient(stand.api, b.grants[0]!))
  const toAlice = 'u:' + alice.userId
  const e = bob.engine
  const first = await e.sendText(toAlice, 'First, to pin')
  const second = await e.sendText(toAlice, 'Second, to pin')
  const third = await e.sendMessage(toAlice, 'poll', { question: 'Lunch?', options: ['Soup', 'Salad'] })
  await e.sendMessage(toAlice, 'attachment', ref({ kind: 'image', name: 'photo.jpg', mime: 'image/jpeg', w: 800, h: 600 }))
  await e.sendMessage(toAlice, 'attachment', ref({ kind: 'voice', name: 'voice.webm', mime: 'audio/webm', duration_ms: 9_000 }))
  await e.sendMessage(toAlice, 'attachment', ref({ kind: 'video', name: 'clip.mp4', mime: 'video/mp4', duration_ms: 20_000 }))
  await e.sendMessage(toAlice, 'attachment', ref({ name: 'notes.pdf', mime: 'application/pdf' }))
  await e.sendMessage(toAlice, 'album', {
    items: [ref({ kind: 'image', mime: 'image/jpeg' }), ref({ kind: 'video', mime: 'video/mp4' }), ref({ kind: 'image', mime: 'image/png' })],
  })
  await e.sendMessage(toAlice, 'sticker', { pack: 'walker', id: 'wave' })
  await e.sendMessage(toAlice, 'live_location', { lat: 59.9, lng: 10.7, until: Date.now() + 900_000 })
  await e.sendMessage(toAlice, 'history', {
    items: [{ sender: b.userId, name: 'Bob', ts: Date.now() - 1_000, type: 'text', body: { text: 'from the archive' } }],
  })
  await e.sendMessage(toAlice, 'view_once', ref({ kind: 'image', name: 'once.jpg', mime: 'image/jpeg' }))
  const editable = await e.sendText(toAlice, 'Typo hree')
  const doomed = await e.sendText(toAlice, 'This will be recalled')
  await e.sendMessage(toAlice, 'mystery_kind', { text: 'from the future' })

  const conv = 'u:' + b.userId
  await go(page, '/chats/' + conv)
  const kinds = ['content', 'poll', 'attachment', 'album', 'sticker', 'live', 'history', 'once', 'unsupported']
  for (const k of kinds) await page.locator(`.row[data-kind="${k}"]`).first().waitFor({ timeout: 20_000 })
  expect(await page.locator('.row[data-kind="attachment"]').count()).toBe(4)
  expect(await page.locator('.row[data-kind="attachment"] .voice').count()).toBe(1)
  expect(await page.locator('.row[data-kind="attachment"] .video').count()).toBe(1)
  expect(await page.locator('.row[data-kind="attachment"] .file').count()).toBe(1)
  expect(await page.locator('.row[data-kind="album"] .tile').count()).toBe(3)
  expect(await page.locator('img.sticker').getAttribute('src')).toBe('/stickers/walker/wave.svg')

  // three pins, newest first, cycled with a jump each time
  for (const m of [third, second, first]) {
    await e.pin(m.id, true)
    await page.waitForTimeout(5)
  }
  await expect.poll(() => page.locator('.pin-label').innerText(), { timeout: 20_000 }).toContain('1 of 3')
  const seen: string[] = []
  for (let i = 0; i < 4; i++) {
    seen.push(await page.locator('.pin-label').innerText())
    await page.locator('.pin-main').click()
  }
  expect(seen.map((s) => s.replace(/\D+/g, ' ').trim())).toEqual(['1 3', '2 3', '3 3', '1 3'])

  // an edit and a recall reach this side
  await page.evaluate(() =>
    (document.querySelector('.vlist') as HTMLElement & { __vueParentComponent: { exposed: { scrollToBottom(): void } } })
      .__vueParentComponent.exposed.scrollToBottom(),
  )
  await e.edit(editable.id, 'Typo here')
  await page.locator('.row', { hasText: 'Typo here' }).waitFor({ timeout: 20_000 })
  await e.recall(doomed.id)
  await expect.poll(() => page.locator(`.row[data-id="${doomed.id}"]`).getAttribute('data-kind'), { timeout: 20_000 }).toBe('recalled')

  // my reaction and its removal reach the peer
  const target = page.locator(`.row[data-id="${editable.id}"] .bubble`)
  await target.click()
  await page.locator(`.row[data-id="${editable.id}"] .actions button[title="React"]`).click()
  await page.locator(`.row[data-id="${editable.id}"] .quick button`, { hasText: '👍' }).click()
  const reactionOf = () => {
    const last = [...bob!.messages].reverse().find((x) => x.m.id === editable.id)
    return last?.m.reactions?.[alice.userId]?.e ?? ''
  }
  await until(() => reactionOf() === '👍', 'Bob sees the reaction', 20_000)
  await target.click()
  await page.locator(`.row[data-id="${editable.id}"] .actions button[title="React"]`).click()
  await page.locator(`.row[data-id="${editable.id}"] .quick button`, { hasText: '👍' }).click()
  await until(() => reactionOf() === '', 'Bob sees the removal', 20_000)

  // layouts: the aside beside the chat when wide, over it when narrow; collapse kept over a reload
  const asideWidth = () => page.locator('[data-view="ChatAside"]').evaluate((el) => el.getBoundingClientRect().width)
  await expect.poll(asideWidth).toBe(300)
  await page.setViewportSize({ width: 1100, height: 820 })
  await expect.poll(asideWidth).toBe(280)
  await page.setViewportSize({ width: 800, height: 820 })
  await expect.poll(() => page.locator('[data-view="ChatAside"]').count()).toBe(0)
  await page.locator('.who').click()
  await expect.poll(() => page.locator('[data-view="ChatAside"].over').count()).toBe(1)
  await page.screenshot({ path: `${shots}kinds-details-800.png` })
  await page.locator(`[data-view="ChatAside"] [aria-label="Close"]`).click()
  await page.setViewportSize({ width: 800, height: 480 })
  await page.waitForTimeout(200)
  const composer = (await page.locator('.composer').boundingBox())!
  expect(composer.y + composer.height).toBeLessThanOrEqual(480)
  await page.screenshot({ path: `${shots}kinds-800x480.png` })
  await page.setViewportSize({ width: 1280, height: 820 })
  await page.locator('[data-view="ChatAside"] [aria-label="Hide panel"]').click()
  // the test shell keeps its key in page memory, so a new mount stands in for the reload
  expect(await page.evaluate(() => localStorage.getItem('quvo.sidePanel'))).toBe('0')
  await go(page, '/chats')
  await page.locator('.chat[data-conv]').waitFor({ state: 'detached' })
  await go(page, '/chats/' + conv)
  await page.locator('.chat[data-conv] .vlist').waitFor({ timeout: 20_000 })
  expect(await page.locator('[data-view="ChatAside"]').count()).toBe(0)
  await page.locator('[aria-label="Show panel"]').click()
  await expect.poll(asideWidth).toBe(300)

  const looks = [
    ['light', 1280, 'en'],
    ['dark', 1280, 'en'],
    ['light', 480, 'en'],
    ['dark', 480, 'ar'],
    ['light', 1280, 'ar'],
  ] as const
  await shootLooks(page, looks, (theme, width, locale) => `${shots}kinds-${theme}-${width}-${locale}.png`)

  // the peer restricts: copy, download and forward are gone from my actions and refused
  await e.sendMessage(toAlice, 'restrict', { on: true })
  await page.locator('.row, .system').filter({ hasText: 'restricted' }).first().waitFor({ timeout: 20_000 })
  await expect.poll(() => page.locator('.sub .tag').allInnerTexts()).toContain('Restricted')
  await page.locator(`.row[data-id="${editable.id}"] .bubble`).click()
  const titles = await page.locator(`.row[data-id="${editable.id}"] .actions button`).evaluateAll((els) => els.map((e) => e.getAttribute('title')))
  expect(titles).not.toContain('Copy')
  expect(titles).not.toContain('Forward')
  const file = page.locator('.row[data-kind="attachment"] .file')
  await file.click()
  await expect.poll(() => page.locator('.toast, [role="status"]').allInnerTexts()).toEqual(
    expect.arrayContaining([expect.stringContaining('restricted in this chat')]),
  )

  expect(errors).toEqual([])
}, 240_000)
