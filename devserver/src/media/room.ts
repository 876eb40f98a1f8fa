import { randomBytes } from 'node:crypto'
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'

import {
  ClientConfiguration,
  ConnectionQuality,
  ConnectionQualityInfo,
  ConnectionQualityUpdate,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  Pong,
  Room,
  ServerInfo,
  SessionDescription,
  SignalTarget,
  TrackInfo,
  TrackType,
  TrackSubscribed,
  SubscribedCodec,
  SubscribedQuality,
  SubscribedQualityUpdate,
  VideoQuality,
  TrackPublishedResponse,
  SignalRequest,
  SignalResponse,
  SpeakerInfo,
  SpeakersChanged,
  DisconnectReason,
} from '@livekit/protocol'
import { jwtVerify } from 'jose'
import { WebSocket, WebSocketServer, type RawData } from 'ws'

import { PeerMedia, type FrameCounts, type MediaSource } from './forward.ts'
import { ACTIVE_DBOV, judge, levelOf, type Quality } from './meter.ts'

/** Tracks one participant may publish; further requests are ignored. */
export const MAX_TRACKS = 8

/** Close codes the loopback room ends a signalling socket with. */
export const RoomClose = {
  badToken: 4401,
  notAllowed: 4403,
  full: 4429,
  malformed: 1007,
  backlog: 1008,
  tooLarge: 1009,
} as const

export interface MediaRoomOptions {
  apiKey: string
  apiSecret: string
  maxParticipants?: number
  /** Largest signalling message accepted. */
  maxMessageBytes?: number
  /** Unsent bytes a socket may hold before the room gives up on it. */
  maxBacklogBytes?: number
  pingIntervalSeconds?: number
  pingTimeoutSeconds?: number
  /** How often speakers are measured and changes sent; 0 leaves it to `measureSpeakers`. */
  speakerIntervalMs?: number
  /** How often connection quality is judged and sent; 0 leaves it to `measureQuality`. */
  qualityIntervalMs?: number
  now?: () => number
}

const QUALITY: Record<Quality, ConnectionQuality> = {
  excellent: ConnectionQuality.EXCELLENT,
  good: ConnectionQuality.GOOD,
  poor: ConnectionQuality.POOR,
  lost: ConnectionQuality.LOST,
}

interface Member {
  ws: WebSocket
  info: ParticipantInfo
  room: string
  media: PeerMedia
  /** Tracks asked for and not yet arrived, by the client's id. */
  pending: Map<string, TrackInfo>
  /** Arrived tracks, by sid. */
  sources: Map<string, MediaSource>
  /** Last speaking state sent to the room. */
  speaker: { active: boolean; level: number }
  /** Last quality judged; null until there was something to judge by. */
  quality: Quality | null
}

export interface Admission {
  identity: string
  name: string
  room: string
  /** What the grant lets the holder do; a grant that says nothing allows it. */
  canPublish: boolean
  canSubscribe: boolean
  canPublishData: boolean
}

/** Checks a room token: signed with the room's secret by its key, in date, granting a join. */
export async function admit(token: string, apiKey: string, apiSecret: string): Promise<Admission | null> {
  try {
    const { payload } = await jwtVerify(token, new TextEncoder().encode(apiSecret), {
      algorithms: ['HS256'],
      issuer: apiKey,
    })
    const video = payload.video as
      | { roomJoin?: unknown; room?: unknown; canPublish?: unknown; canSubscribe?: unknown; canPublishData?: unknown }
      | undefined
    const identity = payload.sub
    if (!video || video.roomJoin !== true || typeof video.room !== 'string' || !video.room) return null
    if (typeof identity !== 'string' || !identity) return null
    const name = typeof payload.name === 'string' ? payload.name : ''
    return {
      identity,
      name,
      room: video.room,
      canPublish: video.canPublish !== false,
      canSubscribe: video.canSubscribe !== false,
      canPublishData: video.canPublishData !== false,
    }
  } catch {
    return null
  }
}

const sid = (prefix: string) => prefix + randomBytes(9).toString('base64url')

/**
 * A media room on loopback for tests and local runs: signalling in the media client's protocol.
 * Admission, the roster with join times, ping and leave; media forwarded between participants.
 */
export class LoopbackMediaRoom {
  private readonly wss: WebSocketServer
  private readonly members = new Map<string, Member[]>()
  private readonly opts: Required<MediaRoomOptions>
  private readonly timers: ReturnType<typeof setInterval>[] = []

  constructor(options: MediaRoomOptions) {
    this.opts = {
      maxParticipants: 8,
      maxMessageBytes: 64 * 1024,
      maxBacklogBytes: 4 * 1024 * 1024,
      pingIntervalSeconds: 5,
      pingTimeoutSeconds: 15,
      speakerIntervalMs: 500,
      qualityIntervalMs: 2000,
      now: Date.now,
      ...options,
    }
    this.wss = new WebSocketServer({ noServer: true, maxPayload: this.opts.maxMessageBytes })
    const every = (ms: number, run: () => void) => {
      if (ms <= 0) return
      const timer = setInterval(run, ms)
      timer.unref()
      this.timers.push(timer)
    }
    every(this.opts.speakerIntervalMs, () => this.measureSpeakers())
    every(this.opts.qualityIntervalMs, () => this.measureQuality())
  }

  /** Whether a request path belongs to the room's signalling. */
  handles(pathname: string): boolean {
    return pathname === '/rtc' || pathname === '/rtc/v1'
  }

  upgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    this.wss.handleUpgrade(req, socket, head, (ws) => void this.open(ws, req))
  }

  roster(room: string): ParticipantInfo[] {
    return (this.members.get(room) ?? []).map((m) => m.info)
  }

  close(): void {
    for (const timer of this.timers) clearInterval(timer)
    for (const list of this.members.values()) {
      for (const m of list) {
        m.media.close()
        m.ws.terminate()
      }
    }
    this.members.clear()
    this.wss.close()
  }

  private async open(ws: WebSocket, req: IncomingMessage): Promise<void> {
    ws.on('error', () => ws.terminate())
    const url = new URL(req.url ?? '/', 'http://localhost')
    const admission = await admit(url.searchParams.get('access_token') ?? '', this.opts.apiKey, this.opts.apiSecret)
    if (!admission) return ws.close(RoomClose.badToken, 'invalid token')
    let list = this.members.get(admission.room) ?? []
    // the same identity joining again (a reload) takes the place of its old connection
    const old = list.find((m) => m.info.identity === admission.identity)
    if (old) {
      this.send(old, {
        case: 'leave',
        value: new LeaveRequest({ reason: DisconnectReason.DUPLICATE_IDENTITY, action: LeaveRequest_Action.DISCONNECT }),
      })
      old.ws.close(RoomClose.notAllowed, 'joined elsewhere')
      this.leave(old)
      list = this.members.get(admission.room) ?? []
    }
    if (list.length >= this.opts.maxParticipants) return ws.close(RoomClose.full, 'room full')
    const at = this.opts.now()
    const info = new ParticipantInfo({
      sid: sid('PA_'),
      identity: admission.identity,
      name: admission.name,
      state: ParticipantInfo_State.ACTIVE,
      joinedAt: BigInt(Math.floor(at / 1000)),
      joinedAtMs: BigInt(at),
      version: 1,
      permission: new ParticipantPermission({
        canPublish: admission.canPublish,
        canSubscribe: admission.canSubscribe,
        canPublishData: admission.canPublishData,
      }),
    })
    const member: Member = {
      ws,
      info,
      room: admission.room,
      media: new PeerMedia({
        answer: (sdp, id) => this.send(member, { case: 'answer', value: new SessionDescription({ type: 'answer', sdp, id }) }),
        offer: (sdp, id, midToTrackId) =>
          this.send(member, { case: 'offer', value: new SessionDescription({ type: 'offer', sdp, id, midToTrackId }) }),
        track: (mid, cid, source) => this.arrived(member, mid, cid, source),
        failed: (reason) => console.warn(`media room: ${admission.identity}: ${reason}`),
        overloaded: () => member.ws.close(RoomClose.backlog, 'too many media requests'),
      }),
      pending: new Map(),
      sources: new Map(),
      speaker: { active: false, level: 0 },
      quality: null,
    }
    const others = list.map((m) => m.info)
    list.push(member)
    this.members.set(admission.room, list)
    this.send(member, {
      case: 'join',
      value: new JoinResponse({
        room: new Room({ sid: sid('RM_'), name: admission.room, maxParticipants: this.opts.maxParticipants }),
        participant: info,
        otherParticipants: others,
        serverVersion: '1.0.0',
        serverInfo: new ServerInfo({ version: '1.0.0', protocol: 16 }),
        clientConfiguration: new ClientConfiguration(),
        pingInterval: this.opts.pingIntervalSeconds,
        pingTimeout: this.opts.pingTimeoutSeconds,
      }),
    })
    this.broadcast(member, [info])
    for (const other of list) {
      if (other === member) continue
      for (const [trackSid, source] of other.sources) {
        this.feed(member, other, trackSid, source)
      }
    }
    ws.on('message', (data, isBinary) => this.message(member, data, isBinary))
    ws.on('close', () => this.leave(member))
  }

  private message(member: Member, data: RawData, isBinary: boolean): void {
    let req: SignalRequest
    try {
      if (!isBinary) throw new Error('text frame')
      req = SignalRequest.fromBinary(new Uint8Array(data as Buffer))
    } catch {
      member.ws.close(RoomClose.malformed, 'malformed signal')
      return
    }
    const msg = req.message
    switch (msg.case) {
      case 'ping':
        this.send(member, { case: 'pong', value: BigInt(this.opts.now()) })
        break
      case 'pingReq':
        this.send(member, {
          case: 'pongResp',
          value: new Pong({ lastPingTimestamp: msg.value.timestamp, timestamp: BigInt(this.opts.now()) }),
        })
        break
      case 'addTrack': {
        const add = msg.value
        if (!add.cid || !member.info.permission?.canPublish || member.info.tracks.length >= MAX_TRACKS) break
        const track = new TrackInfo({
          sid: sid('TR_'),
          type: add.type,
          name: add.name,
          muted: add.muted,
          width: add.width,
          height: add.height,
          source: add.source,
          disableDtx: add.disableDtx,
          stereo: add.stereo,
          // the client's own claim; the room never looks inside the frames' payload
          encryption: add.encryption,
          stream: add.stream,
          // the only codecs the room's connections take
          mimeType: add.type === TrackType.AUDIO ? 'audio/opus' : 'video/VP8',
        })
        member.info.tracks.push(track)
        member.pending.set(add.cid, track)
        member.info.isPublisher = true
        member.info.version += 1
        this.send(member, { case: 'trackPublished', value: new TrackPublishedResponse({ cid: add.cid, track }) })
        this.broadcast(member, [member.info])
        break
      }
      case 'offer':
        member.media.publisherOffer(msg.value.sdp, msg.value.id)
        break
      case 'answer':
        member.media.subscriberAnswer(msg.value.sdp, msg.value.id)
        break
      case 'trickle':
        member.media.candidate(msg.value.candidateInit, msg.value.target === SignalTarget.SUBSCRIBER)
        break
      case 'mute': {
        const track = member.info.tracks.find((t) => t.sid === msg.value.sid)
        if (!track || track.muted === msg.value.muted) break
        track.muted = msg.value.muted
        member.info.version += 1
        this.broadcast(member, [member.info])
        break
      }
      case 'leave':
        this.send(member, {
          case: 'leave',
          value: new LeaveRequest({ reason: DisconnectReason.CLIENT_INITIATED, action: LeaveRequest_Action.DISCONNECT }),
        })
        member.ws.close(1000, 'left')
        this.leave(member)
        break
      default:
        // not spoken by this room; ignored like any unknown request
        break
    }
  }

  private leave(member: Member): void {
    const list = this.members.get(member.room)
    const i = list?.indexOf(member) ?? -1
    if (!list || i < 0) return
    list.splice(i, 1)
    if (list.length === 0) this.members.delete(member.room)
    member.media.close()
    for (const [trackSid, source] of member.sources) {
      source.close()
      for (const other of list) other.media.unsubscribe(trackSid)
    }
    member.sources.clear()
    const gone = member.info.clone()
    gone.state = ParticipantInfo_State.DISCONNECTED
    gone.version += 1
    this.broadcast(member, [gone])
  }

  /**
   * Sends each room the participants whose speaking changed since the last round, from the
   * loudest voice level their audio packets carried; publishers that do not write the level
   * never show as speaking.
   */
  measureSpeakers(): void {
    for (const list of this.members.values()) {
      const changed: SpeakerInfo[] = []
      for (const m of list) {
        let loudest: number | null = null
        for (const source of m.sources.values()) {
          if (source.kind !== 'audio') continue
          const dbov = source.meter.takeLevel()
          if (dbov !== null && (loudest === null || dbov < loudest)) loudest = dbov
        }
        const active = loudest !== null && loudest <= ACTIVE_DBOV
        const level = active ? Math.round(levelOf(loudest!) * 100) / 100 : 0
        if (active === m.speaker.active && Math.abs(level - m.speaker.level) < 0.05) continue
        m.speaker = { active, level }
        changed.push(new SpeakerInfo({ sid: m.info.sid, level, active }))
      }
      if (changed.length === 0) continue
      for (const m of list) this.send(m, { case: 'speakersChanged', value: new SpeakersChanged({ speakers: changed }) })
    }
  }

  /**
   * Judges each publisher's connection from the loss and jitter of what reached the room since
   * the last round and sends every room the qualities there are.
   */
  measureQuality(): void {
    for (const list of this.members.values()) {
      const updates: ConnectionQualityInfo[] = []
      for (const m of list) {
        const live: ReturnType<MediaSource['meter']['take']>[] = []
        let sentBefore = false
        for (const [trackSid, source] of m.sources) {
          const window = source.meter.take()
          // a muted track is allowed to fall silent
          if (m.info.tracks.find((t) => t.sid === trackSid)?.muted) continue
          live.push(window)
          if (source.meter.total > window.received) sentBefore = true
        }
        const quality = judge(live, sentBefore) ?? m.quality
        m.quality = quality
        if (quality) updates.push(new ConnectionQualityInfo({ participantSid: m.info.sid, quality: QUALITY[quality] }))
      }
      if (updates.length === 0) continue
      for (const m of list) {
        this.send(m, { case: 'connectionQuality', value: new ConnectionQualityUpdate({ updates }) })
      }
    }
  }

  /** What the room saw of each participant's frames: by room, then by identity. */
  frameCounts(): Record<string, Record<string, FrameCounts>> {
    const out: Record<string, Record<string, FrameCounts>> = {}
    for (const [room, list] of this.members) {
      const byIdentity: Record<string, FrameCounts> = {}
      for (const m of list) {
        const sum: FrameCounts = { sealed: 0, refused: 0, keys: [] }
        for (const s of m.sources.values()) {
          sum.sealed += s.counts.sealed
          sum.refused += s.counts.refused
          sum.keys = [...new Set([...sum.keys, ...s.counts.keys])].sort((a, b) => a - b)
        }
        byIdentity[m.info.identity] = sum
      }
      out[room] = byIdentity
    }
    return out
  }

  /** A published track's media began to arrive: everybody else in the room gets it. */
  private arrived(member: Member, mid: string, cid: string, source: MediaSource): void {
    const track = member.pending.get(cid)
    if (!track || !this.members.get(member.room)?.includes(member)) return
    member.pending.delete(cid)
    track.mid = mid
    member.sources.set(track.sid, source)
    for (const other of this.members.get(member.room) ?? []) {
      if (other === member) continue
      this.feed(other, member, track.sid, source)
    }
    if (source.kind === 'video') {
      // only the lowest layer is passed on: the publisher need not encode the others
      const qualities = [VideoQuality.LOW, VideoQuality.MEDIUM, VideoQuality.HIGH].map(
        (quality) => new SubscribedQuality({ quality, enabled: quality === VideoQuality.LOW }),
      )
      this.send(member, {
        case: 'subscribedQualityUpdate',
        value: new SubscribedQualityUpdate({
          trackSid: track.sid,
          subscribedQualities: qualities,
          subscribedCodecs: [new SubscribedCodec({ codec: 'vp8', qualities })],
        }),
      })
    }
  }

  /** Sends `from`'s track to `to`, when `to` may subscribe, and tells `from` it has a subscriber. */
  private feed(to: Member, from: Member, trackSid: string, source: MediaSource): void {
    if (!to.info.permission?.canSubscribe) return
    to.media.subscribe(trackSid, `${from.info.sid}|${trackSid}`, source)
    this.send(from, { case: 'trackSubscribed', value: new TrackSubscribed({ trackSid }) })
  }

  private broadcast(from: Member, participants: ParticipantInfo[]): void {
    for (const m of this.members.get(from.room) ?? []) {
      if (m !== from) this.send(m, { case: 'update', value: new ParticipantUpdate({ participants }) })
    }
  }

  private send(member: Member, message: SignalResponse['message']): void {
    if (member.ws.readyState !== WebSocket.OPEN) return
    if (member.ws.bufferedAmount > this.opts.maxBacklogBytes) {
      member.ws.close(RoomClose.backlog, 'too far behind')
      return
    }
    member.ws.send(new SignalResponse({ message }).toBinary())
  }
}
