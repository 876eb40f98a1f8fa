import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { launchBrowser } from '../support/browser.ts'
import { cardPage, fit, read, render } from './cardPage.ts'

// The share card drawn by Chromium: its size, its code read back under the badge, long titles.

const reports = fileURLToPath(new URL('../../../build/reports/panels/', import.meta.url))
let browser: Browser
let page: Page

beforeAll(async () => {
  browser = await launchBrowser()
  page = await cardPage(browser)
  mkdirSync(reports, { recursive: true })
})

afterAll(async () => {
  await browser?.close()
})

const zbar = (file: string) =>
  execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', '-Sqrcode.binary', file]).toString('utf8').replace(/\n$/, '')

describe('share card', () => {
  it.each([
    ['own', { value: 'https://quvo.app/u/mia_park?fp=Ab3_xY-9Qw12ZzKk', title: 'Mia Park', subtitle: '@mia_park', caption: 'Scan to add me on Quvo', avatarColor: '#2e4a3a', initials: 'MP' }],
    ['cjk', { value: 'https://quvo.app/u/li_wei?fp=Zz_-Zz_-Zz_-Zz_-', title: '李伟 · 北京大学', subtitle: '@li_wei', caption: 'Scan to add me on Quvo', avatarColor: '#3a2f4f', initials: '李' }],
    ['group', { value: 'https://quvo.app/g/' + 'Ab3_xY-9'.repeat(4), title: 'Walkers 🚶‍♀️🌍', caption: 'Scan to join this group on Quvo', avatarColor: '#23364a', initials: 'W', group: true }],
  ])('%s card is 1080×1440 and its code reads back with the badge on it', async (name, card) => {
    const { png } = await render(page, card)
    const file = `${reports}share-card-${name}.png`
    writeFileSync(file, Buffer.from(png, 'base64'))
    expect(await read(page, png)).toEqual({ text: card.value, width: 1080, height: 1440 })
    expect(zbar(file)).toBe(card.value)
  })

  it.each([
    ['Latin', 'W'.repeat(200), 600, 60],
    ['CJK', '漢'.repeat(200), 600, 60],
    ['emoji', '👨‍👩‍👧‍👦'.repeat(60), 400, 40],
    ['Arabic', 'مرحبا بالعالم '.repeat(20), 400, 36],
  ])('a 200-character %s text ends in "…" within 920 px', async (_name, text, weight, size) => {
    const { fitted, width } = await fit(page, text, weight, size)
    expect(fitted.endsWith('…')).toBe(true)
    expect(width).toBeLessThanOrEqual(920)
    expect(text.startsWith(fitted.slice(0, -1))).toBe(true)
  })

  it('keeps a short title whole', async () => {
    expect((await fit(page, 'Mia Park', 600, 60)).fitted).toBe('Mia Park')
  })
})
