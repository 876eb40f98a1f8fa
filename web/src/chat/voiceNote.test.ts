import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { FakeVoicePlatform, type FakeVoiceOptions, flush } from './testing/fakeVoicePlatform'
import { formatElapsed, levelBarHeight, VoiceNote } from './voiceNote'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

function setup(o: FakeVoiceOptions = {}) {
  const p = new FakeVoicePlatform({ decode: () => Promise.reject(new Error('x')), ...o })
  const toast = vi.fn()
  const voice = vi.fn()
  const note = new VoiceNote(p, { toast, voice })
  return { p, note, toast, voice }
}

describe('VoiceNote', () => {
  it.each([
    [599, 'recording', 0],
    [600, 'idle', 1],
  ])('a %i ms hold leaves the state %s and sends %i', async (ms, state, sent) => {
    const { note, voice } = setup()
    note.press()
    await flush()
    await vi.advanceTimersByTimeAsync(ms)
    note.release()
    await vi.advanceTimersByTimeAsync(0)
    await flush()
    expect(note.state.value).toBe(state)
    expect(voice).toHaveBeenCalledTimes(sent)
    if (sent) expect(voice.mock.calls[0]![0].duration_ms).toBe(600)
  })

  it('sends at the limit without the user, pauses not counted', async () => {
    const { note, voice } = setup()
    await note.begin()
    await vi.advanceTimersByTimeAsync(300_000)
    note.pause()
    expect(note.state.value).toBe('paused')
    await vi.advanceTimersByTimeAsync(400_000)
    expect(voice).not.toHaveBeenCalled()
    note.resume()
    await vi.advanceTimersByTimeAsync(300_000)
    await flush()
    expect(voice).toHaveBeenCalledTimes(1)
    expect(voice.mock.calls[0]![0].duration_ms).toBe(600_000)
    expect(note.state.value).toBe('idle')
  })

  it.each([
    ['under 500 ms', {}, 499],
    ['with no data', { sliceBytes: 0 }, 2_000],
  ])('a recording %s toasts voice.tooShort', async (_name, o: FakeVoiceOptions, ms) => {
    const { note, voice, toast } = setup(o)
    await note.begin()
    await vi.advanceTimersByTimeAsync(ms)
    await note.send()
    expect(voice).not.toHaveBeenCalled()
    expect(toast).toHaveBeenCalledWith('voice.tooShort')
  })

  it.each([
    ['a refused microphone', { denied: true }, 'voice.micDenied'],
    ['no recorder', { recorder: false }, 'voice.unsupported'],
  ])('%s toasts and stays idle', async (_name, o: FakeVoiceOptions, key) => {
    const { note, toast } = setup(o)
    await note.begin()
    expect(note.state.value).toBe('idle')
    expect(toast).toHaveBeenCalledWith(key)
  })

  it('keeps the last 48 levels, once per frame, and freezes them while paused', async () => {
    const { note, p } = setup({ level: 0.5 })
    await note.begin()
    await vi.advanceTimersByTimeAsync(16 * 60)
    expect(note.levels.value).toHaveLength(48)
    expect(note.levels.value.every((l) => Math.abs(l - 0.5) < 1e-6)).toBe(true)
    p.level = 1
    await vi.advanceTimersByTimeAsync(16)
    expect(note.levels.value.at(-1)).toBeCloseTo(1)
    note.pause()
    const frozen = note.levels.value
    const at = note.elapsed.value
    await vi.advanceTimersByTimeAsync(5_000)
    expect(note.levels.value).toBe(frozen)
    expect(note.elapsed.value).toBe(at)
    note.resume()
    await vi.advanceTimersByTimeAsync(1_000)
    expect(note.elapsed.value).toBeGreaterThanOrEqual(at + 984)
    expect(note.elapsed.value).toBeLessThanOrEqual(at + 1_000)
  })

  it.each([
    ['discard', (n: VoiceNote) => n.discard(), 'idle'],
    ['leaving', (n: VoiceNote) => n.dispose(), 'idle'],
    ['a long hold released', (n: VoiceNote) => (vi.advanceTimersByTime(700), n.release()), 'idle'],
  ])('%s while the microphone prompt is open records nothing when it is answered', async (_name, exit, state) => {
    const { note, p, voice } = setup({ holdMic: true })
    note.press()
    expect(note.state.value).toBe('recording')
    exit(note)
    await flush()
    await p.grant()
    await vi.advanceTimersByTimeAsync(700_000)
    expect(note.state.value).toBe(state)
    expect(p.recorders).toHaveLength(0)
    expect(p.liveTracks).toBe(0)
    expect(voice).not.toHaveBeenCalled()
  })

  it('discarding a recording releases the microphone without a toast', async () => {
    const { note, p, toast, voice } = setup()
    await note.begin()
    await vi.advanceTimersByTimeAsync(3_000)
    note.discard()
    await flush()
    expect(note.state.value).toBe('idle')
    expect(p.liveTracks).toBe(0)
    expect(toast).not.toHaveBeenCalled()
    expect(voice).not.toHaveBeenCalled()
  })

  it('draws bars and times', () => {
    expect([0, 0.5, 1].map(levelBarHeight)).toEqual([4, 16, 28])
    expect([0, 999, 61_000, 600_000].map(formatElapsed)).toEqual(['0:00', '0:00', '1:01', '10:00'])
  })
})
