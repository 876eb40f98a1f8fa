import { join } from 'node:path'

import { describe, expect, it } from 'vitest'

import { events, shots, useComposerGallery, type Ev } from './composerPage.ts'

// The composer's text field and every state of it in Chromium, over the developers' gallery.

const gallery = useComposerGallery()
const open = gallery.open

describe('the text field in Chromium', () => {
  it('does not send an input-method composition on Enter, and sends once it is committed', async () => {
    const { page, close } = await open({ group: '0' })
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 })
    await page.keyboard.press('Enter')
    expect(await events(page, 'send')).toBe(0)
    await cdp.send('Input.insertText', { text: '日本' })
    expect(await field.inputValue()).toContain('日本')
    await page.keyboard.press('Enter')
    await expect.poll(() => events(page, 'send')).toBe(1)
    await close()
  })

  it('grows with its text up to 180 px, then scrolls, and shrinks back', async () => {
    const { page, close } = await open({ group: '0' })
    const field = page.locator('[data-view="Composer"] textarea')
    const height = () => field.evaluate((el) => el.getBoundingClientRect().height)
    const one = await height()
    await field.focus()
    await page.keyboard.type('line')
    for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Enter')
    const four = await height()
    expect(four).toBeGreaterThan(one)
    expect(four).toBeLessThan(180)
    for (let i = 0; i < 12; i++) await page.keyboard.press('Shift+Enter')
    expect(await height()).toBe(180)
    expect(await field.evaluate((el) => getComputedStyle(el).overflowY)).toBe('auto')
    await page.keyboard.press('Control+A')
    await page.keyboard.press('Backspace')
    expect(await height()).toBe(one)
    expect(await events(page, 'send')).toBe(0)
    await close()
  })

  it('reports a pasted image as a file and pastes no text', async () => {
    const { page, close } = await open({})
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: gallery.server.url })
    await page.evaluate(async () => {
      const c = document.createElement('canvas')
      c.width = c.height = 8
      const png = await new Promise<Blob>((r) => c.toBlob((b) => r(b!), 'image/png'))
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })])
    })
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    await page.keyboard.press('Control+V')
    await expect.poll(() => events(page, 'files')).toBe(1)
    const file = await page.evaluate(() => {
      const e = (window as unknown as { __composerEvents: Ev[] }).__composerEvents.find((x) => x.name === 'files')!
      const f = (e.args[0] as File[])[0]!
      return { type: f.type, size: f.size }
    })
    expect(file.type).toBe('image/png')
    expect(file.size).toBeGreaterThan(0)
    expect(await field.inputValue()).toBe('')
    await close()
  })

  it('mentions with Tab and wraps a selection in spoiler marks with Ctrl+Shift+P', async () => {
    const { page, close } = await open({})
    const field = page.locator('[data-view="Composer"] textarea')
    await field.focus()
    await page.keyboard.type('hi @李')
    await page.locator('.suggestion').first().waitFor()
    await page.keyboard.press('Tab')
    expect(await field.inputValue()).toBe('hi @李小龙 ')
    await page.keyboard.type('the code is 1234')
    await page.evaluate(() => {
      const f = document.querySelector('textarea')!
      f.setSelectionRange(f.value.length - 4, f.value.length)
    })
    await page.keyboard.press('Control+Shift+P')
    expect(await field.inputValue()).toBe('hi @李小龙 the code is ||1234||')
    const sel = await page.evaluate(() => {
      const f = document.querySelector('textarea')!
      return f.value.slice(f.selectionStart, f.selectionEnd)
    })
    expect(sel).toBe('1234')
    await page.keyboard.press('End')
    await page.keyboard.press('Enter')
    await expect.poll(() => events(page, 'send')).toBe(1)
    const sent = await page.evaluate(() => (window as unknown as { __composerEvents: Ev[] }).__composerEvents.find((e) => e.name === 'send')!.args)
    expect(sent).toEqual(['hi @李小龙 the code is ||1234||', ['u_li'], { noLink: false }])
    await close()
  })
})

const STATES: [string, Record<string, string>][] = [
  ['idle', {}],
  ['replying', { state: 'replying' }],
  ['uploading', { state: 'uploading' }],
  ['suggestions', { state: 'suggestions' }],
  ['chip', { state: 'chip' }],
  ['extras', { state: 'extras' }],
  ['recording', { state: 'recording' }],
  ['paused', { state: 'paused' }],
  ...['recent', 'smileys', 'people', 'nature', 'food', 'activity', 'travel', 'objects', 'symbols'].map(
    (tab) => ['picker-' + tab, { state: 'picker', tab }] as [string, Record<string, string>],
  ),
  ['stickers', { state: 'stickers' }],
  ['stickers-mine', { state: 'stickers-mine' }],
]

it('screenshots: every state, light and dark, 480 and 1,280 px, right to left', async () => {
  for (const [name, query] of STATES) {
    for (const [theme, width, dirn] of [
      ['light', 1280, 'ltr'],
      ['dark', 1280, 'ltr'],
      ['light', 480, 'ltr'],
      ['dark', 480, 'ltr'],
      ['light', 480, 'rtl'],
    ] as const) {
      const extra: Record<string, string> = dirn === 'rtl' ? { dir: 'rtl', locale: 'ar' } : {}
      const { page, errors, close } = await open({ ...query, theme, ...extra }, { width })
      await page.screenshot({ path: join(shots, `${name}-${theme}-${width}-${dirn}.png`) })
      expect(errors).toEqual([])
      await close()
    }
  }
}, 300_000)
