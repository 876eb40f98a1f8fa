import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { base64ToBytes } from '../app/base64'
import { FakeVoicePlatform, flush } from './testing/fakeVoicePlatform'
import { levelOf, VoiceRecorder } from './voiceRecorder'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

const bars = (b64: string) => [...base64ToBytes(b64)]

describe('VoiceRecorder', () => {
  it.each([
    ['the first supported type, at 32 kbit/s', ['audio/mp4', 'audio/ogg;codecs=opus'], undefined, 'audio/ogg;codecs=opus', 'audio/ogg;codecs=opus'],
    ['mp4 with opus before plain mp4', ['audio/mp4', 'audio/mp4;codecs=opus'], undefined, 'audio/mp4;codecs=opus', 'audio/mp4;codecs=opus'],
    ['the recorder’s own type, in lower case', ['audio/webm;codecs=opus'], 'Audio/WebM;codecs=OPUS', 'audio/webm;codecs=opus', 'audio/webm;codecs=opus'],
    ['the platform defaults when nothing is supported', [], '', undefined, 'audio/webm'],
    ['the platform’s type when nothing was asked for', [], 'audio/mp4', undefined, 'audio/mp4'],
  ])('records with %s', async (_name, supported, recorderMime, asked, mime) => {
    const p = new FakeVoicePlatform({ supported, recorderMime, decode: async () => ({ duration: 1, getChannelData: () => new Float32Array(8) }) })
    const rec = new VoiceRecorder(p)
    expect(await rec.start(() => {})).toBe(true)
    expect(p.recorders[0]!.options).toEqual(asked ? { mimeType: asked, audioBitsPerSecond: 32_000 } : undefined)
    expect(p.recorders[0]!.timeslice).toBe(250)
    expect(p.constraints[0]).toEqual({ audio: { echoCancellation: true, noiseSuppression: true } })
    await vi.advanceTimersByTimeAsync(1_000)
    const out = await rec.stop()
    expect(out?.mime).toBe(mime)
    expect(out?.blob.type).toBe(mime)
  })

  it('takes the decoded length and the first channel’s 64 bars', async () => {
    const samples = Float32Array.from({ length: 640 }, (_, i) => (i < 320 ? 0.8 : 0))
    const p = new FakeVoicePlatform({ decode: async () => ({ duration: 1.2345, getChannelData: (c) => (c === 0 ? samples : new Float32Array(640).fill(1)) }) })
    const rec = new VoiceRecorder(p)
    await rec.start(() => {})
    await vi.advanceTimersByTimeAsync(3_000)
    const out = await rec.stop()
    expect(out?.duration_ms).toBe(1_235)
    const w = bars(out!.waveform)
    expect(w).toHaveLength(64)
    expect(w.slice(0, 32).every((b) => b === 255)).toBe(true)
    expect(w.slice(32).every((b) => b === 0)).toBe(true)
    expect(p.liveTracks).toBe(0)
  })

  it.each([
    ['a failed decode', () => Promise.reject(new Error('bad'))],
    ['a decode without a finite length', async () => ({ duration: Infinity, getChannelData: () => new Float32Array(0) })],
  ])('falls back to the stopwatch after %s', async (_name, decode) => {
    const p = new FakeVoicePlatform({ decode })
    const rec = new VoiceRecorder(p)
    await rec.start(() => {})
    await vi.advanceTimersByTimeAsync(1_500.4)
    rec.pause()
    await vi.advanceTimersByTimeAsync(5_000)
    rec.resume()
    await vi.advanceTimersByTimeAsync(500)
    const out = await rec.stop()
    expect(out?.duration_ms).toBe(2_000)
    expect(bars(out!.waveform)).toEqual(new Array(64).fill(0))
  })

  it('gives nothing for empty slices or a recording never started', async () => {
    const p = new FakeVoicePlatform({ sliceBytes: 0 })
    const rec = new VoiceRecorder(p)
    await rec.start(() => {})
    await vi.advanceTimersByTimeAsync(2_000)
    expect(await rec.stop()).toBeNull()
    expect(await new VoiceRecorder(p).stop()).toBeNull()
  })

  it('fires the limit at 600,000 ms of recorded time, pauses not counted', async () => {
    const p = new FakeVoicePlatform()
    const onLimit = vi.fn()
    const rec = new VoiceRecorder(p)
    await rec.start(onLimit)
    await vi.advanceTimersByTimeAsync(100_000)
    rec.pause()
    expect(rec.paused()).toBe(true)
    await vi.advanceTimersByTimeAsync(1_000_000)
    expect(onLimit).not.toHaveBeenCalled()
    rec.resume()
    rec.armLimit()
    await vi.advanceTimersByTimeAsync(499_999)
    expect(onLimit).not.toHaveBeenCalled()
    expect(rec.elapsed()).toBe(599_999)
    await vi.advanceTimersByTimeAsync(1)
    expect(onLimit).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['stop', (r: VoiceRecorder) => void r.stop()],
    ['cancel', (r: VoiceRecorder) => r.cancel()],
    ['release', (r: VoiceRecorder) => r.release()],
  ])('a %s while the microphone is asked for ends that start', async (_name, end) => {
    const p = new FakeVoicePlatform({ holdMic: true })
    const onLimit = vi.fn()
    const rec = new VoiceRecorder(p)
    const started = rec.start(onLimit)
    end(rec)
    await p.grant()
    expect(await started).toBe(false)
    expect(p.tracks.length).toBe(2)
    expect(p.liveTracks).toBe(0)
    expect(p.recorders).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(700_000)
    expect(onLimit).not.toHaveBeenCalled()
    expect(rec.elapsed()).toBe(0)
  })

  it('measures the level as four times the root mean square, at most 1, and 0 without audio context', async () => {
    expect(levelOf(Float32Array.of(0.1, -0.1, 0.1, -0.1))).toBeCloseTo(0.4)
    expect(levelOf(Float32Array.of(0.5, -0.5))).toBe(1)
    expect(levelOf(new Float32Array(0))).toBe(0)
    const p = new FakeVoicePlatform({ level: 0.3 })
    const rec = new VoiceRecorder(p)
    expect(rec.level()).toBe(0)
    await rec.start(() => {})
    expect(rec.level()).toBeCloseTo(0.3)
    rec.cancel()
    expect(p.contextsClosed).toBe(1)
    expect(p.liveTracks).toBe(0)
    const none = new VoiceRecorder(new FakeVoicePlatform({ audioContext: false }))
    await none.start(() => {})
    expect(none.level()).toBe(0)
    none.release()
  })

  it('passes a refused microphone on and holds nothing', async () => {
    const p = new FakeVoicePlatform({ denied: true })
    await expect(new VoiceRecorder(p).start(() => {})).rejects.toThrow()
    await flush()
    expect(p.recorders).toHaveLength(0)
  })
})
