import type { RingTone } from './callMachine'

/** Plays the call tones; one tone at a time, "off" silences. */
export interface Ringer {
  set(tone: RingTone): void
}

interface Beep {
  /** Seconds after the start of one repetition. */
  at: number
  length: number
  freqs: readonly number[]
}

interface ToneRecipe {
  everyMs: number
  beeps: readonly Beep[]
}

export const TONES: Record<'incoming' | 'outgoing', ToneRecipe> = {
  incoming: {
    everyMs: 2_500,
    beeps: [
      { at: 0, length: 0.35, freqs: [880, 660] },
      { at: 0.5, length: 0.35, freqs: [880, 660] },
    ],
  },
  outgoing: { everyMs: 4_000, beeps: [{ at: 0, length: 1.2, freqs: [440, 480] }] },
}

export const BEEP_QUIET = 0.0001
export const BEEP_LOUD = 0.08
export const BEEP_RISE_S = 0.03

/** The part of the Web Audio interface the ringer uses (replaced in tests). */
export type AudioContextLike = Pick<AudioContext, 'currentTime' | 'destination' | 'createOscillator' | 'createGain'> & {
  state?: string
  resume?(): Promise<void>
  close(): Promise<void>
}

/** Rings through Web Audio; the context is made on the first tone and closed at "off". */
export class WebAudioRinger implements Ringer {
  private ctx: AudioContextLike | null = null
  private timer: ReturnType<typeof setInterval> | null = null
  private tone: RingTone = 'off'

  constructor(private readonly makeContext: () => AudioContextLike | null = defaultContext) {}

  set(tone: RingTone): void {
    if (tone === this.tone) return
    this.stop()
    this.tone = tone
    if (tone === 'off') return
    const ctx = this.makeContext()
    if (!ctx) return
    this.ctx = ctx
    void ctx.resume?.().catch(() => undefined)
    const recipe = TONES[tone]
    const play = () => this.play(ctx, recipe)
    play()
    this.timer = setInterval(play, recipe.everyMs)
  }

  private play(ctx: AudioContextLike, recipe: ToneRecipe): void {
    const t0 = ctx.currentTime
    try {
      for (const beep of recipe.beeps) {
        const start = t0 + beep.at
        const end = start + beep.length
        const gain = ctx.createGain()
        gain.gain.setValueAtTime(BEEP_QUIET, start)
        gain.gain.exponentialRampToValueAtTime(BEEP_LOUD, start + BEEP_RISE_S)
        gain.gain.exponentialRampToValueAtTime(BEEP_QUIET, end)
        gain.connect(ctx.destination)
        for (const f of beep.freqs) {
          const osc = ctx.createOscillator()
          osc.frequency.value = f
          osc.connect(gain)
          osc.start(start)
          osc.stop(end)
        }
      }
    } catch {
      // a closed or broken audio context: stay silent
    }
  }

  private stop(): void {
    if (this.timer !== null) clearInterval(this.timer)
    this.timer = null
    const ctx = this.ctx
    this.ctx = null
    void ctx?.close().catch(() => undefined)
  }
}

function defaultContext(): AudioContextLike | null {
  const w = globalThis as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext }
  const Ctor = w.AudioContext ?? w.webkitAudioContext
  if (!Ctor) return null
  try {
    return new Ctor()
  } catch {
    return null
  }
}
