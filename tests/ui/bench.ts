// Prints how long Chromium takes to mount 1,000 avatars and 1,000 icons (goal under 50 ms) and to
// compute initials and colours of 10,000 names (goal under 5 ms). Build the gallery first.
import { launchBrowser } from '../e2e/support/browser.ts'
import { serveGallery } from './gallery.ts'

const server = await serveGallery()
const browser = await launchBrowser()
try {
  const page = await browser.newPage()
  await page.goto(`${server.url}/gallery.html?section=bench`)
  await page.waitForFunction(() => (window as unknown as { __galleryReady?: boolean }).__galleryReady === true)
  const r = (await page.evaluate(() => (window as unknown as { __bench: unknown }).__bench)) as Record<
    'mountMs' | 'avatarsMs' | 'iconsMs' | 'namesMs',
    number[]
  >
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!
  const show = (xs: number[]) => `median ${median(xs).toFixed(1)} ms, first ${xs[0]!.toFixed(1)} ms`
  console.log(`mount 1,000 avatars + 1,000 icons: ${show(r.mountMs)} (goal < 50 ms)`)
  console.log(`  of which 1,000 avatars alone: ${show(r.avatarsMs)}; 1,000 icons alone: ${show(r.iconsMs)}`)
  console.log(`initials + colour of 10,000 names: ${show(r.namesMs)} (goal < 5 ms)`)
} finally {
  await browser.close()
  await server.close()
}
