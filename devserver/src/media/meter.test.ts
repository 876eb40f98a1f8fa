import { describe, expect, it } from 'vitest'

import { audioLevelExtId, dbovOf, judge, levelOf, StreamMeter } from './meter.ts'

/** Feeds packets 20 ms apart at 48 kHz; `seqs` may skip, repeat, wrap or arrive late. */
function feed(meter: StreamMeter, seqs: number[], jitterMs = 0, dbov: number | null = null) {
  seqs.forEach((seq, i) => meter.packet(seq, i * 960, 1000 + i * 20 + (i % 2) * jitterMs, dbov))
}

describe('stream meter', () => {
  it.each([
    ['in order', [1, 2, 3, 4, 5], 5, 5],
    ['one lost', [1, 2, 4, 5], 5, 4],
    ['late and repeated packets', [1, 3, 2, 4, 4], 4, 5],
    ['across the 16-bit wrap', [65534, 65535, 0, 2], 5, 4],
  ])('counts expected and received packets: %s', (_name, seqs, expected, received) => {
    const meter = new StreamMeter(48000)
    feed(meter, seqs)
    expect(meter.take()).toMatchObject({ expected, received })
  })

  it('starts each window after the last packet of the one before', () => {
    const meter = new StreamMeter(48000)
    feed(meter, [10, 11, 12])
    meter.take()
    feed(meter, [14, 15])
    expect(meter.take()).toMatchObject({ expected: 3, received: 2 })
    expect(meter.take()).toMatchObject({ expected: 0, received: 0 })
    expect(meter.total).toBe(5)
  })

  it('measures jitter in milliseconds: none for even packets, more for uneven ones', () => {
    const even = new StreamMeter(48000)
    feed(even, [1, 2, 3, 4, 5, 6, 7, 8])
    expect(even.take().jitterMs).toBeCloseTo(0)
    const uneven = new StreamMeter(48000)
    feed(uneven, Array.from({ length: 200 }, (_, i) => i), 40)
    expect(uneven.take().jitterMs).toBeGreaterThan(30)
  })

  it('keeps the loudest voice level apart from the loss windows', () => {
    const meter = new StreamMeter(48000)
    meter.packet(1, 0, 0, 60)
    meter.packet(2, 960, 20, 20)
    meter.packet(3, 1920, 40, null)
    meter.take()
    expect(meter.takeLevel()).toBe(20)
    expect(meter.takeLevel()).toBeNull()
  })
})

describe('judging a connection', () => {
  const w = (expected: number, received: number, jitterMs = 5) => ({ expected, received, jitterMs })
  it.each([
    ['clean', [w(100, 100), w(50, 50)], false, 'excellent'],
    ['5 % lost', [w(100, 95)], false, 'good'],
    ['jittery', [w(100, 100, 60)], false, 'good'],
    ['a quarter lost', [w(100, 75)], false, 'poor'],
    ['very jittery', [w(100, 100, 150)], false, 'poor'],
    ['silent after sending', [w(0, 0)], true, 'lost'],
    ['never sent', [w(0, 0)], false, null],
    ['no streams', [], false, null],
  ] as const)('%s', (_name, windows, sentBefore, want) => {
    expect(judge([...windows], sentBefore)).toBe(want)
  })
})

describe('audio level header extension', () => {
  it('finds the extension id in the audio section only', () => {
    const sdp = [
      'v=0',
      'm=audio 9 UDP/TLS/RTP/SAVPF 111',
      'a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid',
      'a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level',
      'm=video 9 UDP/TLS/RTP/SAVPF 96',
      'a=extmap:7 urn:ietf:params:rtp-hdrext:ssrc-audio-level',
    ].join('\r\n')
    expect(audioLevelExtId(sdp)).toBe(1)
    expect(audioLevelExtId(sdp.replace('a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level', ''))).toBeNull()
  })

  it('reads the level without the voice flag and maps it to 0-1', () => {
    expect(dbovOf(Uint8Array.of(0x80 | 30))).toBe(30)
    expect(dbovOf(Uint8Array.of(127))).toBe(127)
    expect(dbovOf(new Uint8Array(0))).toBeNull()
    expect(dbovOf(undefined)).toBeNull()
    expect(levelOf(0)).toBe(1)
    expect(levelOf(20)).toBeCloseTo(0.1)
    expect(levelOf(127)).toBeLessThan(0.001)
  })
})
