// The composer in Chromium, over the gallery's composer section: one keystroke in a field of
// 5,000 characters in a group of 500 members with the mention list open (goal < 4 ms), the
// emoji picker's first open (< 100 ms) and a tab switch (< 50 ms), and one frame of the
// recording bar with its 48 level bars (< 1 ms). Each time runs from the change to the laid
// out page. Not a test: it prints figures.
//
//   npm run build:gallery -w web && npx tsx tests/e2e/bench/composer.ts [rounds]   (default 7)
import { launchBrowser } from '../support/browser.ts'
import { serveGallery } from '../../ui/gallery.ts'

const rounds = Number(process.argv[2] ?? 7)

type W = Window & { __composerReady?: boolean }

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
const show = (xs: number[]) => `median ${median(xs).toFixed(2)} ms, max ${Math.max(...xs).toFixed(2)} ms`

const server = await serveGallery()
const browser = await launchBrowser()
try {
  const keystroke: number[] = []
  const firstOpen: number[] = []
  const tabSwitch: number[] = []
  const frame: number[] = []
  for (let r = 0; r < rounds; r++) {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
    await page.goto(`${server.url}/gallery.html?section=composer&theme=light&bench=1`)
    await page.waitForFunction(() => (window as W).__composerReady === true)
    const m = (await page.evaluate(`(async () => {
      const settle = async () => {
        await Promise.resolve()
        await Promise.resolve()
        void document.body.offsetHeight
      }
      const field = document.querySelector('textarea')
      const base = 'word '.repeat(999) + '@Mi'
      const keys = []
      field.focus()
      for (let i = 0; i < 30; i++) {
        const value = base + (i % 2 ? 'a' : '')
        const t0 = performance.now()
        field.value = value
        field.setSelectionRange(value.length, value.length)
        field.dispatchEvent(new Event('input', { bubbles: true }))
        await settle()
        keys.push(performance.now() - t0)
      }
      if (document.querySelectorAll('.suggestion').length === 0) throw new Error('no suggestions shown')

      const smile = document.querySelector('.emoji > button')
      let t0 = performance.now()
      smile.click()
      await settle()
      const open = performance.now() - t0
      const tabs = []
      for (const id of ['people', 'nature', 'food', 'activity', 'travel', 'objects', 'symbols', 'smileys']) {
        t0 = performance.now()
        document.querySelector('.picker .tab[data-tab="' + id + '"]').click()
        await settle()
        tabs.push(performance.now() - t0)
      }
      smile.click()
      await settle()

      field.value = ''
      field.dispatchEvent(new Event('input', { bubbles: true }))
      await settle()
      document.querySelector('.voice').dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true }))
      window.dispatchEvent(new PointerEvent('pointerup'))
      await new Promise((r) => setTimeout(r, 50))
      const w = window
      for (let i = 0; i < 60; i++) {
        w.__frame()
        await settle()
      }
      const frames = []
      for (let i = 0; i < 120; i++) {
        t0 = performance.now()
        w.__frame()
        await settle()
        frames.push(performance.now() - t0)
      }
      if (document.querySelectorAll('.recbar .level').length !== 48) throw new Error('not 48 bars')
      return { keys, open, tabs, frames }
    })()`)) as { keys: number[]; open: number; tabs: number[]; frames: number[] }
    keystroke.push(...m.keys.slice(5))
    firstOpen.push(m.open)
    tabSwitch.push(...m.tabs)
    frame.push(...m.frames)
    await page.close()
  }
  console.log(`keystroke, 5,000 characters, 500 members, suggestions open: ${show(keystroke)} (goal < 4 ms)`)
  console.log(`emoji picker first open: ${show(firstOpen)} (goal < 100 ms)`)
  console.log(`emoji picker tab switch: ${show(tabSwitch)} (goal < 50 ms)`)
  console.log(`recording bar, one frame of 48 levels: ${show(frame)} (goal < 1 ms)`)
} finally {
  await browser.close()
  await server.close()
}
