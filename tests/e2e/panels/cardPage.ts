import { fileURLToPath } from 'node:url'

import { build } from 'esbuild'
import type { Browser, Page } from 'playwright-core'

const contacts = fileURLToPath(new URL('../../../web/src/contacts', import.meta.url))

// The share card and the QR reader in a blank page: `card.render(card)` answers the PNG as
// Base64 with its render time; `card.read(base64)` decodes a PNG with jsQR; `card.fit(...)`
// shortens a text as the card does and answers its width.
const SOURCE = `
import { fitText, renderQrCard, CARD_TEXT_MAX } from './qrCard'
import { decodePixels } from './qrDecode'
const FONT = 'Inter, -apple-system, "PingFang SC", "Hiragino Sans GB", "Noto Sans CJK SC", "Microsoft YaHei", "Segoe UI", sans-serif'
const toBase64 = async (blob) => {
  const bytes = new Uint8Array(await blob.arrayBuffer())
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}
globalThis.card = {
  async render(c) {
    await document.fonts.ready
    const t0 = performance.now()
    const blob = await renderQrCard(c)
    return { ms: performance.now() - t0, png: await toBase64(blob) }
  },
  async read(base64) {
    const img = new Image()
    img.src = 'data:image/png;base64,' + base64
    await img.decode()
    const canvas = document.createElement('canvas')
    canvas.width = img.naturalWidth
    canvas.height = img.naturalHeight
    const ctx = canvas.getContext('2d')
    ctx.drawImage(img, 0, 0)
    return { text: decodePixels(ctx.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height), width: canvas.width, height: canvas.height }
  },
  fit(text, weight, size) {
    const ctx = document.createElement('canvas').getContext('2d')
    ctx.font = weight + ' ' + size + 'px ' + FONT
    const fitted = fitText(text, CARD_TEXT_MAX, (s) => ctx.measureText(s).width)
    return { fitted, width: ctx.measureText(fitted).width }
  },
}
`

export async function cardPage(browser: Browser): Promise<Page> {
  const result = await build({
    stdin: { contents: SOURCE, resolveDir: contacts, loader: 'ts' },
    bundle: true,
    format: 'iife',
    target: 'chrome102',
    write: false,
    logLevel: 'error',
    define: {
      'import.meta.env.VITE_API_BASE': JSON.stringify('http://127.0.0.1:8787'),
      'import.meta.env.VITE_WEB_BASE': JSON.stringify('https://quvo.app'),
    },
  })
  const page = await browser.newPage()
  await page.setContent('<!doctype html><meta charset="utf-8"><title>share card</title>')
  await page.addScriptTag({ content: result.outputFiles[0]!.text })
  return page
}

export interface CardInput {
  value: string
  title: string
  subtitle?: string
  caption: string
  avatarUrl?: string
  avatarColor: string
  initials: string
  group?: boolean
}

export const render = (page: Page, c: CardInput) =>
  page.evaluate((x) => (globalThis as never as { card: { render(c: CardInput): Promise<{ ms: number; png: string }> } }).card.render(x), c)
export const read = (page: Page, png: string) =>
  page.evaluate((x) => (globalThis as never as { card: { read(p: string): Promise<{ text: string | null; width: number; height: number }> } }).card.read(x), png)
export const fit = (page: Page, text: string, weight: number, size: number) =>
  page.evaluate(
    ([t, w, s]) => (globalThis as never as { card: { fit(t: string, w: number, s: number): { fitted: string; width: number } } }).card.fit(t, w, s),
    [text, weight, size] as const,
  )
