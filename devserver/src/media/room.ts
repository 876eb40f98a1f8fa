import { randomBytes } from 'node:crypto'
import type { IncomingMessage } from 'node:http'
import type { Duplex } from 'node:stream'

import {
  ClientConfiguration,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantUpdate,
  Pong,
  Room,
  ServerInfo,
  TrackInfo,
  TrackPublishedResponse,
  SignalRequest,
  SignalResponse,
  DisconnectReason,
} from '@livekit/protocol'
import { jwtVerify } from 'jose'
import { WebSocket, WebSocketServer, type RawData } from 'ws'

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
  now?: () => number
}

interface Member {
  ws: WebSocket
  info: ParticipantInfo
  room: string
}

export interface Admission {
  identity: string
  name: string
  room: string
}

/** Checks a room token: signed with the room's secret by its key, in date, granting a join. */
export async function admit(token: string, apiKey: string, apiSecret: string): Promise<Admission | null> {
  try {
    const { payload } = await jwtVerify(token, new TextEncoder().encode(apiSecret), {
      algorithms: ['HS256'],
      issuer: apiKey,
    })
    const video = payload.video as { roomJoin?: unknown; room?: unknown } | undefined
    const identity = payload.sub
    if (!video || video.roomJoin !== true || typeof video.room !== 'string' || !video.room) return null
    if (typeof identity !== 'string' || !identity) return null
    const name = typeof payload.name === 'string' ? payload.name : ''
    return { identity, name, room: video.room }
  } catch {
    return null
  }
}

const sid = (prefix: string) => prefix + randomBytes(9).toString('base64url')

/**
 * A media room on loopback for tests and local runs: signalling in the media client's protocol.
 * Admission, the roster with join times, ping and leave.
 */
export class LoopbackMediaRoom {
  private readonly wss: WebSocketServer
  private readonly members = new Map<string, Member[]>()
  private readonly opts: Required<MediaRoomOptions>

  constructor(options: MediaRoomOptions) {
    this.opts = {
      maxParticipants: 8,
      maxMessageBytes: 64 * 1024,
      maxBacklogBytes: 4 * 1024 * 1024,
      pingIntervalSeconds: 5,
      pingTimeoutSeconds: 15,
      now: Date.now,
      ...options,
    }
    this.wss = new WebSocketServer({ noServer: true, maxPayload: this.opts.maxMessageBytes })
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
    for (const list of this.members.values()) for (const m of list) m.ws.terminate()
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
    })
    const member: Member = { ws, info, room: admission.room }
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
        if (!add.cid || member.info.tracks.length >= MAX_TRACKS) break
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
        })
        member.info.tracks.push(track)
        member.info.isPublisher = true
        member.info.version += 1
        this.send(member, { case: 'trackPublished', value: new TrackPublishedResponse({ cid: add.cid, track }) })
        this.broadcast(member, [member.info])
        break
      }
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
    const gone = member.info.clone()
    gone.state = ParticipantInfo_State.DISCONNECTED
    gone.version += 1
    this.broadcast(member, [gone])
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
