// Drawing the 1080 × 1440 share card in Chromium, from the call to the PNG blob (fonts loaded
// first). Not a test: it prints figures.
//
//   npx tsx tests/e2e/bench/share_card.ts [rounds]      (default 20)
import { cardPage, render } from '../panels/cardPage.ts'
import { launchBrowser } from '../support/browser.ts'

const rounds = Number(process.argv[2] ?? 20)
const browser = await launchBrowser()
try {
  const page = await cardPage(browser)
  const card = {
    value: 'https://quvo.app/u/mia_park?fp=Ab3_xY-9Qw12ZzKk',
    title: 'Mia Park ' + 'x'.repeat(120),
    subtitle: '@mia_park',
    caption: 'Scan to add me on Quvo',
    avatarColor: '#2e4a3a',
    initials: 'MP',
  }
  for (let i = 0; i < 3; i++) await render(page, card)
  const times: number[] = []
  for (let i = 0; i < rounds; i++) times.push((await render(page, card)).ms)
  times.sort((a, b) => a - b)
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(1)
  console.log(`share card: p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${times.at(-1)!.toFixed(1)} ms (${rounds} rounds)`)
} finally {
  await browser.close()
}
