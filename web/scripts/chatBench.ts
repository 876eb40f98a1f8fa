// Prints how fast the chat store opens, searches and takes in messages in Chromium:
// `npm run bench:chat -w web`. Builds web/bench/ into build/bench-chat/ first.
import { fileURLToPath } from 'node:url'

import { build } from 'vite'

import { launchBrowser } from '../../tests/e2e/support/browser.ts'
import { serveStatic } from '../../tests/e2e/support/staticServer.ts'

const web = fileURLToPath(new URL('..', import.meta.url))
const out = fileURLToPath(new URL('../../build/bench-chat', import.meta.url))

await build({
  configFile: web + 'vite.config.ts',
  root: web,
  logLevel: 'warn',
  build: { outDir: out, emptyOutDir: true, rollupOptions: { input: web + 'bench/chat.html' } },
})
const server = await serveStatic(out)
const browser = await launchBrowser()
try {
  const page = await browser.newPage()
  page.on('pageerror', (e) => console.error('page error:', e.message))
  await page.goto(server.url + '/bench/chat.html')
  const figures = (await page.evaluate(() => (window as unknown as { __bench: Promise<unknown> }).__bench)) as Record<
    string,
    number
  >
  const ms = (v: number | undefined) => `${(v ?? NaN).toFixed(1)} ms`
  console.log(`open a sealed 10,000-message chat: ${ms(figures.open_10000_ms)} (goal < 400 ms)`)
  console.log(`first search over 20,000 messages: ${ms(figures.search_first_20000_ms)} (builds the cache)`)
  console.log(`cached search over 20,000 messages: ${ms(figures.search_cached_20000_ms)} (goal < 30 ms), ${figures.search_hits} hits`)
  console.log(`1,000 incoming events: ${ms(figures.events_1000_ms)} (goal < 150 ms)`)
  console.log(`conversation writes for them: ${figures.event_writes} over ${figures.event_chats} chats (goal one per chat)`)
  console.log(`1,000 new messages stored, announced and their rows written: ${ms(figures.stored_1000_ms)} (median of 3)`)
} finally {
  await browser.close()
  await server.close()
}
