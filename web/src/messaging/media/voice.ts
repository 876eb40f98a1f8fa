import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { RECORDER_MIMES } from './mediaTypes'

export const MAX_VOICE_MS = 600_000
export const WAVEFORM_BARS = 64
export const VOICE_SPEEDS = [1, 1.5, 2] as const

export function pickRecorderMime(isSupported: (mime: string) => boolean): string {
  return RECORDER_MIMES.find((m) => isSupported(m)) ?? ''
}

/** Root mean square of n even buckets, scaled so the loudest is 255; silence gives zeros. */
export function computeWaveform(samples: ArrayLike<number>, n = WAVEFORM_BARS): Uint8Array {
  const out = new Uint8Array(n)
  const len = samples.length
  if (len === 0 || n <= 0) return out
  const rms = new Float64Array(n)
  let max = 0
  for (let k = 0; k < n; k++) {
    const start = Math.floor((k * len) / n)
    const end = Math.min(len, Math.max(start + 1, Math.floor(((k + 1) * len) / n)))
    let sum = 0
    for (let i = start; i < end; i++) sum += samples[i]! * samples[i]!
    rms[k] = end > start ? Math.sqrt(sum / (end - start)) : 0
    if (rms[k]! > max) max = rms[k]!
  }
  if (!(max > 0)) return out
  for (let k = 0; k < n; k++) out[k] = Math.round((rms[k]! / max) * 255)
  return out
}

export function encodeWaveform(bars: Uint8Array): string {
  return bytesToBase64(bars)
}

/** Bars to draw: the stored waveform resampled to n, or a flat line when it is missing or bad. */
export function waveformBars(b64: unknown, n = WAVEFORM_BARS): number[] {
  const flat = () => new Array<number>(n).fill(40)
  if (typeof b64 !== 'string' || b64 === '' || b64.length > 1_024) return flat()
  let bytes: Uint8Array
  try {
    bytes = base64ToBytes(b64)
  } catch {
    return flat()
  }
  if (bytes.length === 0) return flat()
  return Array.from({ length: n }, (_, i) => bytes[Math.floor((i * bytes.length) / n)]!)
}

export function progressRatio(now: number, start: number, duration: number, reversed = false): number {
  if (!(duration > 0)) return 0
  const r = Math.min(1, Math.max(0, (now - start) / duration))
  return reversed ? 1 - r : r
}

export function nextVoiceSpeed(current: unknown): number {
  const i = VOICE_SPEEDS.indexOf(current as (typeof VOICE_SPEEDS)[number])
  return VOICE_SPEEDS[(Math.max(0, i) + 1) % VOICE_SPEEDS.length]!
}

/** Elapsed recording time without the pauses. */
export class Stopwatch {
  acc = 0
  since: number | null = null

  start(now: number): void {
    this.acc = 0
    this.since = now
  }

  pause(now: number): void {
    if (this.since === null) return
    this.acc += now - this.since
    this.since = null
  }

  resume(now: number): void {
    if (this.since === null) this.since = now
  }

  get paused(): boolean {
    return this.since === null
  }

  elapsed(now: number): number {
    return this.acc + (this.since === null ? 0 : now - this.since)
  }
}
