// Prints how fast the contacts list renders a large address book in Chromium:
// `npm run bench:contacts -w web`. Builds web/bench/ into build/bench-contacts/ first.
import { fileURLToPath } from 'node:url'

import { build } from 'vite'

import { launchBrowser } from '../../tests/e2e/support/browser.ts'
import { serveStatic } from '../../tests/e2e/support/staticServer.ts'

const web = fileURLToPath(new URL('..', import.meta.url))
const out = fileURLToPath(new URL('../../build/bench-contacts', import.meta.url))

await build({
  configFile: web + 'vite.config.ts',
  root: web,
  logLevel: 'warn',
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: web + 'bench/contacts.html' } },
})
const server = await serveStatic(out)
const browser = await launchBrowser()
try {
  const page = await browser.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + '/bench/contacts.html')
  const figures = (await page.evaluate(() => (window as unknown as { __bench: Promise<unknown> }).__bench)) as Record<
    string,
    number
  >
  const ms = (v: number | undefined) => `${(v ?? NaN).toFixed(1)} ms`
  console.log(`first render of ${figures.rows} contacts and ${figures.group_rows} groups: ${ms(figures.first_render_ms)} median, ${ms(figures.first_render_first_ms)} the first time (goal < 150 ms; ${figures.drawn} rows in and near view drawn)`)
  console.log(`recompute of the whole list (as on a minute tick): ${ms(figures.recompute_ms)} median (goal < 10 ms)`)
} finally {
  await browser.close()
  await server.close()
}
