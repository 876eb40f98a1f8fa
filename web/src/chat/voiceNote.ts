import { shallowRef } from 'vue'

import type { VoiceRecording } from '../messaging/media/sending'
import { type VoicePlatform, VoiceRecorder } from './voiceRecorder'

export type VoiceState = 'idle' | 'recording' | 'paused' | 'processing'

export const HOLD_TO_SEND_MS = 600
export const MIN_VOICE_MS = 500
export const LEVELS_KEPT = 48

export const levelBarHeight = (level: number): number => 4 + Math.round(level * 24)

/** Minutes and two-digit seconds. */
export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export interface VoiceNoteHooks {
  toast(key: string): void
  voice(rec: VoiceRecording): void
}

/**
 * The composer's voice note: tap to record or hold to talk, the live level bars, pause, discard
 * and send. At most one recording at a time; leaving (dispose) discards it.
 */
export class VoiceNote {
  readonly state = shallowRef<VoiceState>('idle')
  readonly elapsed = shallowRef(0)
  readonly levels = shallowRef<number[]>([])
  private recorder: VoiceRecorder | null = null
  private frame: unknown = null
  private pressAt: number | null = null

  constructor(
    private readonly p: VoicePlatform,
    private readonly hooks: VoiceNoteHooks,
  ) {}

  get canPause(): boolean {
    return VoiceRecorder.canPause(this.p)
  }

  async begin(): Promise<void> {
    if (this.state.value !== 'idle') return
    if (!VoiceRecorder.supported(this.p)) {
      this.hooks.toast('voice.unsupported')
      return
    }
    const rec = new VoiceRecorder(this.p)
    this.recorder = rec
    this.state.value = 'recording'
    this.elapsed.value = 0
    this.levels.value = []
    this.startFrames()
    try {
      await rec.start(() => void this.send())
    } catch {
      rec.release()
      if (this.recorder !== rec) return
      this.recorder = null
      this.stopFrames()
      this.pressAt = null
      this.state.value = 'idle'
      this.hooks.toast('voice.micDenied')
    }
  }

  /** A primary press on the voice button: starts recording and remembers when. */
  press(): void {
    if (this.state.value !== 'idle') return
    this.pressAt = this.p.now()
    void this.begin()
  }

  /** The press ended: a hold of 600 ms or more sends, a shorter one leaves the recording running. */
  release(): void {
    if (this.pressAt === null) return
    const held = this.p.now() - this.pressAt
    this.pressAt = null
    if (held >= HOLD_TO_SEND_MS) void this.send()
  }

  pause(): void {
    const rec = this.recorder
    if (this.state.value !== 'recording' || !rec) return
    rec.pause()
    if (!rec.paused()) return
    this.stopFrames()
    this.elapsed.value = rec.elapsed()
    this.state.value = 'paused'
  }

  resume(): void {
    const rec = this.recorder
    if (this.state.value !== 'paused' || !rec) return
    rec.resume()
    this.state.value = 'recording'
    this.startFrames()
  }

  async send(): Promise<void> {
    const rec = this.recorder
    if ((this.state.value !== 'recording' && this.state.value !== 'paused') || !rec) return
    this.state.value = 'processing'
    this.stopFrames()
    this.pressAt = null
    let result: VoiceRecording | null = null
    try {
      result = await rec.stop()
    } catch {
      result = null
    }
    if (this.recorder === rec) this.recorder = null
    this.state.value = 'idle'
    if (!result || result.duration_ms < MIN_VOICE_MS) this.hooks.toast('voice.tooShort')
    else this.hooks.voice(result)
  }

  discard(): void {
    const rec = this.recorder
    if (!rec || this.state.value === 'processing') return
    this.recorder = null
    this.pressAt = null
    this.stopFrames()
    rec.cancel()
    this.state.value = 'idle'
  }

  /** Leaving the screen: no frames, no recording. */
  dispose(): void {
    this.discard()
    this.stopFrames()
  }

  private startFrames(): void {
    this.stopFrames()
    const tick = () => {
      const rec = this.recorder
      if (!rec) return
      this.elapsed.value = rec.elapsed()
      const next = this.levels.value.length >= LEVELS_KEPT ? this.levels.value.slice(1) : this.levels.value.slice()
      next.push(rec.level())
      this.levels.value = next
      this.frame = this.p.requestFrame(tick)
    }
    this.frame = this.p.requestFrame(tick)
  }

  private stopFrames(): void {
    if (this.frame !== null) this.p.cancelFrame(this.frame)
    this.frame = null
  }
}
