// Prints how fast stories are received into the sealed local store and how fast the strip renders,
// in Chromium: `npm run bench:stories -w web`. Builds web/bench/ into build/bench-stories/ first.
import { fileURLToPath } from 'node:url'

import { build } from 'vite'

import { launchBrowser } from '../../tests/e2e/support/browser.ts'
import { serveStatic } from '../../tests/e2e/support/staticServer.ts'

const web = fileURLToPath(new URL('..', import.meta.url))
const out = fileURLToPath(new URL('../../build/bench-stories', import.meta.url))

await build({
  configFile: web + 'vite.config.ts',
  root: web,
  logLevel: 'warn',
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: web + 'bench/stories.html' } },
})
const server = await serveStatic(out)
const browser = await launchBrowser()
try {
  const page = await browser.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + '/bench/stories.html')
  const f = (await page.evaluate(() => (window as unknown as { __bench: Promise<unknown> }).__bench)) as Record<string, number>
  const ms = (v: number | undefined) => `${(v ?? NaN).toFixed(2)} ms`
  console.log(`receive, validate and persist ${f.stories} stories (each story its own sealed value):`)
  console.log(`  per story p50 ${ms(f.receive_p50_ms)}, p95 ${ms(f.receive_p95_ms)}, p95 of the last 100 ${ms(f.receive_last100_p95_ms)} (goal p95 < 20 ms)`)
  console.log(`strip render with ${f.strip_authors} authors (${f.strip_entries! - 1} drawn until it scrolls): ${ms(f.strip_render_ms)} (goal < 50 ms)`)
} finally {
  await browser.close()
  await server.close()
}
