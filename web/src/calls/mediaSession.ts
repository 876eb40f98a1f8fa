import {
  BaseKeyProvider,
  ConnectionQuality,
  createKeyMaterialFromString,
  DisconnectReason,
  KeyProviderEvent,
  LogLevel,
  Room,
  RoomEvent,
  setLogLevel,
  Track,
  type LocalTrack,
  type Participant,
  type RemoteParticipant,
  type RemoteTrack,
  type RemoteTrackPublication,
  type TrackPublication,
} from 'livekit-client'

import { createE2eeWorker } from './e2eeWorker'
import { CALL_KEY_SLOTS, type RosterEntry } from './groupCallKeys'
import { e2eeSupported } from './media'
import { classifyStats, type NetPath, type StatsLike } from './netPath'

export { e2eeSupported } from './media'
export type { NetPath } from './netPath'

/** Throwaway key slot for a session that starts without a call key. */
export const THROWAWAY_SLOT = 15

/**
 * How long the slots of older keys keep decrypting after this device switched to a newer key:
 * long enough for the members who stay to switch too, after which someone who was left out of
 * the newer key (a removed member) no longer decodes here.
 */
export const KEY_RETIRE_MS = 2000

export interface MediaReports {
  connected(): void
  /** Participants, tracks, speaking, quality or encryption changed. */
  changed(): void
  disconnected(reason: string): void
  encryptionError(message: string, identity: string | null): void
  reconnecting(flag: boolean): void
}

export type MediaQuality = 'excellent' | 'good' | 'poor' | 'lost' | 'unknown'
export type DeviceKind = 'audioinput' | 'videoinput' | 'audiooutput'

export interface MediaTile {
  identity: string
  /** The identity up to its first ":"; empty when it has none. */
  userId: string
  local: boolean
  participant: Participant
  micOn: boolean
  camOn: boolean
  screenOn: boolean
  speaking: boolean
  audioLevel: number
  /** False when any of the participant's media is not end-to-end encrypted: none of it plays. */
  encrypted: boolean
  quality: MediaQuality
  joinedAt: number
}

/** Mathematical modulo into the key ring: 17 → 1, -1 → 15. */
export const slotOf = (index: number): number =>
  ((Math.trunc(index) % CALL_KEY_SLOTS) + CALL_KEY_SLOTS) % CALL_KEY_SLOTS

interface KeyInfo {
  key: CryptoKey
  participantIdentity?: string
  keyIndex?: number
}

/**
 * One shared key per slot for everybody, no ratcheting, never giving up on a participant.
 * Setting "now" moves the sending slot; otherwise the key only joins the ring for receiving.
 */
export class CallKeyProvider extends BaseKeyProvider {
  private queue: Promise<void> = Promise.resolve()

  constructor() {
    super({ sharedKey: true, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: CALL_KEY_SLOTS })
  }

  setKeyAt(key: string, index: number, now: boolean): Promise<void> {
    const slot = slotOf(index)
    const step = this.queue.then(async () => {
      const material = await createKeyMaterialFromString(key)
      if (now) {
        this.onSetEncryptionKey(material, undefined, slot)
        return
      }
      // The base setter always marks an indexed key as the sending one, so store and announce
      // it here with the flag down.
      const info: KeyInfo = { key: material, participantIdentity: undefined, keyIndex: slot }
      ;(this as unknown as { keyInfoMap: Map<string, KeyInfo> }).keyInfoMap.set(`shared-${slot}`, info)
      this.emit(KeyProviderEvent.SetKey, info, false)
    })
    this.queue = step.catch(() => undefined)
    return step
  }
}

const QUALITY: Record<string, MediaQuality> = {
  [ConnectionQuality.Excellent]: 'excellent',
  [ConnectionQuality.Good]: 'good',
  [ConnectionQuality.Poor]: 'poor',
  [ConnectionQuality.Lost]: 'lost',
}

function randomKeyText(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32))
  let text = ''
  for (const b of bytes) text += String.fromCharCode(b)
  return btoa(text)
}

function joinTime(p: Participant): number {
  const at = (p as { joinedAt?: Date }).joinedAt
  const ms = at instanceof Date ? at.getTime() : NaN
  return Number.isFinite(ms) ? ms : Infinity
}

function userOf(identity: string): string {
  const cut = identity.indexOf(':')
  return cut > 0 ? identity.slice(0, cut) : ''
}

function reasonText(reason: unknown): string {
  if (reason === undefined || reason === null) return 'unknown'
  if (typeof reason === 'number') return (DisconnectReason as Record<number, string>)[reason] ?? String(reason)
  return String(reason)
}

const publications = (p: Participant): TrackPublication[] => [...p.trackPublications.values()]

export class MediaSession {
  private readonly keys = new CallKeyProvider()
  private readonly worker: Worker
  private readonly room: Room
  private readonly audio = new Map<string, HTMLMediaElement[]>()
  private readonly timers = new Set<ReturnType<typeof setTimeout>>()
  /** Remote participants caught publishing media that is not end-to-end encrypted. */
  private readonly plaintext = new Set<string>()
  /** Slots holding a call key, with the order it was installed in. */
  private readonly live = new Map<number, number>()
  private installs = 0
  private sendingSlot = -1
  private closed = false

  constructor(private readonly reports: MediaReports) {
    setLogLevel(LogLevel.warn)
    this.worker = guardWorker(createE2eeWorker())
    this.room = new Room({
      adaptiveStream: true,
      dynacast: true,
      // a publisher and a subscriber connection: the signalling every media server speaks
      singlePeerConnection: false,
      e2ee: { keyProvider: this.keys, worker: this.worker },
    })
    const changed = () => this.report('changed')
    this.room
      .on(RoomEvent.TrackSubscribed, (track, pub, participant) => this.subscribed(track, pub, participant))
      .on(RoomEvent.TrackUnsubscribed, (track) => {
        this.dropAudio(track)
        changed()
      })
      .on(RoomEvent.TrackPublished, (pub, participant) => {
        if (!pub.isEncrypted) this.refuse(pub, participant)
        changed()
      })
      .on(RoomEvent.ParticipantConnected, changed)
      .on(RoomEvent.ParticipantDisconnected, (participant) => {
        this.plaintext.delete(participant.identity)
        changed()
      })
      .on(RoomEvent.TrackMuted, changed)
      .on(RoomEvent.TrackUnmuted, changed)
      .on(RoomEvent.LocalTrackPublished, changed)
      .on(RoomEvent.LocalTrackUnpublished, changed)
      .on(RoomEvent.ActiveSpeakersChanged, changed)
      .on(RoomEvent.ParticipantEncryptionStatusChanged, changed)
      .on(RoomEvent.TrackUnpublished, changed)
      .on(RoomEvent.ConnectionQualityChanged, changed)
      .on(RoomEvent.Reconnecting, () => this.report('reconnecting', true))
      .on(RoomEvent.Reconnected, () => this.report('reconnecting', false))
      .on(RoomEvent.Disconnected, (reason?: unknown) => {
        this.report('disconnected', reasonText(reason))
      })
      .on(RoomEvent.EncryptionError, (error?: Error, participant?: Participant) => {
        const fromError = (error as { participantIdentity?: unknown } | undefined)?.participantIdentity
        const identity = participant?.identity ?? (typeof fromError === 'string' ? fromError : null)
        this.report('encryptionError', error?.message || 'encryption error', identity)
      })
  }

  async connect(url: string, token: string, key: string | null, video: boolean, index = 0): Promise<void> {
    if (!e2eeSupported()) throw new Error('e2ee_unsupported')
    const slot = key === null ? THROWAWAY_SLOT : slotOf(index)
    this.live.set(slot, ++this.installs)
    this.sendingSlot = slot
    await this.keys.setKeyAt(key ?? randomKeyText(), slot, true)
    await this.room.setE2EEEnabled(true)
    await this.room.connect(url, token, { autoSubscribe: true })
    if (this.closed) return
    this.report('connected')
    const local = this.room.localParticipant
    try {
      await local.setMicrophoneEnabled(true)
    } catch {
      console.warn('microphone unavailable')
    }
    if (video && !this.closed) {
      try {
        await local.setCameraEnabled(true)
      } catch {
        console.warn('camera unavailable')
      }
    }
    this.report('changed')
  }

  /**
   * Receiving with the key works at once; sending switches to it after `delayMs`. Once it sends,
   * every older key is retired after KEY_RETIRE_MS: its slot gets a key nobody has, so media still
   * sent with it fails to decrypt instead of playing.
   */
  installKey(key: string, index: number, delayMs: number): void {
    if (this.closed) return
    const failed = () => console.warn('call key could not be installed')
    const slot = slotOf(index)
    const order = ++this.installs
    this.live.set(slot, order)
    const use = () => {
      this.sendingSlot = slot
      this.keys.setKeyAt(key, slot, true).catch(failed)
      this.later(KEY_RETIRE_MS, () => this.retireBefore(order))
    }
    if (delayMs <= 0) {
      use()
      return
    }
    this.keys.setKeyAt(key, slot, false).catch(failed)
    this.later(delayMs, use)
  }

  private later(ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer)
      if (!this.closed) run()
    }, ms)
    this.timers.add(timer)
  }

  /** Overwrites the slots of keys installed before `order`, never the one this device sends with. */
  private retireBefore(order: number): void {
    for (const [slot, at] of [...this.live]) {
      if (at >= order || slot === this.sendingSlot) continue
      this.live.delete(slot)
      this.keys.setKeyAt(randomKeyText(), slot, false).catch(() => console.warn('call key could not be retired'))
    }
  }

  get micOn(): boolean {
    return this.room.localParticipant.isMicrophoneEnabled
  }
  get camOn(): boolean {
    return this.room.localParticipant.isCameraEnabled
  }
  get screenOn(): boolean {
    return this.room.localParticipant.isScreenShareEnabled
  }

  async setMic(flag: boolean): Promise<void> {
    await this.room.localParticipant.setMicrophoneEnabled(flag)
    this.report('changed')
  }
  async setCam(flag: boolean): Promise<void> {
    await this.room.localParticipant.setCameraEnabled(flag)
    this.report('changed')
  }
  async setScreen(flag: boolean): Promise<void> {
    await this.room.localParticipant.setScreenShareEnabled(flag, { audio: true, selfBrowserSurface: 'exclude' })
    this.report('changed')
  }

  async nextCamera(): Promise<boolean> {
    const cams = await this.devices('videoinput')
    if (cams.length < 2) return false
    const at = cams.findIndex((d) => d.deviceId === this.activeDevice('videoinput'))
    const next = cams[(at + 1) % cams.length]
    if (!next) return false
    await this.switchDevice('videoinput', next.deviceId)
    return true
  }

  /** Local devices of a kind, without asking for permission. */
  devices(kind: DeviceKind): Promise<MediaDeviceInfo[]> {
    return Room.getLocalDevices(kind, false)
  }
  activeDevice(kind: DeviceKind): string | undefined {
    return this.room.getActiveDevice(kind)
  }
  async switchDevice(kind: DeviceKind, deviceId: string): Promise<void> {
    await this.room.switchActiveDevice(kind, deviceId)
    this.report('changed')
  }

  get canPlayAudio(): boolean {
    return this.room.canPlaybackAudio
  }
  startAudio(): Promise<void> {
    return this.room.startAudio()
  }

  /** How media travels: the first sender or receiver whose statistics show a selected pair. */
  async netPath(): Promise<NetPath | null> {
    const ends: { getStats(): Promise<StatsLike> }[] = []
    for (const pub of publications(this.room.localParticipant)) {
      const sender = (pub.track as LocalTrack | undefined)?.sender
      if (sender) ends.push(sender)
    }
    for (const p of this.room.remoteParticipants.values()) {
      for (const pub of publications(p)) {
        const receiver = (pub.track as RemoteTrack | undefined)?.receiver
        if (receiver) ends.push(receiver)
      }
    }
    for (const end of ends) {
      try {
        const label = classifyStats(await end.getStats())
        if (label) return label
      } catch {
        // unreadable statistics: try the next one
      }
    }
    return null
  }

  remoteCount(): number {
    return this.room.remoteParticipants.size
  }
  all(): Participant[] {
    return [this.room.localParticipant, ...this.room.remoteParticipants.values()]
  }
  roster(): RosterEntry[] {
    return this.all().map((p) => ({ identity: p.identity, joinedAt: joinTime(p) }))
  }
  tiles(): MediaTile[] {
    const local = this.room.localParticipant
    return this.all().map((p) => ({
      identity: p.identity,
      userId: userOf(p.identity),
      local: p === local,
      participant: p,
      micOn: p.isMicrophoneEnabled,
      camOn: p.isCameraEnabled,
      screenOn: p.isScreenShareEnabled,
      speaking: p.isSpeaking,
      audioLevel: p.audioLevel,
      encrypted:
        p === local
          ? this.room.isE2EEEnabled
          : !this.plaintext.has(p.identity) && publications(p).every((pub) => pub.isEncrypted),
      quality: QUALITY[p.connectionQuality] ?? 'unknown',
      joinedAt: joinTime(p),
    }))
  }

  async close(): Promise<void> {
    if (this.closed) return
    this.closed = true
    for (const t of this.timers) clearTimeout(t)
    this.timers.clear()
    for (const els of this.audio.values()) for (const el of els) el.remove()
    this.audio.clear()
    const tracks = publications(this.room.localParticipant)
      .map((pub) => pub.track)
      .filter((t): t is LocalTrack => !!t)
    try {
      await this.room.disconnect(true)
    } catch {
      // the tracks and the worker are stopped below all the same
    }
    for (const t of tracks) {
      try {
        t.stop()
      } catch {
        // already stopped
      }
    }
    this.worker.terminate()
  }

  private report<K extends keyof MediaReports>(name: K, ...args: Parameters<MediaReports[K]>): void {
    if (this.closed) return
    ;(this.reports[name] as (...a: Parameters<MediaReports[K]>) => void)(...args)
  }

  private subscribed(track: RemoteTrack, pub: RemoteTrackPublication, participant: RemoteParticipant): void {
    if (!pub.isEncrypted) {
      this.refuse(pub, participant)
    } else if (track.kind === Track.Kind.Audio && !this.audio.has(track.sid ?? '')) {
      const el = track.attach()
      el.hidden = true
      document.body.appendChild(el)
      this.audio.set(track.sid ?? '', [el])
    }
    this.report('changed')
  }

  /** Media that is not end-to-end encrypted never reaches an element. */
  private refuse(pub: RemoteTrackPublication, participant: RemoteParticipant): void {
    if (pub.track) this.dropAudio(pub.track)
    try {
      pub.setSubscribed(false)
    } catch {
      // nothing subscribed yet
    }
    if (!this.plaintext.has(participant.identity)) {
      this.plaintext.add(participant.identity)
      this.report('encryptionError', 'not encrypted', participant.identity)
    }
  }

  private dropAudio(track: RemoteTrack): void {
    const els = this.audio.get(track.sid ?? '')
    this.audio.delete(track.sid ?? '')
    for (const el of track.detach()) el.remove()
    for (const el of els ?? []) el.remove()
  }
}

/**
 * The frame-encryption worker never learns a server-injected frame trailer: such frames would
 * play unencrypted under a participant's name.
 */
function guardWorker(worker: Worker): Worker {
  const post = worker.postMessage.bind(worker) as (message: unknown, transfer?: Transferable[]) => void
  worker.postMessage = ((message: unknown, transfer?: Transferable[]) => {
    if ((message as { kind?: unknown } | null)?.kind === 'setSifTrailer') return
    if (transfer) post(message, transfer)
    else post(message)
  }) as Worker['postMessage']
  return worker
}
