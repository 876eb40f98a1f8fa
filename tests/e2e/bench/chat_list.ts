// Rendering of the chat list in Chromium over the built browser client (web/dist): the first
// render of 2,000 conversations, and one new message's update (preview, time and order of one
// row). Times run from the store change to the next animation frame after the DOM shows it.
// Not a test: it prints figures.
//
//   npx tsx tests/e2e/bench/chat_list.ts [rounds]      (default 5; build web/dist first)
import { launchBrowser } from '../support/browser.ts'
import { newPage, serveWebClient, testSignIn } from '../support/webClient.ts'

const rounds = Number(process.argv[2] ?? 5)

const MEASURE = `(async () => {
  const app = document.querySelector('#app').__vue_app__
  const chat = app.config.globalProperties.$pinia._s.get('chat')
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
  const now = Date.now()
  const t0 = performance.now()
  for (let i = 0; i < 2000; i++) {
    const id = 'u:00000000-0000-4000-8000-' + String(i).padStart(12, '0')
    chat.conversations[id] = {
      id, kind: i % 3 ? 'direct' : 'group', title: 'Chat ' + i, last_ts: now - i * 60000, unread: i % 7,
      pinned: false, muted: i % 11 === 0, draft: '', last_msg_id: 'm' + i, last_preview: 'hello there ' + i,
    }
  }
  while (document.querySelector('.list-items')?.getAttribute('data-count') !== '2000' || !document.querySelector('.conv-item')) await frame()
  const firstMs = performance.now() - t0
  // The list asks for each unknown group once; let those answers land before timing the update.
  await new Promise((r) => setTimeout(r, 1500))
  await frame()
  const target = chat.conversations['u:00000000-0000-4000-8000-000000001500']
  const t1 = performance.now()
  Object.assign(target, { last_ts: Date.now(), last_preview: 'brand new', unread: 1, last_msg_id: 'new' })
  while (document.querySelector('.conv-item .preview')?.textContent !== 'brand new') await new Promise((r) => setTimeout(r, 0))
  const updateMs = performance.now() - t1
  return { firstMs, updateMs }
})()`
const web = await serveWebClient()
const browser = await launchBrowser()
const first: number[] = []
const update: number[] = []
try {
  for (let r = 0; r < rounds; r++) {
    const { context, page } = await newPage(browser)
    await page.goto(web.url + '/chats')
    await page.keyboard.press('x')
    await page.waitForURL((u) => u.pathname === '/login')
    await testSignIn(page)
    await page.waitForSelector('[data-view="ChatList"]')
    // A plain script text: the bundler's helpers do not exist in the page.
    const figures = (await page.evaluate(MEASURE)) as { firstMs: number; updateMs: number }
    first.push(figures.firstMs)
    update.push(figures.updateMs)
    await context.close()
  }
} finally {
  await browser.close()
  await web.close()
}
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!
console.log(`first render of 2,000 conversations: ${median(first).toFixed(1)} ms median of ${rounds} (goal < 150 ms)`)
console.log(`one new message's update: ${median(update).toFixed(1)} ms median of ${rounds} (goal < 8 ms)`)
