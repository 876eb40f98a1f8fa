// Rendering of the chat list in Chromium over the built browser client (web/dist): the first
// render of 2,000 conversations, and one new message's update (preview, time and order of one
// row), without folders and with four folder tabs. Times run from the store change to the next animation frame after the DOM shows it.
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
  // a task without the 4 ms clamp nested timeouts get, so the poll adds no time of its own
  const task = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0) })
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
  while (document.querySelector('.conv-item .preview')?.textContent !== 'brand new') await task()
  const updateMs = performance.now() - t1
  // the same with four folder tabs, each showing its unread count
  const lists = app.config.globalProperties.$pinia._s.get('lists')
  const folder = (id, include) => ({ id, ts: 1, name: id, order: 0, include, exclude: [], chats: [], excluded: [] })
  lists.folders = { f1: folder('f1', ['contacts']), f2: folder('f2', ['non_contacts']), f3: folder('f3', ['groups']), f4: folder('f4', ['unread']) }
  while (document.querySelectorAll('.folder-tabs [data-folder]').length !== 4) await frame()
  await frame()
  const other = chat.conversations['u:00000000-0000-4000-8000-000000001400']
  const t2 = performance.now()
  Object.assign(other, { last_ts: Date.now(), last_preview: 'newer still', unread: 1, last_msg_id: 'new2' })
  while (document.querySelector('.conv-item .preview')?.textContent !== 'newer still') await task()
  const folderMs = performance.now() - t2
  return { firstMs, updateMs, folderMs }
})()`
const web = await serveWebClient()
const browser = await launchBrowser()
const first: number[] = []
const update: number[] = []
const withFolders: number[] = []
try {
  for (let r = 0; r < rounds; r++) {
    const { context, page } = await newPage(browser)
    await page.goto(web.url + '/chats')
    await page.keyboard.press('x')
    await page.waitForURL((u) => u.pathname === '/login')
    await testSignIn(page)
    await page.waitForSelector('[data-view="ChatList"]')
    // A plain script text: the bundler's helpers do not exist in the page.
    const figures = (await page.evaluate(MEASURE)) as { firstMs: number; updateMs: number; folderMs: number }
    first.push(figures.firstMs)
    update.push(figures.updateMs)
    withFolders.push(figures.folderMs)
    await context.close()
  }
} finally {
  await browser.close()
  await web.close()
}
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!
console.log(`first render of 2,000 conversations: ${median(first).toFixed(1)} ms median of ${rounds} (goal < 150 ms)`)
console.log(`one new message's update: ${median(update).toFixed(1)} ms median of ${rounds} (goal < 8 ms)`)
console.log(`  the same with four folder tabs: ${median(withFolders).toFixed(1)} ms median of ${rounds}`)
