import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

import { AddTrackRequest, SessionDescription, SignalRequest, SignalResponse, TrackType } from '@livekit/protocol'
import { AccessToken } from 'livekit-server-sdk'
import { afterEach, beforeEach, expect, it } from 'vitest'
import {
  MediaStream,
  MediaStreamTrack,
  RTCPeerConnection,
  RTCRtpCodecParameters,
  RtpHeader,
  RtpPacket,
  useNACK,
  usePLI,
  useSdesMid,
} from 'werift'
import { WebSocket } from 'ws'

import { LoopbackMediaRoom } from './room.ts'

// Two participants of werift's own through the room: what one sends, the other gets, as long as
// it carries the encryption trailer.

const apiKey = 'APIloop'
const apiSecret = 'loopback-room-secret-0123456789abcdef'

const config = () => ({
  codecs: {
    video: [
      new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 100, rtcpFeedback: [useNACK(), usePLI()] }),
    ],
  },
  headerExtensions: { video: [useSdesMid()] },
  iceUseIpv6: false,
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
  iceAdditionalHostAddresses: ['127.0.0.1'],
})

let http: Server
let room: LoopbackMediaRoom
let base: string
const closers: (() => unknown)[] = []

beforeEach(async () => {
  room = new LoopbackMediaRoom({ apiKey, apiSecret })
  http = createServer()
  http.on('upgrade', (req, socket, head) => room.upgrade(req, socket, head))
  await new Promise<void>((r) => http.listen(0, '127.0.0.1', r))
  base = `ws://127.0.0.1:${(http.address() as AddressInfo).port}`
})

afterEach(async () => {
  for (const close of closers.splice(0)) await close()
  room.close()
  await new Promise((r) => http.close(r))
})

async function participant(identity: string) {
  const at = new AccessToken(apiKey, apiSecret, { identity })
  at.addGrant({ roomJoin: true, room: 'r1' })
  const ws = new WebSocket(`${base}/rtc?access_token=${await at.toJwt()}`)
  const handlers = new Map<string, (value: unknown) => void>()
  const early = new Map<string, unknown>()
  ws.on('message', (data) => {
    const m = SignalResponse.fromBinary(new Uint8Array(data as Buffer))
    const kind = m.message.case ?? ''
    const handler = handlers.get(kind)
    handlers.delete(kind)
    if (handler) handler(m.message.value)
    else early.set(kind, m.message.value)
  })
  const pc = new RTCPeerConnection(config())
  closers.push(() => ws.close(), () => pc.close())
  const send = (message: SignalRequest['message']) => ws.send(new SignalRequest({ message }).toBinary())
  const once = <T>(kind: string) =>
    new Promise<T>((resolve) => {
      if (early.has(kind)) {
        resolve(early.get(kind) as T)
        early.delete(kind)
      } else handlers.set(kind, (v) => resolve(v as T))
    })
  const described = async () => {
    await new Promise<void>((r) => {
      if (pc.iceGatheringState === 'complete') r()
      else pc.iceGatheringStateChange.subscribe((s) => s === 'complete' && r())
    })
    return pc.localDescription!.sdp
  }
  await once('join')
  return { ws, pc, send, once, described }
}

function sealedPacket(seq: number, sealed: boolean): RtpPacket {
  const tail = sealed ? [12, 3] : [0x42, 0x43]
  const payload = Buffer.from([0x90, 0x80, seq & 0x7f, ...new Array(40).fill(seq & 0xff), ...tail])
  return new RtpPacket(new RtpHeader({ ssrc: 4242, payloadType: 100, sequenceNumber: seq, timestamp: seq * 3000, marker: true }), payload)
}

it('passes a sealed video stream to the other participant with its own SSRC, and keeps back frames in the clear', async () => {
  const a = await participant('A:1')
  const b = await participant('B:1')

  const published = a.once<{ track: { sid: string } }>('trackPublished')
  a.send({ case: 'addTrack', value: new AddTrackRequest({ cid: 'cam-a', type: TrackType.VIDEO, name: 'camera' }) })
  const trackSid = (await published).track.sid
  const camera = new MediaStreamTrack({ kind: 'video' })
  const sending = a.pc.addTransceiver(camera, { direction: 'sendonly', streams: [new MediaStream({ id: 'stream-a' })] })
  ;(sending.sender as { trackId: string }).trackId = 'cam-a'
  await a.pc.setLocalDescription(await a.pc.createOffer())
  const answered = a.once<SessionDescription>('answer')
  a.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: await a.described(), id: 1 }) })
  const answer = await answered
  expect(answer.id).toBe(1)
  // the room offers itself on loopback only
  expect(answer.sdp.match(/^a=candidate:.*$/gm)?.map((c) => c.split(' ')[4])).toEqual(['127.0.0.1'])
  await a.pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp })

  await new Promise<void>((r) => {
    if (a.pc.connectionState === 'connected') r()
    else a.pc.connectionStateChange.subscribe((s) => s === 'connected' && r())
  })
  // the room learns of the track from its first packets; every fifth frame goes in the clear
  let seq = 0
  const sender = setInterval(() => {
    seq += 1
    camera.writeRtp(sealedPacket(seq, seq % 5 !== 0))
  }, 10)
  closers.unshift(() => clearInterval(sender))

  // the room offers the track to the other one, named so the client finds its owner and sid,
  // and tells the publisher someone gets it
  const offer = await b.once<SessionDescription>('offer')
  expect(await a.once<{ trackSid: string }>('trackSubscribed')).toMatchObject({ trackSid })
  expect(Object.values(offer.midToTrackId)).toEqual([trackSid])
  expect(offer.sdp).toMatch(new RegExp(`a=msid:PA_\\S+\\|${trackSid} ${trackSid}`))
  const got: RtpPacket[] = []
  b.pc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => got.push(rtp.clone())))
  await b.pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp })
  await b.pc.setLocalDescription(await b.pc.createAnswer())
  b.send({ case: 'answer', value: new SessionDescription({ type: 'answer', sdp: await b.described(), id: offer.id }) })
  for (let i = 0; i < 100 && got.length < 40; i++) await new Promise((r) => setTimeout(r, 50))
  clearInterval(sender)

  expect(got.length).toBeGreaterThanOrEqual(40)
  for (const rtp of got) {
    expect(rtp.header.ssrc).not.toBe(4242)
    expect([...rtp.payload.subarray(-2)]).toEqual([12, 3])
  }
  expect(got.some((rtp) => rtp.header.sequenceNumber % 5 === 0)).toBe(false)
  const counts = room.frameCounts()['r1']!['A:1']!
  expect(counts.refused).toBeGreaterThan(0)
  expect(counts.keys).toEqual([3])
}, 20_000)
