import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

import {
  AddTrackRequest,
  DisconnectReason,
  Encryption_Type,
  MuteTrackRequest,
  type ParticipantInfo,
  ParticipantInfo_State,
  type ConnectionQualityUpdate,
  ConnectionQuality,
  SignalRequest,
  type SpeakersChanged,
  SignalResponse,
  type TrackPublishedResponse,
  TrackType,
} from '@livekit/protocol'
import { AccessToken } from 'livekit-server-sdk'
import { SignJWT } from 'jose'
import { RtpHeader, RtpPacket } from 'werift'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { WebSocket } from 'ws'

import { MediaSource } from './forward.ts'
import { admit, LoopbackMediaRoom, MAX_TRACKS, RoomClose } from './room.ts'

const apiKey = 'APIloop'
const apiSecret = 'loopback-room-secret-0123456789abcdef'

interface TokenExtra {
  publish?: boolean
  ttl?: number
  secret?: string
  join?: boolean
  key?: string
}

async function token(identity: string, room = 'r1', extra: TokenExtra = {}) {
  const at = new AccessToken(extra.key ?? apiKey, extra.secret ?? apiSecret, { identity, ttl: extra.ttl ?? 600 })
  at.addGrant({ roomJoin: extra.join ?? true, room, ...(extra.publish === false ? { canPublish: false } : {}) })
  return at.toJwt()
}

let http: Server
let room: LoopbackMediaRoom
let base: string
let clock = 1_700_000_000_000

beforeEach(async () => {
  room = new LoopbackMediaRoom({
    apiKey,
    apiSecret,
    maxParticipants: 3,
    maxMessageBytes: 4096,
    now: () => clock,
    // measured by hand in the tests
    speakerIntervalMs: 0,
    qualityIntervalMs: 0,
  })
  http = createServer()
  http.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname
    if (room.handles(path)) room.upgrade(req, socket, head)
    else socket.destroy()
  })
  await new Promise<void>((r) => http.listen(0, '127.0.0.1', r))
  base = `ws://127.0.0.1:${(http.address() as AddressInfo).port}`
})

afterEach(async () => {
  room.close()
  await new Promise((r) => http.close(r))
})

interface Peer {
  ws: WebSocket
  got: SignalResponse[]
  closed: Promise<number>
  next(kind: string): Promise<SignalResponse>
}

function open(jwt: string, path = '/rtc/v1'): Peer {
  const ws = new WebSocket(`${base}${path}?access_token=${encodeURIComponent(jwt)}&auto_subscribe=1`)
  const got: SignalResponse[] = []
  const waiters: (() => void)[] = []
  ws.on('message', (data) => {
    got.push(SignalResponse.fromBinary(new Uint8Array(data as Buffer)))
    for (const w of waiters.splice(0)) w()
  })
  const closed = new Promise<number>((r) => ws.on('close', (code) => r(code)))
  const next = (kind: string) =>
    new Promise<SignalResponse>((resolve, reject) => {
      const check = () => {
        const i = got.findIndex((m) => m.message.case === kind)
        if (i >= 0) resolve(got.splice(i, 1)[0]!)
        else waiters.push(check)
      }
      setTimeout(() => reject(new Error('no ' + kind)), 3000).unref()
      check()
    })
  return { ws, got, closed, next }
}

const sendReq = (p: Peer, message: SignalRequest['message']) => p.ws.send(new SignalRequest({ message }).toBinary())

describe('room token admission', () => {
  it.each([
    ['a valid token', () => token('A:1'), { identity: 'A:1', room: 'r1' }],
    ['another secret', () => token('A:1', 'r1', { secret: 'some-other-secret-0123456789abcdef' }), null],
    ['expired', () => token('A:1', 'r1', { ttl: -10 }), null],
    ['no join grant', () => token('A:1', 'r1', { join: false }), null],
    ['no room', () => token('A:1', ''), null],
    ['another issuer', () => token('A:1', 'r1', { key: 'APIother' }), null],
    [
      'unsigned',
      async () =>
        `${Buffer.from('{"alg":"none"}').toString('base64url')}.${Buffer.from(
          JSON.stringify({ iss: apiKey, sub: 'A:1', video: { roomJoin: true, room: 'r1' } }),
        ).toString('base64url')}.`,
      null,
    ],
    [
      'HS512 rather than HS256',
      () =>
        new SignJWT({ video: { roomJoin: true, room: 'r1' } })
          .setProtectedHeader({ alg: 'HS512' })
          .setIssuer(apiKey)
          .setSubject('A:1')
          .sign(new TextEncoder().encode(apiSecret)),
      null,
    ],
    ['garbage', async () => 'not.a.token', null],
  ])('%s', async (_name, make, expected) => {
    const got = await admit(await (make as () => Promise<string>)(), apiKey, apiSecret)
    if (expected === null) expect(got).toBeNull()
    else expect(got).toMatchObject(expected)
  })
})

describe('loopback room signalling', () => {
  it('publishes a track with the encryption the client asked for, and passes on mutes', async () => {
    const a = open(await token('A:1'))
    await a.next('join')
    const b = open(await token('B:1'))
    await b.next('join')
    await a.next('update')
    const add = { cid: 'mic-1', name: 'microphone', type: TrackType.AUDIO, encryption: Encryption_Type.GCM }
    sendReq(a, { case: 'addTrack', value: new AddTrackRequest(add) })
    const published = (await a.next('trackPublished')).message.value as TrackPublishedResponse
    expect(published.cid).toBe('mic-1')
    expect(published.track?.encryption).toBe(Encryption_Type.GCM)
    const seen = (await b.next('update')).message.value as { participants: ParticipantInfo[] }
    expect(seen.participants[0]?.tracks.map((t) => [t.sid, t.encryption, t.muted])).toEqual([
      [published.track?.sid, Encryption_Type.GCM, false],
    ])
    sendReq(a, { case: 'mute', value: new MuteTrackRequest({ sid: published.track!.sid, muted: true }) })
    const muted = (await b.next('update')).message.value as { participants: ParticipantInfo[] }
    expect(muted.participants[0]?.tracks[0]?.muted).toBe(true)
    expect(muted.participants[0]!.version).toBeGreaterThan(seen.participants[0]!.version)
    for (let i = 0; i < MAX_TRACKS + 2; i++) {
      sendReq(a, { case: 'addTrack', value: new AddTrackRequest({ ...add, cid: 'x' + i }) })
    }
    sendReq(a, { case: 'ping', value: 1n })
    await a.next('pong')
    expect(room.roster('r1')[0]?.tracks).toHaveLength(MAX_TRACKS)
  })

  it('gives each participant the permissions of its grant, and publishes nothing for one that may not', async () => {
    const a = open(await token('A:1', 'r1', { publish: false }))
    const ja = (await a.next('join')).message.value as { participant: ParticipantInfo }
    expect(ja.participant.permission).toMatchObject({ canPublish: false, canSubscribe: true })
    sendReq(a, { case: 'addTrack', value: new AddTrackRequest({ cid: 'mic-1', type: TrackType.AUDIO }) })
    sendReq(a, { case: 'ping', value: 1n })
    await a.next('pong')
    expect(a.got.some((m) => m.message.case === 'trackPublished')).toBe(false)
    expect(room.roster('r1')[0]?.tracks).toEqual([])
    const b = open(await token('B:1'))
    const jb = (await b.next('join')).message.value as { participant: ParticipantInfo }
    expect(jb.participant.permission).toMatchObject({ canPublish: true, canSubscribe: true, canPublishData: true })
  })

  it('joins with join times and ping settings, tells the others, answers pings and leaves', async () => {
    const a = open(await token('A:1'))
    const ja = (await a.next('join')).message.value as { participant: { identity: string; joinedAtMs: bigint } }
    expect(ja.participant.identity).toBe('A:1')
    expect(ja.participant.joinedAtMs).toBe(BigInt(clock))
    clock += 500
    const b = open(await token('B:1'), '/rtc')
    const jb = (await b.next('join')).message.value as {
      otherParticipants: { identity: string; joinedAtMs: bigint }[]
      pingInterval: number
      pingTimeout: number
    }
    expect(jb.otherParticipants.map((p) => [p.identity, p.joinedAtMs])).toEqual([['A:1', BigInt(clock - 500)]])
    expect(jb.pingInterval).toBeGreaterThan(0)
    expect(jb.pingTimeout).toBeGreaterThan(jb.pingInterval)
    const upd = (await a.next('update')).message.value as { participants: { identity: string }[] }
    expect(upd.participants.map((p) => p.identity)).toEqual(['B:1'])

    sendReq(b, { case: 'pingReq', value: { timestamp: 42n, rtt: 0n } as never })
    const pong = (await b.next('pongResp')).message.value as { lastPingTimestamp: bigint }
    expect(pong.lastPingTimestamp).toBe(42n)
    sendReq(b, { case: 'ping', value: 7n })
    await b.next('pong')

    sendReq(b, { case: 'leave', value: {} as never })
    expect(await b.closed).toBe(1000)
    const gone = (await a.next('update')).message.value as { participants: { identity: string; state: number }[] }
    expect(gone.participants.map((p) => [p.identity, p.state])).toEqual([['B:1', ParticipantInfo_State.DISCONNECTED]])
    expect(room.roster('r1').map((p) => p.identity)).toEqual(['A:1'])
  })

  it('keeps rooms apart and lets a second join of one identity replace the first', async () => {
    const a = open(await token('A:1', 'r1'))
    await a.next('join')
    const c = open(await token('C:1', 'r2'))
    const jc = (await c.next('join')).message.value as { otherParticipants: unknown[] }
    expect(jc.otherParticipants).toEqual([])
    const again = open(await token('A:1', 'r1'))
    await again.next('join')
    const leave = (await a.next('leave')).message.value as { reason: number }
    expect(leave.reason).toBe(DisconnectReason.DUPLICATE_IDENTITY)
    expect(await a.closed).toBe(RoomClose.notAllowed)
    expect(room.roster('r1')).toHaveLength(1)
  })

  it('refuses bad tokens, a full room, malformed and oversize messages with a close code', async () => {
    expect(await open(await token('A:1', 'r1', { ttl: -5 })).closed).toBe(RoomClose.badToken)
    expect(await open('nonsense').closed).toBe(RoomClose.badToken)
    const members = ['A:1', 'B:1', 'C:1'].map(async (id) => {
      const p = open(await token(id))
      await p.next('join')
      return p
    })
    const [first, second] = await Promise.all(members)
    expect(await open(await token('D:1')).closed).toBe(RoomClose.full)
    first!.ws.send(Buffer.from([0xff, 0xff, 0xff]))
    expect(await first!.closed).toBe(RoomClose.malformed)
    second!.ws.send(Buffer.alloc(8192))
    expect(await second!.closed).toBe(RoomClose.tooLarge)
  })
})

describe('loopback room speakers and connection quality', () => {
  /** A publishes a microphone whose packets the test writes: sequence numbers and voice levels. */
  async function talking() {
    const a = open(await token('A:1'))
    const joined = (await a.next('join')).message.value as { participant: ParticipantInfo }
    const b = open(await token('B:1'))
    await b.next('join')
    sendReq(a, { case: 'addTrack', value: new AddTrackRequest({ cid: 'mic', name: 'mic', type: TrackType.AUDIO }) })
    await a.next('trackPublished')
    const source = new MediaSource('audio', () => undefined, 1, () => clock)
    const inner = room as unknown as { members: Map<string, { info: ParticipantInfo }[]>; arrived: Function }
    inner.arrived(inner.members.get('r1')![0], '0', 'mic', source)
    let ts = 0
    const send = (seqs: number[], dbov: number | null) => {
      for (const seq of seqs) {
        clock += 20
        ts += 960
        const ext = dbov === null ? [] : [{ id: 1, payload: Buffer.from([0x80 | dbov]) }]
        const header = new RtpHeader({
          sequenceNumber: seq,
          timestamp: ts,
          ssrc: 7,
          payloadType: 111,
          extension: ext.length > 0,
          extensions: ext,
        })
        source.take(new RtpPacket(header, Buffer.from([1, 2, 3, 12, 0])))
      }
    }
    return { a, b, sid: joined.participant.sid, send }
  }
  const range = (from: number, n: number) => Array.from({ length: n }, (_, i) => (from + i) & 0xffff)
  /** The messages of a kind that arrive before a pong, i.e. those the room sent so far. */
  async function settled(p: Peer, kind: string) {
    sendReq(p, { case: 'ping', value: 1n })
    await p.next('pong')
    return p.got.filter((m) => m.message.case === kind).splice(0).map((m) => m.message.value)
  }

  it('tells everybody when a publisher starts and stops speaking, and only then', async () => {
    const { a, b, sid, send } = await talking()
    send(range(1, 10), 20)
    room.measureSpeakers()
    for (const p of [a, b]) {
      const got = (await p.next('speakersChanged')).message.value as SpeakersChanged
      expect(got.speakers.map((s) => [s.sid, s.active, s.level])).toEqual([[sid, true, expect.closeTo(0.1)]])
    }
    send(range(11, 10), 20)
    room.measureSpeakers()
    expect(await settled(b, 'speakersChanged')).toEqual([])
    send(range(21, 10), 90)
    room.measureSpeakers()
    const quiet = (await b.next('speakersChanged')).message.value as SpeakersChanged
    expect(quiet.speakers.map((s) => [s.sid, s.active, s.level])).toEqual([[sid, false, 0]])
    // a publisher that writes no level never shows as speaking
    send(range(31, 10), null)
    room.measureSpeakers()
    expect(await settled(b, 'speakersChanged')).toEqual([])
  })

  it('judges a publisher by the loss it sees and calls it lost when its media stops', async () => {
    const { b, sid, send } = await talking()
    room.measureQuality()
    expect(await settled(b, 'connectionQuality')).toEqual([])
    const rounds: [number[], ConnectionQuality][] = [
      [range(65500, 50), ConnectionQuality.EXCELLENT],
      [range(65550, 100).filter((_, i) => i % 4 !== 0), ConnectionQuality.POOR],
      [range(114, 100).filter((_, i) => i % 20 !== 0), ConnectionQuality.GOOD],
      [[], ConnectionQuality.LOST],
    ]
    for (const [seqs, want] of rounds) {
      send(seqs, null)
      room.measureQuality()
      const got = (await b.next('connectionQuality')).message.value as ConnectionQualityUpdate
      expect(got.updates.map((u) => [u.participantSid, u.quality])).toEqual([[sid, want]])
    }
  })
})
