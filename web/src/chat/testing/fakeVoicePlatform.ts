import type { AnalyserLike, AudioContextLike, DecodedAudio, RecorderLike, StreamLike, VoicePlatform } from '../voiceRecorder'

export interface FakeVoiceOptions {
  recorder?: boolean
  canPause?: boolean
  supported?: readonly string[]
  /** The type the recorder reports; by default the one it was asked for. */
  recorderMime?: string
  /** The microphone answers only when `grant` or `deny` is called. */
  holdMic?: boolean
  denied?: boolean
  audioContext?: boolean
  level?: number
  /** Bytes of each 250 ms slice; 0 makes empty slices. */
  sliceBytes?: number
  decode?: (data: ArrayBuffer) => Promise<DecodedAudio>
}

export class FakeTrack {
  stopped = false
  stop(): void {
    this.stopped = true
  }
}

export class FakeRecorder implements RecorderLike {
  ondataavailable: ((e: { data: Blob }) => void) | null = null
  onstop: (() => void) | null = null
  state: 'inactive' | 'recording' | 'paused' = 'inactive'
  started = 0
  timeslice = 0
  private slicer: ReturnType<typeof setInterval> | null = null

  constructor(
    readonly mimeType: string,
    readonly options: { mimeType: string; audioBitsPerSecond: number } | undefined,
    private readonly sliceBytes: number,
  ) {}

  start(timeslice: number): void {
    this.state = 'recording'
    this.started++
    this.timeslice = timeslice
    this.slicer = setInterval(() => {
      if (this.state === 'recording') this.ondataavailable?.({ data: new Blob([new Uint8Array(this.sliceBytes)]) })
    }, timeslice)
  }

  stop(): void {
    if (this.state === 'inactive') throw new Error('inactive')
    this.state = 'inactive'
    if (this.slicer) clearInterval(this.slicer)
    this.ondataavailable?.({ data: new Blob([new Uint8Array(this.sliceBytes)]) })
    const done = this.onstop
    void Promise.resolve().then(() => done?.())
  }

  pause(): void {
    this.state = 'paused'
  }

  resume(): void {
    this.state = 'recording'
  }
}

/** A microphone, recorder and audio context on the test's fake timers. */
export class FakeVoicePlatform implements VoicePlatform {
  tracks: FakeTrack[] = []
  recorders: FakeRecorder[] = []
  constraints: MediaStreamConstraints[] = []
  contextsClosed = 0
  level: number
  private pending: { resolve(s: StreamLike): void; reject(e: unknown): void }[] = []

  constructor(readonly o: FakeVoiceOptions = {}) {
    this.level = o.level ?? 0.5
  }

  hasRecorder = () => this.o.recorder !== false
  canPause = () => this.o.canPause !== false
  isTypeSupported = (mime: string) => (this.o.supported ?? ['audio/webm;codecs=opus']).includes(mime)

  getUserMedia(c: MediaStreamConstraints): Promise<StreamLike> {
    this.constraints.push(c)
    if (this.o.holdMic) return new Promise((resolve, reject) => this.pending.push({ resolve, reject }))
    return this.o.denied ? Promise.reject(new DOMException('denied', 'NotAllowedError')) : Promise.resolve(this.stream())
  }

  /** Answers the oldest waiting microphone request. */
  async grant(): Promise<void> {
    this.pending.shift()?.resolve(this.stream())
    await flush()
  }

  async deny(): Promise<void> {
    this.pending.shift()?.reject(new DOMException('denied', 'NotAllowedError'))
    await flush()
  }

  private stream(): StreamLike {
    const own = [new FakeTrack(), new FakeTrack()]
    this.tracks.push(...own)
    return { getTracks: () => own }
  }

  createRecorder(_s: StreamLike, options?: { mimeType: string; audioBitsPerSecond: number }): RecorderLike {
    const r = new FakeRecorder(this.o.recorderMime ?? options?.mimeType ?? '', options, this.o.sliceBytes ?? 100)
    this.recorders.push(r)
    return r
  }

  createAudioContext(): AudioContextLike | null {
    if (this.o.audioContext === false) return null
    const level = () => this.level
    return {
      createAnalyser: (): AnalyserLike => ({
        fftSize: 2048,
        getFloatTimeDomainData(out: Float32Array) {
          // a square wave whose root mean square is level / 4
          for (let i = 0; i < out.length; i++) out[i] = (i % 2 ? -1 : 1) * (level() / 4)
        },
      }),
      listen: () => {},
      close: () => void this.contextsClosed++,
    }
  }

  decode(data: ArrayBuffer): Promise<DecodedAudio> {
    if (this.o.decode) return this.o.decode(data)
    return Promise.reject(new Error('undecodable'))
  }

  now = () => Date.now()
  setTimer = (fn: () => void, ms: number) => setTimeout(fn, ms)
  clearTimer = (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>)
  requestFrame = (fn: () => void) => setTimeout(fn, 16)
  cancelFrame = (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>)

  get liveTracks(): number {
    return this.tracks.filter((t) => !t.stopped).length
  }
}

/** Lets settled promises run their continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}
