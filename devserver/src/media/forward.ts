import {
  MediaStream,
  MediaStreamTrack,
  RTCPeerConnection,
  RTCRtpCodecParameters,
  type RTCRtpTransceiver,
  RtpPacket,
  useAbsSendTime,
  useNACK,
  useAudioLevelIndication,
  usePLI,
  useREMB,
  useSdesMid,
  useSdesRTPStreamId,
} from 'werift'

import { audioLevelExtId, dbovOf, StreamMeter } from './meter.ts'

// The media half of the loopback room: one peer connection a participant publishes on, one the
// room sends the others' tracks on. RTP is passed on as it came, but for SSRC and payload type;
// nothing is decoded.

/** Candidates, offers and answers for the client, in the order they must reach it. */
export interface PeerSignals {
  answer(sdp: string, id: number): void
  offer(sdp: string, id: number, midToTrackId: Record<string, string>): void
  /** A track of this participant's publisher connection began to arrive. */
  track(mid: string, trackId: string, source: MediaSource): void
  failed(reason: string): void
  /** More requests waiting than the room takes from one participant. */
  overloaded(): void
}

/** Media requests of one participant that may wait their turn. */
export const MAX_QUEUED_STEPS = 256

/** Counts of what the room saw of one participant's frames. */
export interface FrameCounts {
  /** Frames whose last packet carried the end-to-end encryption trailer. */
  sealed: number
  /** Frames without it, never passed on. */
  refused: number
  /** Key indexes the sealed frames named. */
  keys: number[]
}

/** Ends a frame of the client's frame encryption: 12 (IV length), then a key index 0-15. */
export function endsWithTrailer(payload: Uint8Array): boolean {
  const n = payload.length
  return n >= 2 && payload[n - 2] === 12 && payload[n - 1]! < 16
}

/** The simulcast layer passed on when a publisher sends several: the lowest, always sent. */
export const FORWARDED_RID = 'q'

const CODECS = {
  audio: [
    new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 }),
  ],
  video: [
    new RTCRtpCodecParameters({
      mimeType: 'video/VP8',
      clockRate: 90000,
      payloadType: 96,
      rtcpFeedback: [useNACK(), usePLI(), useREMB()],
    }),
  ],
}

// The subscriber side names no simulcast layer: a receiver drops packets of a layer it was
// never told of.
const peerConfig = (publisher: boolean) => ({
  codecs: CODECS,
  headerExtensions: {
    // publishers write their voice level into every audio packet: the room's speaker updates
    audio: publisher ? [useSdesMid(), useAudioLevelIndication()] : [useSdesMid()],
    video: publisher ? [useSdesMid(), useSdesRTPStreamId(), useAbsSendTime()] : [useSdesMid(), useAbsSendTime()],
  },
  bundlePolicy: 'max-bundle' as const,
  // loopback only: no interface's own address is offered (those flags only govern which host
  // addresses are looked up), sockets are bound to 127.0.0.1 and only 127.0.0.1 peers are checked
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceFilterCandidatePair: (pair: { remoteCandidate: { host: string } }) => pair.remoteCandidate.host === '127.0.0.1',
})

/** Waits until the connection has its candidates, so the description carries them. */
async function gathered(pc: RTCPeerConnection, limitMs = 3000): Promise<void> {
  if (pc.iceGatheringState === 'complete') return
  await new Promise<void>((resolve) => {
    const timer = setTimeout(done, limitMs)
    const sub = pc.iceGatheringStateChange.subscribe((state) => {
      if (state === 'complete') done()
    })
    function done() {
      clearTimeout(timer)
      sub.unSubscribe()
      resolve()
    }
  })
}

/** The track id each media section's msid names, by mid. */
export function msidTracks(sdp: string): Map<string, string> {
  const out = new Map<string, string>()
  for (const section of sdp.split(/\r?\nm=/).slice(1)) {
    const mid = /^a=mid:(\S+)/m.exec(section)?.[1]
    const track = /^a=msid:\S+ (\S+)/m.exec(section)?.[1]
    if (mid && track) out.set(mid, track)
  }
  return out
}

type Sink = (packet: Buffer) => void

/** One published track: where its packets go and how a keyframe is asked of it. */
export class MediaSource {
  readonly counts: FrameCounts = { sealed: 0, refused: 0, keys: [] }
  /** Loss, jitter and voice level of what arrives. */
  readonly meter: StreamMeter
  private readonly sinks = new Set<Sink>()
  private ssrc: number | undefined

  /** `levelExtId`: the audio-level header extension's id, when the publisher sends it. */
  constructor(
    readonly kind: 'audio' | 'video',
    private readonly keyframe: (ssrc: number) => void,
    private readonly levelExtId: number | null = null,
    private readonly now: () => number = Date.now,
  ) {
    this.meter = new StreamMeter(kind === 'audio' ? 48000 : 90000)
  }

  /** Takes a packet from the publisher; passes it on when it may. */
  take(rtp: RtpPacket): void {
    this.ssrc = rtp.header.ssrc
    const level =
      this.kind === 'audio' && this.levelExtId !== null
        ? dbovOf(rtp.header.extensions.find((e) => e.id === this.levelExtId)?.payload)
        : null
    this.meter.packet(rtp.header.sequenceNumber, rtp.header.timestamp, this.now(), level)
    const payload = rtp.payload
    // frames are checked at their last packet; empty ones carry no media
    const last = this.kind === 'audio' || rtp.header.marker
    if (last && payload.length > 0) {
      if (!endsWithTrailer(payload)) {
        this.counts.refused += 1
        return
      }
      this.counts.sealed += 1
      const key = payload[payload.length - 1]!
      if (!this.counts.keys.includes(key)) this.counts.keys = [...this.counts.keys, key].sort((a, b) => a - b)
    }
    if (this.sinks.size === 0) return
    // the publisher's header extensions mean nothing on the other connection
    rtp.header.extensions = []
    const bytes = rtp.serialize()
    for (const sink of this.sinks) sink(bytes)
  }

  add(sink: Sink): void {
    this.sinks.add(sink)
    this.requestKeyframe()
  }
  remove(sink: Sink): void {
    this.sinks.delete(sink)
  }
  requestKeyframe(): void {
    if (this.kind === 'video' && this.ssrc !== undefined) this.keyframe(this.ssrc)
  }
  close(): void {
    this.sinks.clear()
  }
}

interface Outgoing {
  trackSid: string
  source: MediaSource
  transceiver: RTCRtpTransceiver
  sink: Sink
}

/** A participant's two peer connections. */
export class PeerMedia {
  private publisher: RTCPeerConnection | null = null
  private subscriber: RTCPeerConnection | null = null
  private readonly outgoing = new Map<string, Outgoing>()
  private offerId = 0
  /** The subscriber offer waiting for its answer. */
  private awaiting = 0
  private again = false
  private closed = false
  private work: Promise<void> = Promise.resolve()
  private queued = 0

  constructor(private readonly signals: PeerSignals) {}

  /** The client's offer on its publisher connection. */
  publisherOffer(sdp: string, id: number): void {
    this.serial(async () => {
      const pc = (this.publisher ??= this.makePublisher())
      await pc.setRemoteDescription({ type: 'offer', sdp })
      await pc.setLocalDescription(await pc.createAnswer())
      await gathered(pc)
      if (!this.closed && pc.localDescription) this.signals.answer(pc.localDescription.sdp, id)
    })
  }

  /** The client's answer to the room's subscriber offer. */
  subscriberAnswer(sdp: string, id: number): void {
    this.serial(async () => {
      const pc = this.subscriber
      if (!pc || id !== this.awaiting) return
      await pc.setRemoteDescription({ type: 'answer', sdp })
      this.awaiting = 0
      for (const out of this.outgoing.values()) out.source.requestKeyframe()
      if (this.again) {
        this.again = false
        await this.negotiate()
      }
    })
  }

  /** A candidate the client found; `subscriber` names the connection it belongs to. */
  candidate(init: string, subscriber: boolean): void {
    this.serial(async () => {
      const pc = subscriber ? this.subscriber : this.publisher
      if (!pc) return
      let parsed: unknown
      try {
        parsed = JSON.parse(init)
      } catch {
        return
      }
      if (!parsed || typeof parsed !== 'object') return
      const c = parsed as { candidate?: unknown; sdpMid?: unknown; sdpMLineIndex?: unknown }
      if (typeof c.candidate !== 'string' || !c.candidate) return
      await pc.addIceCandidate({
        candidate: c.candidate,
        sdpMid: typeof c.sdpMid === 'string' ? c.sdpMid : undefined,
        sdpMLineIndex: typeof c.sdpMLineIndex === 'number' ? c.sdpMLineIndex : undefined,
      })
    })
  }

  /** Starts sending another participant's track; `streamId` is "participant|track". */
  subscribe(trackSid: string, streamId: string, source: MediaSource): void {
    this.serial(async () => {
      if (this.outgoing.has(trackSid)) return
      const pc = (this.subscriber ??= this.makeSubscriber())
      const track = new MediaStreamTrack({ kind: source.kind })
      const transceiver = pc.addTransceiver(track, {
        direction: 'sendonly',
        streams: [new MediaStream({ id: streamId })],
      })
      // the client finds the track by the id its msid names
      ;(transceiver.sender as { trackId: string }).trackId = trackSid
      transceiver.sender.onPictureLossIndication.subscribe(() => source.requestKeyframe())
      const sink: Sink = (packet) => track.writeRtp(packet)
      source.add(sink)
      this.outgoing.set(trackSid, { trackSid, source, transceiver, sink })
      await this.negotiate()
    })
  }

  /**
   * Stops sending a track. Its media section stays as it is: the client refuses re-offers that
   * end or idle a section, and drops the track with its participant anyway.
   */
  unsubscribe(trackSid: string): void {
    this.serial(async () => {
      const out = this.outgoing.get(trackSid)
      if (!out) return
      this.outgoing.delete(trackSid)
      out.source.remove(out.sink)
    })
  }

  /** Track sids this participant is being sent. */
  subscribed(): string[] {
    return [...this.outgoing.keys()]
  }

  close(): void {
    if (this.closed) return
    this.closed = true
    for (const out of this.outgoing.values()) out.source.remove(out.sink)
    this.outgoing.clear()
    void this.publisher?.close().catch(() => undefined)
    void this.subscriber?.close().catch(() => undefined)
  }

  private async negotiate(): Promise<void> {
    const pc = this.subscriber
    if (!pc || this.closed) return
    if (this.awaiting) {
      this.again = true
      return
    }
    await pc.setLocalDescription(await pc.createOffer())
    await gathered(pc)
    if (this.closed || !pc.localDescription) return
    const midToTrackId: Record<string, string> = {}
    for (const out of this.outgoing.values()) {
      if (out.transceiver.mid) midToTrackId[out.transceiver.mid] = out.trackSid
    }
    this.awaiting = ++this.offerId
    this.signals.offer(pc.localDescription.sdp, this.awaiting, midToTrackId)
  }

  private makePublisher(): RTCPeerConnection {
    const pc = new RTCPeerConnection(peerConfig(true))
    pc.onRemoteTransceiverAdded.subscribe((transceiver) => {
      let source: MediaSource | null = null
      transceiver.onTrack.subscribe((track) => {
        if (track.rid && track.rid !== FORWARDED_RID) return
        const mid = transceiver.mid ?? ''
        const trackId = msidTracks(pc.remoteDescription?.sdp ?? '').get(mid)
        if (!trackId || source) return
        const kind = track.kind === 'audio' ? 'audio' : 'video'
        const levelId = kind === 'audio' ? audioLevelExtId(pc.remoteDescription?.sdp ?? '') : null
        const made = new MediaSource(
          kind,
          (ssrc) => void transceiver.receiver.sendRtcpPLI(ssrc).catch(() => undefined),
          levelId,
        )
        source = made
        track.onReceiveRtp.subscribe((rtp) => made.take(rtp))
        this.signals.track(mid, trackId, made)
      })
    })
    pc.onDataChannel.subscribe(() => {
      // the client's data channels: opened and left quiet
    })
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'failed' && !this.closed) this.signals.failed('publisher connection failed')
    })
    return pc
  }

  private makeSubscriber(): RTCPeerConnection {
    const pc = new RTCPeerConnection(peerConfig(false))
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'connected') for (const out of this.outgoing.values()) out.source.requestKeyframe()
      if (state === 'failed' && !this.closed) this.signals.failed('subscriber connection failed')
    })
    return pc
  }

  /** One step at a time per participant; a failing step is reported and the rest go on. */
  private serial(step: () => Promise<void>): void {
    if (this.closed) return
    if (this.queued >= MAX_QUEUED_STEPS) {
      this.signals.overloaded()
      return
    }
    this.queued += 1
    this.work = this.work.then(async () => {
      this.queued -= 1
      if (this.closed) return
      try {
        await step()
      } catch (e) {
        if (!this.closed) this.signals.failed(e instanceof Error ? e.message : String(e))
      }
    })
  }
}
