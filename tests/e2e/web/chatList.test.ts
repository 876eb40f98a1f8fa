import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { newPage, useWebClientSuite, testSignIn, violations } from '../support/webClient.ts'

const reports = fileURLToPath(new URL('../../../build/reports/', import.meta.url))

const opened = useWebClientSuite({ reports })

const uuid = (i: number) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0')

/** Signs in with the test stand-in and seeds 50 chats and one message hit through the stores. */
async function seeded(): Promise<{ close: () => Promise<void>; page: Page }> {
  const { context, page } = await newPage(opened.browser)
  await page.goto(opened.web.url + '/chats')
  await page.keyboard.press('x')
  await page.waitForURL((u) => u.pathname === '/login')
  await testSignIn(page)
  await page.waitForSelector('[data-view="ChatList"]')
  await page.evaluate((ids) => {
    type Store = Record<string, unknown> & { conversations: Record<string, Record<string, unknown>> }
    const app = (document.querySelector('#app') as unknown as {
      __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Store> } } } }
    }).__vue_app__
    const chat = app.config.globalProperties.$pinia._s.get('chat')!
    const now = Date.now()
    ids.forEach((id, i) => {
      chat.conversations[id] = {
        id, kind: 'group', title: 'Chat ' + i, last_ts: now - i * 60_000, unread: i % 4, pinned: i < 2,
        muted: false, draft: '', last_msg_id: 'm' + i, last_preview: 'hello ' + i,
      }
    })
    chat.searchMessages = async (q: string) =>
      q.trim().toLowerCase() === 'ch' ? [{ id: 'hit-1', conv_id: ids[7], type: 'text', body: { text: 'a chat hit' } }] : []
  }, Array.from({ length: 50 }, (_, i) => 'g:' + uuid(i)))
  await page.waitForSelector('.list-items[data-count="50"] .conv-item')
  return { close: () => page.context().close(), page }
}

const selected = (page: Page) => page.getAttribute('[role="option"][aria-selected="true"]', 'data-route')

describe('chat list in the browser', () => {
  it('opens the palette with Ctrl+K, moves without wrapping and opens a message hit', async () => {
    const { page, close } = await seeded()
    await page.keyboard.press('Control+k')
    const field = page.locator('.palette input')
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true)
    await page.keyboard.press('ArrowUp')
    expect(await selected(page)).toBe('/chats/g%3A' + uuid(0))
    await page.keyboard.press('ArrowDown')
    expect(await selected(page)).toBe('/chats/g%3A' + uuid(1))
    await field.fill('ch')
    await page.waitForSelector('[data-route$="?msg=hit-1"]')
    for (let i = 0; i < 70; i++) await page.keyboard.press('ArrowDown')
    expect(await selected(page)).toBe(`/chats/g%3A${uuid(7)}?msg=hit-1`)
    await page.keyboard.press('Enter')
    await page.waitForURL((u) => u.search === '?msg=hit-1')
    expect(await page.locator('.palette').count()).toBe(0)
    expect(await violations(page)).toEqual([])
    await close()
  })

  it('renders the rows near the view only, and the last row once scrolled to', async () => {
    const { page, close } = await seeded()
    const last = `.conv-item[data-conv="g:${uuid(49)}"]`
    expect(await page.locator('.conv-item').count()).toBeLessThan(50)
    expect(await page.locator(last).count()).toBe(0)
    await page.locator('.list-items').evaluate((el) => el.scrollTo(0, el.scrollHeight))
    await page.waitForSelector(last)
    await close()
  })

  it.each([
    [480, 800, { search: false, bottom: true, head: true }],
    [800, 900, { search: false, bottom: true, head: true }],
    [1100, 800, { search: true, bottom: false, head: true }],
    [1280, 800, { search: true, bottom: false, head: true }],
    [800, 480, { search: true, bottom: false, head: false }],
  ])('lays out at %i × %i and is shot light, dark and right to left', async (width, height, want) => {
    const { page, close } = await seeded()
    await page.setViewportSize({ width, height })
    const shown = (sel: string) => page.locator(sel).first().isVisible()
    expect({ search: await shown('.search-row'), bottom: await shown('.list-bottom'), head: await shown('.list-head') }).toEqual(want)
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme })
      await page.screenshot({ path: `${reports}chat-list-${width}x${height}-${scheme}.png` })
    }
    await page.evaluate(() => (document.documentElement.dir = 'rtl'))
    await page.screenshot({ path: `${reports}chat-list-${width}x${height}-rtl.png` })
    await close()
  })

  it('makes a folder, fills it in pick mode, reorders and deletes it', async () => {
    const { page, close } = await seeded()
    await page.click('text=Edit folders')
    const modal = page.locator('.modal:has([data-mode])')
    for (const name of ['Alpha', 'Beta']) {
      await modal.locator('button', { hasText: 'New folder' }).click()
      await modal.locator('input').first().fill(name)
      if (name === 'Alpha') {
        await modal.locator('[data-list="chats"] button').click()
        await modal.locator('input[type="search"]').fill('Chat 3')
        await modal.locator('input[type="checkbox"]').first().check()
        await modal.locator('button', { hasText: 'Done' }).click()
      }
      await modal.locator('button[type="submit"]').click()
    }
    const names = () => modal.locator('.row .name').allTextContents()
    await expect.poll(names).toEqual(['Alpha', 'Beta'])
    await modal.locator('.row').first().locator('button[aria-label="Move down"]').click()
    await expect.poll(names).toEqual(['Beta', 'Alpha'])
    await modal.locator('button', { hasText: 'Close' }).click()
    await page.click('[role="tab"]:has-text("Alpha")')
    await expect.poll(() => page.getAttribute('.list-items', 'data-count')).toBe('1')
    await page.click('text=Edit folders')
    await modal.locator('.row', { hasText: 'Alpha' }).locator('button', { hasText: 'Delete' }).click()
    await page.locator('button.ok').click()
    await expect.poll(names).toEqual(['Beta'])
    await modal.locator('button', { hasText: 'Close' }).click()
    await expect.poll(() => page.getAttribute('.list-items', 'data-count')).toBe('50')
    await close()
  })
})
