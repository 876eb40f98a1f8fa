// Prints the chat screen's figures in Chromium at 1,280 × 820 over 10,000 messages of mixed kinds:
// rows in the page (goal ≤ 60 at any time), frame times scrolling top to bottom by wheel steps
// (p95 < 16.7 ms, max < 50 ms), route change to a painted screen (< 150 ms), scrollToKey 9,000
// back (< 100 ms, within 2 px) and 200 messages arriving at the bottom (< 50 ms, stays at the end).
// Build the gallery first (npm run bench:chatview does).
import { launchBrowser } from '../e2e/support/browser.ts'
import { serveGallery } from './gallery.ts'

const CONV = 'u:u_elan'
const server = await serveGallery()
const browser = await launchBrowser()
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]!
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 820 } })
  await page.goto(`${server.url}/gallery.html?section=frame&path=/chats&bench=1&theme=light${process.env.KINDS ? "&benchKinds=" + process.env.KINDS : ""}`)
  await page.waitForFunction(() => (window as unknown as { __galleryReady?: boolean }).__galleryReady === true)
  const app = `document.querySelector('#gallery').__vue_app__.config.globalProperties`

  // route change: push, then two frames after the rows are in the page
  const routeMs: number[] = []
  for (let i = 0; i < 5; i++) {
    routeMs.push(
      (await page.evaluate(`(async () => {
        const router = ${app}.$router
        await router.push('/chats')
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
        const t0 = performance.now()
        await router.push('/live/${CONV}')
        while (!document.querySelector('.vrow [data-kind]')) await new Promise((r) => requestAnimationFrame(r))
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
        return performance.now() - t0
      })()`)) as number,
    )
  }

  // every frame while the wheel moves from the top to the end
  const list = page.locator('.vlist')
  await list.evaluate((el) => {
    el.scrollTop = 0
    el.dispatchEvent(new Event('scroll'))
  })
  await page.waitForTimeout(300)
  await page.evaluate(`(() => {
    window.__frames = []
    window.__rows = 0
    window.__stop = false
    let last = performance.now()
    const tick = (now) => {
      window.__frames.push(now - last)
      last = now
      window.__rows = Math.max(window.__rows, document.querySelectorAll('.vrow').length)
      if (!window.__stop) requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  })()`)
  const box = (await list.boundingBox())!
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  let steps = 0
  for (;;) {
    await page.mouse.wheel(0, 600)
    steps++
    const left = await list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
    if (left < 2 || steps > 3_000) break
  }
  const scroll = (await page.evaluate(`(() => {
    window.__stop = true
    return { frames: window.__frames.slice(1), rows: window.__rows, heap: Math.round(performance.memory.usedJSHeapSize / 1e6) }
  })()`)) as { frames: number[]; rows: number; heap: number }

  // a jump 9,000 messages back: a third down within 2 px
  // through the pinned bar, which jumps with scrollToKey
  const jump = (await page.evaluate(`(async () => {
    const el = document.querySelector('.vlist')
    const chat = ${app}.$pinia._s.get('chat')
    chat.messages['${CONV}'][1000].pin = { on: true, ts: Date.now(), by: 'u_me' }
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r))
    const t0 = performance.now()
    document.querySelector('.pin-main').click()
    const sync = performance.now() - t0
    const offNow = () => {
      const row = document.querySelector('.vrow[data-key="B001000"]')
      return row ? row.getBoundingClientRect().top - el.getBoundingClientRect().top - el.clientHeight / 3 : NaN
    }
    let settled = NaN
    for (let i = 0; i < 60; i++) {
      await new Promise((r) => requestAnimationFrame(r))
      if (Math.abs(offNow()) <= 2) {
        settled = performance.now() - t0
        break
      }
    }
    for (let i = 0; i < 10; i++) await new Promise((r) => requestAnimationFrame(r))
    return { sync, settled, off: offNow() }
  })()`)) as { sync: number; settled: number; off: number }

  // 200 arriving at the bottom
  const arrive = (await page.evaluate(`(async () => {
    const el = document.querySelector('.vlist')
    el.scrollTop = el.scrollHeight
    el.dispatchEvent(new Event('scroll'))
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r))
    const chat = ${app}.$pinia._s.get('chat')
    const msgs = chat.messages['${CONV}']
    const t0 = performance.now()
    const last = msgs[msgs.length - 1]
    const more = []
    for (let i = 0; i < 200; i++) more.push({ ...last, id: 'N' + i, ts: last.ts + 1000 * (i + 1), body: { text: 'arrived ' + i }, type: 'text' })
    msgs.push(...more)
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)))
    const work = performance.now() - t0
    for (let i = 0; i < 6; i++) await new Promise((r) => requestAnimationFrame(r))
    return { work, gap: el.scrollHeight - el.scrollTop - el.clientHeight, rows: document.querySelectorAll('.vrow').length }
  })()`)) as { work: number; gap: number; rows: number }

  console.log(`route change to a painted chat of 10,000: median ${pct(routeMs, 0.5).toFixed(1)} ms, max ${Math.max(...routeMs).toFixed(1)} ms (goal < 150 ms)`)
  console.log(`wheel scroll top to bottom: ${steps} steps, ${scroll.frames.length} frames, p95 ${pct(scroll.frames, 0.95).toFixed(1)} ms, max ${Math.max(...scroll.frames).toFixed(1)} ms (goal p95 < 16.7, max < 50)`)
  // rAF times come in 0.1 ms steps, so frames on a 60 Hz beat read 16.6 to 16.8 ms; a missed beat reads 33 ms or more
  const late = scroll.frames.filter((f) => f > 17).length
  console.log(`  frames over 17 ms (a missed beat): ${late} of ${scroll.frames.length} (${((100 * late) / scroll.frames.length).toFixed(1)} %)`)
  console.log(`message rows in the page at most: ${scroll.rows} while scrolling, ${arrive.rows} after 200 arrived (goal ≤ 60); heap after the scroll ${scroll.heap} MB`)
  console.log(`scrollToKey 9,000 back: ${jump.sync.toFixed(1)} ms to call, ${jump.settled.toFixed(1)} ms until drawn within 2 px, ${jump.off.toFixed(1)} px off once settled (goal < 100 ms, within 2 px)`)
  console.log(`200 arriving at the bottom: ${arrive.work.toFixed(1)} ms to the next frame, ${arrive.gap.toFixed(1)} px from the end (goal < 50 ms, at the end)`)
} finally {
  await browser.close()
  await server.close()
}
