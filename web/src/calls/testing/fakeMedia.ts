import type { CallMedia, CallMediaModule } from '../callsEnv'
import type { RosterEntry } from '../groupCallKeys'
import type { DeviceKind, MediaQuality, MediaReports, MediaTile, NetPath } from '../mediaSession'

export interface FakeParticipant {
  identity: string
  joinedAt?: number
  micOn?: boolean
  camOn?: boolean
  screenOn?: boolean
  speaking?: boolean
  audioLevel?: number
  encrypted?: boolean
  quality?: MediaQuality
}

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** A media session scripted by the test: connects, remotes and reports are set by hand. */
export class FakeMediaSession implements CallMedia {
  readonly connects: { url: string; token: string; key: string | null; video: boolean; index: number }[] = []
  readonly installs: { key: string; index: number; delayMs: number }[] = []
  readonly switched: [string, ...unknown[]][] = []
  remotes: FakeParticipant[] = []
  me: FakeParticipant
  closed = false
  canPlayAudio = true
  path: NetPath | null = 'directUdp'
  deviceList: Partial<Record<DeviceKind, MediaDeviceInfo[]>> = {}
  active: Partial<Record<DeviceKind, string>> = {}
  /** Rejects connect with this error when set. */
  failConnect: unknown = null
  /** When set, connect waits until the test calls `finishConnect`. */
  holdConnect = false
  private pending: ReturnType<typeof deferred<void>> | null = null

  constructor(
    readonly reports: MediaReports,
    identity = 'me:d1',
  ) {
    this.me = { identity, joinedAt: 1, micOn: true, encrypted: true, quality: 'excellent' }
  }

  async connect(url: string, token: string, key: string | null, video: boolean, index = 0): Promise<void> {
    this.connects.push({ url, token, key, video, index })
    this.me.camOn = video
    if (this.failConnect) throw this.failConnect
    if (this.holdConnect) {
      this.pending = deferred<void>()
      await this.pending.promise
    }
  }

  finishConnect(): void {
    this.pending?.resolve()
  }

  installKey(key: string, index: number, delayMs: number): void {
    this.installs.push({ key, index, delayMs })
  }

  get micOn() {
    return this.me.micOn === true
  }
  get camOn() {
    return this.me.camOn === true
  }
  get screenOn() {
    return this.me.screenOn === true
  }
  async setMic(flag: boolean) {
    this.switched.push(['mic', flag])
    this.me.micOn = flag
  }
  async setCam(flag: boolean) {
    this.switched.push(['cam', flag])
    this.me.camOn = flag
  }
  async setScreen(flag: boolean) {
    this.switched.push(['screen', flag])
    this.me.screenOn = flag
  }
  async nextCamera() {
    this.switched.push(['nextCamera'])
    return true
  }
  async devices(kind: DeviceKind) {
    return this.deviceList[kind] ?? []
  }
  activeDevice(kind: DeviceKind) {
    return this.active[kind]
  }
  async switchDevice(kind: DeviceKind, deviceId: string) {
    this.switched.push(['device', kind, deviceId])
    this.active[kind] = deviceId
  }
  async startAudio() {
    this.canPlayAudio = true
  }
  async netPath() {
    return this.path
  }
  remoteCount() {
    return this.remotes.length
  }
  roster(): RosterEntry[] {
    return [this.me, ...this.remotes].map((p) => ({ identity: p.identity, joinedAt: p.joinedAt ?? Infinity }))
  }
  tiles(): MediaTile[] {
    return [this.me, ...this.remotes].map((p) => fakeTile(p, p === this.me))
  }
  async close() {
    this.closed = true
  }

  /** Sets the remote participants and reports the change. */
  setRemotes(list: FakeParticipant[]): void {
    this.remotes = list
    this.reports.changed()
  }
}

export function fakeTile(p: FakeParticipant, local = false): MediaTile {
  const cut = p.identity.indexOf(':')
  return {
    identity: p.identity,
    userId: cut > 0 ? p.identity.slice(0, cut) : '',
    local,
    participant: {} as MediaTile['participant'],
    micOn: p.micOn ?? true,
    camOn: p.camOn ?? false,
    screenOn: p.screenOn ?? false,
    speaking: p.speaking ?? false,
    audioLevel: p.audioLevel ?? 0,
    encrypted: p.encrypted ?? true,
    quality: p.quality ?? 'good',
    joinedAt: p.joinedAt ?? Infinity,
  }
}

/** The media part as the store loads it; every session made is kept in `sessions`. */
export function fakeMediaModule(identity = 'me:d1') {
  const sessions: FakeMediaSession[] = []
  const mod: CallMediaModule & { supported: boolean; prepare?: (s: FakeMediaSession) => void } = {
    supported: true,
    e2eeSupported: () => mod.supported,
    createSession: (reports) => {
      const s = new FakeMediaSession(reports, identity)
      mod.prepare?.(s)
      sessions.push(s)
      return s
    },
  }
  return { mod, sessions }
}
