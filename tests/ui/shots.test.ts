import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { launchBrowser } from '../e2e/support/browser.ts'
import { policyText, scriptHashes } from '../e2e/support/policy.ts'
import type { StaticServer } from '../e2e/support/staticServer.ts'
import { galleryRoot as gallery, serveGallery } from './gallery.ts'
import { SHOTS, shotName, shotQuery, type Shot } from './manifest.ts'

const root = fileURLToPath(new URL('../..', import.meta.url))
const out = join(root, 'build/reports/ui')
const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

let server: StaticServer
let browser: Browser
const taken: { name: string; file: string }[] = []

beforeAll(async () => {
  await mkdir(out, { recursive: true })
  const api = 'http://127.0.0.1:8787'
  const hosts = { api, media: api, ipc: ['ipc://localhost', 'http://ipc.localhost'] as [string, string] }
  const policy = policyText(hosts, await scriptHashes(gallery))
  server = await serveGallery({ 'content-security-policy': policy })
  browser = await launchBrowser()
})

afterAll(async () => {
  if (browser && taken.length) await contactSheet(browser)
  await browser?.close()
  await server?.close()
})

interface Seen {
  errors: string[]
  violations: string[]
}

async function open(shot: Shot): Promise<{ page: Page; seen: Seen; close: () => Promise<void> }> {
  const context = await browser.newContext({
    viewport: { width: shot.width, height: shot.height },
    locale: 'en-GB',
    timezoneId: 'UTC',
    reducedMotion: 'reduce',
  })
  const seen: Seen = { errors: [], violations: [] }
  await context.addInitScript(() => {
    const w = window as unknown as { __violations: string[] }
    w.__violations = []
    document.addEventListener('securitypolicyviolation', (e) => {
      w.__violations.push(`${e.violatedDirective} ${e.blockedURI}`)
    })
  })
  const page = await context.newPage()
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(m.text())
  })
  page.on('pageerror', (e) => seen.errors.push(String(e)))
  await page.goto(`${server.url}/gallery.html?${shotQuery(shot)}`)
  await page.waitForFunction(() => (window as unknown as { __galleryReady?: boolean }).__galleryReady === true)
  await page.evaluate(async () => {
    await document.fonts.ready
    await Promise.all(
      [...document.images].map((img) =>
        img.complete
          ? null
          : new Promise((r) => {
              img.addEventListener('load', r)
              img.addEventListener('error', r)
            }),
      ),
    )
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  })
  seen.violations = await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)
  return { page, seen, close: () => context.close() }
}

interface AxeResult {
  violations: { id: string; impact: string | null; nodes: { target: string[] }[] }[]
}

async function axeProblems(page: Page): Promise<string[]> {
  await page.evaluate(axeSource)
  const result = (await page.evaluate(() =>
    (window as unknown as { axe: { run(o: unknown): Promise<unknown> } }).axe.run({ resultTypes: ['violations'] }),
  )) as AxeResult
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')}`)
}

describe('gallery screenshots', () => {
  it.each(SHOTS.map((s) => [shotName(s), s] as const))('%s', async (name, shot) => {
    const { page, seen, close } = await open(shot)
    try {
      const file = join(out, name + '.png')
      await page.screenshot({ path: file, fullPage: true })
      taken.push({ name, file })
      expect(seen.errors, 'console errors').toEqual([])
      expect(seen.violations, 'policy violations').toEqual([])
      if (shot.width <= 480) {
        const overflow = await page.evaluate(
          () => document.documentElement.scrollWidth - document.documentElement.clientWidth,
        )
        expect(overflow, 'horizontal overflow').toBeLessThanOrEqual(0)
        // everything pressable is at least 40 × 40 px (a check box or radio counts with its label)
        const small = await page.evaluate(() =>
          [...document.querySelectorAll('button, a[href], input, select, textarea')]
            .map((e) => (e instanceof HTMLInputElement && (e.type === 'checkbox' || e.type === 'radio') ? (e.closest('label') ?? e) : e))
            .filter((e) => e.getClientRects().length > 0 && !e.closest('.inline-icons'))
            .map((e) => [e, e.getBoundingClientRect()] as const)
            .filter(([, r]) => r.height < 40 || r.width < 40)
            .map(([e, r]) => `${e.tagName.toLowerCase()}.${e.className} ${r.width | 0}×${r.height | 0}`),
        )
        expect(small.join('\n'), 'small targets').toBe('')
      }
      if (shot.theme === 'dark') {
        // no light surface in a dark picture (marks and chips smaller than 40 × 40 px aside)
        const light = await page.evaluate(() => {
          const lum = (c: string) => {
            const m = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?/.exec(c)
            if (!m || (m[4] !== undefined && Number(m[4]) < 0.5)) return 0
            const [r, g, b] = [m[1], m[2], m[3]].map((x) => {
              const v = Number(x) / 255
              return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4
            })
            return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!
          }
          return [...document.querySelectorAll('body *')]
            .filter((e) => {
              const r = e.getBoundingClientRect()
              return r.width * r.height >= 1600 && lum(getComputedStyle(e).backgroundColor) > 0.4
            })
            .map((e) => `${e.tagName.toLowerCase()}.${e.className} ${getComputedStyle(e).backgroundColor}`)
        })
        expect(light.join('\n'), 'light surfaces in the dark theme').toBe('')
      }
      if (shot.section === 'avatars') {
        // a WebP picture is drawn; bytes that decode as nothing fall back to the initials
        const rows = await page.evaluate(() =>
          Object.fromEntries(
            [...document.querySelectorAll('.names li')].map((li) => {
              const img = li.querySelector('img')
              const shown = img ? `img ${img.naturalWidth}` : li.querySelector('.initials')!.textContent
              return [li.querySelector('bdi')!.textContent, shown]
            }),
          ),
        )
        expect(rows['Picture Person']).toBe('img 96')
        expect(rows['Broken Picture']).toBe('BP')
        expect(rows['Mia Park']).toBe('MP')
      }
      if (shot.dir === 'rtl') {
        const flipped = await page.evaluate(() => ({
          page: [document.documentElement, document.body].some((e) => getComputedStyle(e).transform !== 'none'),
          icons: [...document.querySelectorAll('.icons li')]
            .filter((li) => getComputedStyle(li.querySelector('svg')!).transform !== 'none')
            .map((li) => li.textContent!.trim()),
        }))
        expect(flipped.page, 'the page itself is mirrored').toBe(false)
        if (shot.section === 'icons') {
          expect(flipped.icons.sort()).toEqual(['back', 'forward', 'logout', 'reply', 'send', 'undo'])
        }
      }
      expect((await axeProblems(page)).join('\n'), 'serious accessibility findings').toBe('')
    } finally {
      await close()
    }
  })
})

async function contactSheet(b: Browser): Promise<void> {
  // in the manifest's order, however the shots finished
  const order = new Map(SHOTS.map((s, i) => [shotName(s), i]))
  taken.sort((x, y) => order.get(x.name)! - order.get(y.name)!)
  const cells = await Promise.all(
    taken.map(async (t) => {
      const data = (await readFile(t.file)).toString('base64')
      return `<figure><img src="data:image/png;base64,${data}"><figcaption>${t.name}</figcaption></figure>`
    }),
  )
  const html = `<!doctype html><meta charset="utf-8"><style>
    body{margin:16px;font:12px sans-serif;background:#888;display:grid;grid-template-columns:repeat(6,1fr);gap:12px}
    figure{margin:0;background:#fff;padding:4px}img{width:100%;max-height:420px;object-fit:cover;object-position:top}
  </style>${cells.join('')}`
  const page = await b.newPage({ viewport: { width: 1800, height: 1000 } })
  await page.setContent(html)
  await page.screenshot({ path: join(out, 'contact-sheet.png'), fullPage: true })
  await writeFile(join(out, 'index.html'), html)
  await page.close()
}
