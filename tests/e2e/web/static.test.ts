import { join, resolve } from 'node:path'

import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { STICKER_PACKS } from '../../../web/src/messaging/bodies.ts'
import { STATIC_FILES, fetchTypes, introPlayback, legalPageLook, playSource } from '../support/staticFiles.ts'
import { newPage, useWebClientSuite } from '../support/webClient.ts'

const reports = resolve(import.meta.dirname, '../../../build/reports/static')

const opened = useWebClientSuite({ reports })

async function sizedPage(width: number, height: number): Promise<Page> {
  const { page } = await newPage(opened.browser)
  await page.setViewportSize({ width, height })
  return page
}

describe('static files of the opened.web build in Chromium', () => {
  it('serves each file with its type', async () => {
    const { context, page } = await newPage(opened.browser)
    await page.goto(opened.web.url + '/legal/support.html')
    const served = await fetchTypes((e) => page.evaluate(e), STATIC_FILES.map(([path]) => path))
    expect(served.map(({ path, status, type }) => [path, status, type])).toEqual(STATIC_FILES.map(([p, t]) => [p, 200, t]))
    for (const file of served) expect(file.size, file.path).toBeGreaterThan(0)
    await context.close()
  })

  it.each(['/intro.mp4', '/intro.webm'])('decodes and plays %s at 390 × 844', async (path) => {
    const page = await sizedPage(390, 844)
    await page.goto(opened.web.url + '/legal/support.html')
    expect(await playSource(page, path)).toMatchObject({ played: true, width: 390, height: 844 })
    await page.context().close()
  })

  it('plays the intro video over the index page, not only its poster', async () => {
    const page = await sizedPage(390, 844)
    await page.goto(opened.web.url + '/')
    const seen = await introPlayback((expression) => page.evaluate(expression))
    expect(seen).toMatchObject({ hasVideo: true, playing: true, width: 390, height: 844 })
    expect(seen.src).toMatch(/\/intro\.(mp4|webm)$/)
    expect(seen.time).toBeGreaterThan(0)
    await page.screenshot({ path: join(reports, 'intro-playing.png') })
    await page.context().close()
  })

  it('shows the poster and the splash at their size', async () => {
    const page = await sizedPage(390, 844)
    for (const [path, shot] of [
      ['/intro-poster.jpg', 'poster.png'],
      ['/splash.svg', 'splash.png'],
    ] as const) {
      await page.goto(opened.web.url + '/legal/support.html')
      const size = await page.evaluate(async (src) => {
        const img = new Image()
        img.src = src
        await img.decode()
        document.body.replaceChildren(img)
        document.body.style.cssText = 'margin:0;background:#000'
        return [img.naturalWidth, img.naturalHeight]
      }, path)
      expect(size, path).toEqual([390, 844])
      await page.screenshot({ path: join(reports, shot) })
    }
    await page.context().close()
  })

  it.each(['privacy', 'terms', 'support', 'delete-account'])(
    'shows the %s page with its placeholders amber, narrow and wide',
    async (name) => {
      for (const [width, tag] of [
        [390, 'narrow'],
        [1280, 'wide'],
      ] as const) {
        const page = await sizedPage(width, 900)
        const errors: string[] = []
        page.on('pageerror', (e) => errors.push(e.message))
        await page.goto(`${opened.web.url}/legal/${name}.html`)
        const look = await legalPageLook((expression) => page.evaluate(expression))
        expect(look.placeholders, `${name} ${tag}`).toBeGreaterThan(0)
        expect(look.amber, `${name} ${tag}`).toBe(look.placeholders)
        expect(look.overflow, `${name} ${tag}: wider than the window`).toBe(false)
        expect(look.icon, `${name} ${tag}: the mark in the top bar`).toBe(true)
        expect(errors).toEqual([])
        await page.screenshot({ path: join(reports, `legal-${name}-${tag}.png`), fullPage: true })
        await page.context().close()
      }
    },
  )

  it('draws all 26 stickers', async () => {
    const page = await sizedPage(960, 400)
    await page.goto(opened.web.url + '/legal/support.html')
    const stickers = Object.entries(STICKER_PACKS).flatMap(([pack, ids]) => ids.map((id) => `/stickers/${pack}/${id}.svg`))
    expect(stickers).toHaveLength(26)
    const drawn = await page.evaluate(async (paths) => {
      document.head.insertAdjacentHTML(
        'beforeend',
        '<style>html{background:#1b1b1f}body{margin:0;padding:16px;background:#1b1b1f;display:grid;grid-template-columns:repeat(9,96px);gap:8px}' +
          'figure{margin:0;text-align:center;font:11px sans-serif;color:#aaa}img{width:96px;height:96px}' +
          'figure:nth-child(2n) img{background:#f1f1f3;border-radius:12px}</style>',
      )
      document.body.replaceChildren()
      const images = paths.map((src) => {
        const fig = document.createElement('figure')
        const img = new Image(96, 96)
        img.src = src
        const cap = document.createElement('figcaption')
        cap.textContent = src.slice(10, -4)
        fig.append(img, cap)
        document.body.append(fig)
        return img
      })
      await Promise.all(images.map((i) => i.decode()))
      return images.filter((i) => i.naturalWidth > 0).length
    }, stickers)
    expect(drawn).toBe(26)
    await page.screenshot({ path: join(reports, 'stickers.png'), fullPage: true })
    await page.context().close()
  })
})
