// Time to prepare a 12-megapixel camera photo for sending in Chromium (decode turned upright,
// scale to 2,560 px, JPEG at 0.85; and stripping only, with the original-quality flag). Not a
// test: it prints figures.
//
//   npx tsx tests/e2e/bench/media_prepare.ts [rounds]      (default 5)
import { openMediaPage, prepare } from '../media/mediaHarness.ts'

const rounds = Number(process.argv[2] ?? 5)
const media = await openMediaPage()
try {
  for (const [label, original] of [['re-encoded to 2,560 px', false], ['original quality, stripped', true]] as const) {
    const times: number[] = []
    for (let i = 0; i < rounds; i++) {
      const out = await prepare(media.page, '/big.jpg', 'IMG.jpg', 'image/jpeg', original)
      if (out.error) throw new Error(out.error)
      times.push(out.ms)
    }
    times.sort((a, b) => a - b)
    const median = times[Math.floor(times.length / 2)]!
    console.log(`prepareMedia, 4,000 × 3,000 JPEG, ${label}: median ${median.toFixed(0)} ms, best ${times[0]!.toFixed(0)} ms (goal < 1,500 ms)`)
  }
} finally {
  await media.close()
}
