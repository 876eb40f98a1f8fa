// jsQR on a 1,024 × 768 camera-sized frame holding an invite code, as the scanner reads it
// without a platform detector. Not a test: it prints figures.
//
//   npm run bench:qr -w web [rounds]      (default 60)
import { qrMatrix } from '../src/contacts/qr'
import { decodePixels } from '../src/contacts/qrDecode'

const rounds = Number(process.argv[2] ?? 60)
const W = 1024
const H = 768
const text = 'https://quvo.app/g/' + 'Ab3_xY-9'.repeat(4)

/** A grey frame with a soft gradient and sensor-like noise, the code at 7 pixels per module off centre. */
function frame(withCode: boolean): Uint8ClampedArray {
  const data = new Uint8ClampedArray(W * H * 4)
  let seed = 7
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24) % 12
  for (let i = 0; i < W * H; i++) {
    const v = 120 + Math.round((60 * (i % W)) / W) + noise()
    data.set([v, v, v, 255], i * 4)
  }
  if (!withCode) return data
  const m = qrMatrix(text)
  const scale = 7
  const side = (m.length + 8) * scale
  const x0 = 300
  const y0 = 140
  for (let y = 0; y < side; y++)
    for (let x = 0; x < side; x++) {
      const r = Math.floor(y / scale) - 4
      const c = Math.floor(x / scale) - 4
      const dark = m[r]?.[c] === true
      const v = dark ? 30 + noise() : 225 - noise()
      data.set([v, v, v, 255], ((y0 + y) * W + x0 + x) * 4)
    }
  return data
}

function figures(name: string, run: () => unknown): void {
  const times: number[] = []
  for (let i = 0; i < 5; i++) run()
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now()
    run()
    times.push(performance.now() - t0)
  }
  times.sort((a, b) => a - b)
  const at = (q: number) => times[Math.min(times.length - 1, Math.floor(q * times.length))]!.toFixed(1)
  console.log(`${name}: p50 ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${times.at(-1)!.toFixed(1)} ms (${rounds} rounds)`)
}

const withCode = frame(true)
const empty = frame(false)
if (decodePixels(withCode, W, H) !== text) throw new Error('the frame did not decode')
figures('jsQR 1024×768, code found', () => decodePixels(withCode, W, H))
figures('jsQR 1024×768, no code (both polarities tried)', () => decodePixels(empty, W, H))
