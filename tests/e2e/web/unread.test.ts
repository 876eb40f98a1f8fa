import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import { describe, expect, it } from 'vitest'

import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { CHAT_BACKGROUNDS, CHAT_THEMES } from '../../../web/src/messaging/chatTheme.ts'
import { themeStyle } from '../../../web/src/messaging/chatThemes.ts'
import { newPage, useWebClientSuite, testSignIn, violations } from '../support/webClient.ts'

const reports = fileURLToPath(new URL('../../../build/reports/', import.meta.url))

const opened = useWebClientSuite({ reports })

describe('unread total in the browser', () => {
  it('shows 120 unread as "(120) Quvo", a "99+" favicon and set_unread 120 to the shell', async () => {
    const { context, page } = await newPage(opened.browser)
    await context.addInitScript(installFakeShell, { os: 'windows' })
    await page.goto(opened.web.url + '/chats')
    await page.keyboard.press('x') // leave the intro
    await page.waitForURL((u) => u.pathname === '/login')
    await testSignIn(page)
    await page.waitForSelector('.shell')
    await page.evaluate(() => {
      interface Chat {
        conversations: Record<string, Record<string, unknown>>
      }
      const app = (document.querySelector('#app') as unknown as {
        __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Chat> } } } }
      }).__vue_app__
      const chat = app.config.globalProperties.$pinia._s.get('chat')!
      const base = { kind: 'direct', title: '', last_ts: Date.now(), pinned: false, muted: false, draft: '' }
      chat.conversations['u:peer'] = { ...base, id: 'u:peer', unread: 100 }
      chat.conversations['u:other'] = { ...base, id: 'u:other', unread: 20 }
      chat.conversations['u:quiet'] = { ...base, id: 'u:quiet', unread: 5, muted: true }
    })
    await expect.poll(() => page.title()).toBe('(120) Quvo')
    const href = await page.waitForFunction(() => {
      const link = Array.from(document.querySelectorAll('link[rel]')).find((l) => /(^|\s)icon(\s|$)/i.test(l.getAttribute('rel')!))
      const h = link?.getAttribute('href') ?? ''
      return h.startsWith('data:image/png') ? h : null
    })
    const png = Buffer.from(String(await href.jsonValue()).split(',')[1]!, 'base64')
    expect(png.subarray(1, 4).toString()).toBe('PNG')
    writeFileSync(reports + 'favicon-unread-120.png', png)
    const unread = await page.evaluate(() =>
      (window as unknown as { __fakeShell__: { calls: { cmd: string; args?: { count?: number } }[] } }).__fakeShell__.calls
        .filter((c) => c.cmd === 'set_unread')
        .map((c) => c.args?.count),
    )
    expect(unread.at(-1)).toBe(120)
    expect(await violations(page)).toEqual([])
    await context.close()
  })
})

describe('chat theme sheets', () => {
  it.each([false, true])('draws every theme and background (dark %s)', async (dark) => {
    const { context, page } = await newPage(opened.browser)
    const cells = CHAT_THEMES.flatMap((theme) =>
      CHAT_BACKGROUNDS.map((bg) => {
        const style = Object.entries(themeStyle(theme, bg, dark))
          .map(([k, v]) => `${k}:${v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;')}`)
          .join(';')
        return `<div class="cell" style="${style}"><span class="mine">${theme}/${bg}</span></div>`
      }),
    )
    await page.setViewportSize({ width: 5 * 160, height: 6 * 100 })
    await page.setContent(
      `<style>body{margin:0;display:grid;grid-template-columns:repeat(5,160px);font:12px sans-serif;` +
        `background:${dark ? '#0A0A0B' : '#F5F5F4'}}.cell{height:100px;box-sizing:border-box;padding:8px}` +
        `.mine{background:var(--bubble-mine,#888);color:var(--bubble-mine-text,#fff);padding:4px 8px;border-radius:8px}</style>` +
        cells.join(''),
    )
    const tiles = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.cell')).map((c) => getComputedStyle(c).backgroundImage !== 'none'),
    )
    expect(tiles).toHaveLength(30)
    // one column of the five has no background tile
    expect(tiles.filter(Boolean)).toHaveLength(24)
    writeFileSync(reports + `chat-themes-${dark ? 'dark' : 'light'}.png`, await page.screenshot())
    await context.close()
  })
})
