import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { type AudioContextLike, BEEP_LOUD, BEEP_QUIET, WebAudioRinger } from './ringer'

/** Records every oscillator and gain ramp against the context clock. */
function fakeAudio() {
  const played: { freq: number; start: number; stop: number }[] = []
  const ramps: [string, number, number][] = []
  let closed = 0
  const ctx = {
    currentTime: 10,
    destination: {},
    createGain: () => ({
      gain: {
        setValueAtTime: (v: number, t: number) => ramps.push(['set', v, t]),
        exponentialRampToValueAtTime: (v: number, t: number) => ramps.push(['exp', v, t]),
      },
      connect: () => undefined,
    }),
    createOscillator: () => {
      const rec = { freq: 0, start: 0, stop: 0 }
      played.push(rec)
      return {
        frequency: {
          set value(v: number) {
            rec.freq = v
          },
        },
        connect: () => undefined,
        start: (t: number) => (rec.start = t),
        stop: (t: number) => (rec.stop = t),
      }
    },
    close: async () => {
      closed++
    },
  }
  return { ctx: ctx as unknown as AudioContextLike, played, ramps, closed: () => closed }
}

const round = (n: number) => Math.round(n * 1000) / 1000

describe('WebAudioRinger', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('incoming: two chords of 880 and 660 Hz, 0.15 s apart, every 2.5 s', () => {
    const a = fakeAudio()
    const r = new WebAudioRinger(() => a.ctx)
    r.set('incoming')
    expect(a.played.map((p) => [p.freq, round(p.start), round(p.stop)])).toEqual([
      [880, 10, 10.35],
      [660, 10, 10.35],
      [880, 10.5, 10.85],
      [660, 10.5, 10.85],
    ])
    expect(a.ramps.slice(0, 3).map(([k, v, t]) => [k, v, round(t)])).toEqual([
      ['set', BEEP_QUIET, 10],
      ['exp', BEEP_LOUD, 10.03],
      ['exp', BEEP_QUIET, 10.35],
    ])
    vi.advanceTimersByTime(2_499)
    expect(a.played).toHaveLength(4)
    vi.advanceTimersByTime(1)
    expect(a.played).toHaveLength(8)
    r.set('off')
    vi.advanceTimersByTime(10_000)
    expect(a.played).toHaveLength(8)
    expect(a.closed()).toBe(1)
  })

  it('outgoing: one 1.2 s chord of 440 and 480 Hz every 4 s; the same tone twice does not restart', () => {
    const a = fakeAudio()
    const r = new WebAudioRinger(() => a.ctx)
    r.set('outgoing')
    r.set('outgoing')
    expect(a.played.map((p) => [p.freq, round(p.stop - p.start)])).toEqual([
      [440, 1.2],
      [480, 1.2],
    ])
    vi.advanceTimersByTime(4_000)
    expect(a.played).toHaveLength(4)
  })

  it('stays silent without Web Audio', () => {
    const r = new WebAudioRinger(() => null)
    expect(() => r.set('incoming')).not.toThrow()
  })
})
