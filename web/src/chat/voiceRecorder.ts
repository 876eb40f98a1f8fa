import { computeWaveform, encodeWaveform, MAX_VOICE_MS, pickRecorderMime, Stopwatch, WAVEFORM_BARS } from '../messaging/media/voice'
import type { VoiceRecording } from '../messaging/media/sending'

export const SLICE_MS = 250
export const VOICE_BITRATE = 32_000
export const ANALYSER_SIZE = 512

export interface TrackLike {
  stop(): void
}

export interface StreamLike {
  getTracks(): TrackLike[]
}

export interface RecorderLike {
  readonly mimeType: string
  ondataavailable: ((e: { data: Blob }) => void) | null
  onstop: (() => void) | null
  start(timeslice: number): void
  stop(): void
  pause(): void
  resume(): void
}

export interface AnalyserLike {
  fftSize: number
  getFloatTimeDomainData(out: Float32Array): void
}

export interface AudioContextLike {
  createAnalyser(): AnalyserLike
  /** Connects the stream's sound to the analyser. */
  listen(stream: StreamLike, analyser: AnalyserLike): void
  close(): void
}

export interface DecodedAudio {
  /** Seconds. */
  duration: number
  getChannelData(channel: number): Float32Array
}

/** Everything of the platform a recording touches, so tests can stand in for it. */
export interface VoicePlatform {
  hasRecorder(): boolean
  canPause(): boolean
  isTypeSupported(mime: string): boolean
  getUserMedia(constraints: MediaStreamConstraints): Promise<StreamLike>
  createRecorder(stream: StreamLike, options?: { mimeType: string; audioBitsPerSecond: number }): RecorderLike
  /** Null when no audio context can be made. */
  createAudioContext(): AudioContextLike | null
  decode(data: ArrayBuffer): Promise<DecodedAudio>
  now(): number
  setTimer(fn: () => void, ms: number): unknown
  clearTimer(handle: unknown): void
  requestFrame(fn: () => void): unknown
  cancelFrame(handle: unknown): void
}

type WindowAudio = typeof globalThis & { webkitAudioContext?: typeof AudioContext }

/** The real platform of the page. */
export function browserVoicePlatform(): VoicePlatform {
  const g = globalThis as WindowAudio
  const Context = () => g.AudioContext ?? g.webkitAudioContext
  return {
    hasRecorder: () => typeof g.MediaRecorder === 'function' && typeof g.navigator?.mediaDevices?.getUserMedia === 'function',
    canPause: () => typeof g.MediaRecorder === 'function' && typeof g.MediaRecorder.prototype.pause === 'function',
    isTypeSupported: (mime) => typeof g.MediaRecorder?.isTypeSupported === 'function' && g.MediaRecorder.isTypeSupported(mime),
    getUserMedia: (c) => g.navigator.mediaDevices.getUserMedia(c),
    createRecorder: (stream, options) => new MediaRecorder(stream as MediaStream, options) as unknown as RecorderLike,
    createAudioContext: () => {
      const C = Context()
      if (!C) return null
      const ctx = new C()
      return {
        createAnalyser: () => ctx.createAnalyser(),
        listen: (stream, analyser) => ctx.createMediaStreamSource(stream as MediaStream).connect(analyser as AnalyserNode),
        close: () => void ctx.close().catch(() => {}),
      }
    },
    decode: async (data) => {
      const C = Context()
      if (!C) throw new Error('no audio context')
      const ctx = new C()
      try {
        return await ctx.decodeAudioData(data)
      } finally {
        void ctx.close().catch(() => {})
      }
    },
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    requestFrame: (fn) => requestAnimationFrame(() => fn()),
    cancelFrame: (h) => cancelAnimationFrame(h as number),
  }
}

/** Root mean square of the samples, times 4, at most 1. */
export function levelOf(samples: Float32Array): number {
  if (samples.length === 0) return 0
  let sum = 0
  for (let i = 0; i < samples.length; i++) sum += samples[i]! * samples[i]!
  return Math.min(1, Math.sqrt(sum / samples.length) * 4)
}

/**
 * One voice recording: the microphone stream, a media recorder in 250 ms slices, an analyser for
 * the level, and a stopwatch that leaves pauses out. Ending it (stop, cancel, release) while the
 * microphone is still being asked for ends that start too: the stream is closed when it comes.
 */
export class VoiceRecorder {
  static supported(p: VoicePlatform): boolean {
    return p.hasRecorder()
  }

  static canPause(p: VoicePlatform): boolean {
    return p.canPause()
  }

  private stream: StreamLike | null = null
  private recorder: RecorderLike | null = null
  private chunks: Blob[] = []
  private context: AudioContextLike | null = null
  private analyser: AnalyserLike | null = null
  private samples: Float32Array | null = null
  private readonly watch = new Stopwatch()
  private started = false
  private ended = false
  private onLimit: (() => void) | null = null
  private limitTimer: unknown = null
  private finished: Promise<Blob> | null = null
  mime = ''

  constructor(private readonly p: VoicePlatform) {}

  /** False when the recording was ended before the microphone answered; throws when it refused. */
  async start(onLimit: () => void): Promise<boolean> {
    if (this.started || this.ended) return false
    this.onLimit = onLimit
    const stream = await this.p.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } })
    if (this.ended) {
      for (const t of stream.getTracks()) t.stop()
      return false
    }
    this.stream = stream
    const picked = pickRecorderMime((m) => this.p.isTypeSupported(m))
    let recorder: RecorderLike
    try {
      recorder = this.p.createRecorder(stream, picked ? { mimeType: picked, audioBitsPerSecond: VOICE_BITRATE } : undefined)
    } catch (e) {
      this.release()
      throw e
    }
    this.recorder = recorder
    this.mime = (recorder.mimeType || picked || 'audio/webm').toLowerCase()
    const chunks = (this.chunks = [] as Blob[])
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data)
    }
    this.finished = new Promise<Blob>((resolve) => {
      recorder.onstop = () => resolve(new Blob(chunks, { type: this.mime }))
    })
    recorder.start(SLICE_MS)
    this.watch.start(this.p.now())
    this.started = true
    this.attachAnalyser(stream)
    this.armLimit()
    return true
  }

  private attachAnalyser(stream: StreamLike): void {
    try {
      const ctx = this.p.createAudioContext()
      if (!ctx) return
      this.context = ctx
      const analyser = ctx.createAnalyser()
      analyser.fftSize = ANALYSER_SIZE
      ctx.listen(stream, analyser)
      this.analyser = analyser
      this.samples = new Float32Array(ANALYSER_SIZE)
    } catch {
      this.analyser = null
      this.samples = null
    }
  }

  /** (Re)sets the timer that ends the recording at the voice limit, counting time recorded so far. */
  armLimit(): void {
    this.clearLimit()
    if (!this.started || this.ended || !this.onLimit) return
    const fire = this.onLimit
    this.limitTimer = this.p.setTimer(fire, Math.max(0, MAX_VOICE_MS - this.elapsed()))
  }

  private clearLimit(): void {
    if (this.limitTimer !== null) this.p.clearTimer(this.limitTimer)
    this.limitTimer = null
  }

  elapsed(): number {
    return this.started ? this.watch.elapsed(this.p.now()) : 0
  }

  paused(): boolean {
    return this.started && this.watch.paused
  }

  pause(): void {
    if (!this.started || this.ended || this.watch.paused) return
    try {
      this.recorder?.pause()
    } catch {
      return
    }
    this.watch.pause(this.p.now())
    this.clearLimit()
  }

  resume(): void {
    if (!this.started || this.ended || !this.watch.paused) return
    try {
      this.recorder?.resume()
    } catch {
      return
    }
    this.watch.resume(this.p.now())
    this.armLimit()
  }

  level(): number {
    if (!this.analyser || !this.samples) return 0
    try {
      this.analyser.getFloatTimeDomainData(this.samples)
    } catch {
      return 0
    }
    return levelOf(this.samples)
  }

  /** The finished recording, or null when nothing was recorded. */
  async stop(): Promise<VoiceRecording | null> {
    const wasStarted = this.started && !this.ended
    const recorder = this.recorder
    const finished = this.finished
    this.ended = true
    if (!wasStarted || !recorder || !finished) {
      this.release()
      return null
    }
    const elapsed = this.watch.elapsed(this.p.now())
    this.clearLimit()
    try {
      recorder.stop()
    } catch {
      this.release()
      return null
    }
    const blob = await finished
    this.release()
    if (blob.size === 0) return null
    let duration = Math.round(elapsed)
    let waveform = encodeWaveform(new Uint8Array(WAVEFORM_BARS))
    try {
      const audio = await this.p.decode(await blob.arrayBuffer())
      const ms = audio.duration * 1000
      if (Number.isFinite(ms) && ms > 0) duration = Math.round(ms)
      waveform = encodeWaveform(computeWaveform(audio.getChannelData(0)))
    } catch {
      // an undecodable recording keeps the stopwatch time and a flat waveform
    }
    return { blob, mime: this.mime, duration_ms: duration, waveform }
  }

  /** Ends the recording without waiting for its data. */
  cancel(): void {
    this.ended = true
    const recorder = this.recorder
    if (recorder) {
      recorder.onstop = null
      recorder.ondataavailable = null
      try {
        recorder.stop()
      } catch {
        // already inactive
      }
    }
    this.release()
  }

  release(): void {
    this.ended = true
    this.clearLimit()
    for (const t of this.stream?.getTracks() ?? []) {
      try {
        t.stop()
      } catch {
        // a track that is already gone
      }
    }
    this.stream = null
    try {
      this.context?.close()
    } catch {
      // closing twice
    }
    this.context = null
    this.analyser = null
    this.samples = null
    this.recorder = null
  }
}
