import { describe, expect, it } from 'vitest'

import { computeWaveform, encodeWaveform, nextVoiceSpeed, pickRecorderMime, progressRatio, Stopwatch, waveformBars } from './voice'

describe('voice helpers', () => {
  it.each([
    [[], 4, [0, 0, 0, 0]],
    [[0, 0, 0, 0], 2, [0, 0]],
    [[1, -1, 0.5, 0.5], 2, [255, 128]],
    // fewer samples than bars: every bucket still covers one sample
    [[0.25, 1], 4, [64, 64, 255, 255]],
    [[0, 0, 0, 0, 0, 0, 0, 0.2], 4, [0, 0, 0, 255]],
  ])('computeWaveform(%j, %i)', (samples, n, want) => {
    expect([...computeWaveform(samples, n)]).toEqual(want)
  })

  it('reads stored waveforms back, with a flat line for bad ones', () => {
    const stored = encodeWaveform(Uint8Array.of(10, 20, 30, 40))
    expect(waveformBars(stored, 8)).toEqual([10, 10, 20, 20, 30, 30, 40, 40])
    expect(waveformBars(encodeWaveform(computeWaveform([1, 2, 3]))).length).toBe(64)
    for (const bad of [undefined, '', '!!!!', 'A', 'A'.repeat(1_028), 42]) expect(waveformBars(bad, 3)).toEqual([40, 40, 40])
  })

  it('picks the first supported recorder type', () => {
    expect(pickRecorderMime((m) => m.startsWith('audio/ogg') || m === 'audio/mp4')).toBe('audio/ogg;codecs=opus')
    expect(pickRecorderMime(() => false)).toBe('')
  })

  it('clamps progress and cycles speeds', () => {
    expect([progressRatio(5, 0, 10), progressRatio(50, 0, 10), progressRatio(-5, 0, 10), progressRatio(5, 0, 0)]).toEqual([0.5, 1, 0, 0])
    expect(progressRatio(2, 0, 10, true)).toBe(0.8)
    expect([1, 1.5, 2, 3, 'x'].map(nextVoiceSpeed)).toEqual([1.5, 2, 1, 1.5, 1.5])
  })

  it('counts time without the pauses', () => {
    const s = new Stopwatch()
    s.start(1_000)
    expect(s.elapsed(1_500)).toBe(500)
    s.pause(2_000)
    s.pause(2_500)
    expect([s.paused, s.elapsed(9_000)]).toEqual([true, 1_000])
    s.resume(10_000)
    s.resume(10_500)
    expect([s.paused, s.elapsed(11_000)]).toEqual([false, 2_000])
  })
})
