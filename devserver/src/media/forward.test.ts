import { RtpHeader, RtpPacket } from 'werift'
import { describe, expect, it } from 'vitest'

import { endsWithTrailer, MAX_QUEUED_STEPS, MediaSource, msidTracks, PeerMedia, type PeerSignals } from './forward.ts'

const sealed = (body: number[], keyIndex = 0) => Buffer.from([...body, ...new Array(12).fill(7), 12, keyIndex])

function packet(payload: Buffer, marker = true, seq = 1): RtpPacket {
  const header = new RtpHeader({ ssrc: 1234, payloadType: 96, sequenceNumber: seq, timestamp: 9000, marker })
  header.extensions = [{ id: 4, payload: Buffer.from('q') }]
  return new RtpPacket(header, payload)
}

describe('the encryption trailer', () => {
  it.each([
    ['key index 0', sealed([1, 2, 3], 0), true],
    ['key index 15', sealed([1, 2, 3], 15), true],
    ['key index 16', sealed([1, 2, 3], 16), false],
    ['another IV length', Buffer.from([1, 2, 3, 16, 0]), false],
    ['a plain VP8 frame', Buffer.from([0x90, 0x80, 0x00, 0x30, 0x02, 0x00, 0x9d, 0x01, 0x2a]), false],
    ['one byte', Buffer.from([3]), false],
  ])('%s', (_name, payload, expected) => {
    expect(endsWithTrailer(payload)).toBe(expected)
  })
})

describe('a published track', () => {
  it('passes on sealed frames without their extensions and refuses the rest, checking video at the frame end', () => {
    const got: RtpPacket[] = []
    const video = new MediaSource('video', () => undefined)
    video.add((bytes) => got.push(RtpPacket.deSerialize(bytes)))
    video.take(packet(Buffer.from([0x90, 1, 2, 3]), false, 1)) // the middle of a frame
    video.take(packet(sealed([4, 5]), true, 2))
    video.take(packet(Buffer.from([0x90, 9, 9, 9]), true, 3)) // a frame ending in the clear
    video.take(packet(Buffer.alloc(0), false, 4)) // padding
    expect(got.map((p) => p.header.sequenceNumber)).toEqual([1, 2, 4])
    expect(got.every((p) => p.header.extensions.length === 0)).toBe(true)
    expect(video.counts).toEqual({ sealed: 1, refused: 1, keys: [0] })

    const audio = new MediaSource('audio', () => undefined)
    const heard: number[] = []
    audio.add((bytes) => heard.push(RtpPacket.deSerialize(bytes).header.sequenceNumber))
    audio.take(packet(sealed([0x78], 3), false, 10))
    audio.take(packet(Buffer.from([0x78, 1, 2, 3]), false, 11))
    audio.take(packet(sealed([0x78], 1), false, 12))
    expect(heard).toEqual([10, 12])
    expect(audio.counts).toEqual({ sealed: 2, refused: 1, keys: [1, 3] })
  })

  it('asks the publisher for a keyframe of video when a subscriber comes, once it knows the stream', () => {
    const asked: number[] = []
    const video = new MediaSource('video', (ssrc) => asked.push(ssrc))
    video.add(() => undefined)
    expect(asked).toEqual([])
    video.take(packet(sealed([1])))
    video.add(() => undefined)
    video.requestKeyframe()
    expect(asked).toEqual([1234, 1234])
    const audio = new MediaSource('audio', (ssrc) => asked.push(ssrc))
    audio.take(packet(sealed([1])))
    audio.add(() => undefined)
    expect(asked).toHaveLength(2)
  })
})

it('reads the track id of each media section by mid', () => {
  const sdp = [
    'v=0',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
    'a=mid:0',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111',
    'a=mid:1',
    'a=msid:stream-a track-a',
    'm=video 9 UDP/TLS/RTP/SAVPF 96',
    'a=msid:- track-v',
    'a=mid:2',
    'm=video 9 UDP/TLS/RTP/SAVPF 96',
    'a=mid:3',
    '',
  ].join('\r\n')
  expect([...msidTracks(sdp)]).toEqual([
    ['1', 'track-a'],
    ['2', 'track-v'],
  ])
})

it('gives up on a participant whose media requests pile up, and answers nothing once closed', async () => {
  const calls: string[] = []
  const signals: PeerSignals = {
    answer: () => calls.push('answer'),
    offer: () => calls.push('offer'),
    track: () => calls.push('track'),
    failed: (reason) => calls.push('failed ' + reason),
    overloaded: () => calls.push('overloaded'),
  }
  const media = new PeerMedia(signals)
  for (let i = 0; i < MAX_QUEUED_STEPS + 3; i++) media.candidate('{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}', false)
  expect(calls).toEqual(['overloaded', 'overloaded', 'overloaded'])
  media.close()
  media.publisherOffer('v=0', 1)
  await new Promise((r) => setTimeout(r, 20))
  expect(calls).toHaveLength(3)
})
