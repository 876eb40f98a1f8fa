/** 48 kHz mono 16-bit PCM: 440 Hz for a second, a second of silence, 440 Hz for a second. */
export function toneSilenceTone(): Buffer {
  const rate = 48_000
  const n = rate * 3
  const data = Buffer.alloc(n * 2)
  for (let i = 0; i < n; i++) {
    const on = i < rate || i >= 2 * rate
    data.writeInt16LE(on ? Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 0.6 * 32_767) : 0, i * 2)
  }
  const head = Buffer.alloc(44)
  head.write('RIFF', 0)
  head.writeUInt32LE(36 + data.length, 4)
  head.write('WAVEfmt ', 8)
  head.writeUInt32LE(16, 16)
  head.writeUInt16LE(1, 20)
  head.writeUInt16LE(1, 22)
  head.writeUInt32LE(rate, 24)
  head.writeUInt32LE(rate * 2, 28)
  head.writeUInt16LE(2, 32)
  head.writeUInt16LE(16, 34)
  head.write('data', 36)
  head.writeUInt32LE(data.length, 40)
  return Buffer.concat([head, data])
}

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length

/**
 * Whether 64 waveform bars of a 3 s recording of that sound follow tone, silence, tone. The
 * microphone's gain control lowers the first tone, so levels are compared, not fixed.
 */
export function followsToneSilenceTone(bars: number[]): { tone1: number; quiet: number; tone2: number; ok: boolean } {
  const tone1 = mean(bars.slice(4, 17))
  const quiet = mean(bars.slice(26, 38))
  const tone2 = mean(bars.slice(47, 60))
  return { tone1, quiet, tone2, ok: bars.length === 64 && Math.min(tone1, tone2) > 40 && quiet < Math.min(tone1, tone2) / 4 }
}
