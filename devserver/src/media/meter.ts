// What the loopback room can tell of a publisher's streams without decoding them: the audio
// level the sender writes into each packet's header extension, and loss and jitter from the
// packets' sequence numbers, timestamps and arrival times.

/** Audio at or above this level (in −dBov, 0 loudest, 127 silence) counts as speaking. */
export const ACTIVE_DBOV = 35

/** Voice level of one packet as 0-1 from its −dBov value. */
export const levelOf = (dbov: number): number => Math.pow(10, -Math.min(127, Math.max(0, dbov)) / 20)

/** The ssrc-audio-level extension's id in a description's audio section, or null. */
export function audioLevelExtId(sdp: string): number | null {
  for (const section of sdp.split(/\r?\nm=/).slice(1)) {
    if (!section.startsWith('audio')) continue
    const id = /^a=extmap:(\d+)(?:\/\S+)? urn:ietf:params:rtp-hdrext:ssrc-audio-level\b/m.exec(section)?.[1]
    if (id) return Number(id)
  }
  return null
}

/** The level byte's low seven bits; null when the payload is empty. */
export function dbovOf(payload: Uint8Array | undefined): number | null {
  return payload && payload.length > 0 ? payload[0]! & 0x7f : null
}

export interface StreamWindow {
  /** Packets the sequence numbers say were sent since the last window. */
  expected: number
  received: number
  /** Interarrival jitter in milliseconds. */
  jitterMs: number
}

/** Counts one stream's packets between reads. */
export class StreamMeter {
  private highest: number | null = null
  private base: number | null = null
  private received = 0
  private loudest: number | null = null
  private jitter = 0
  private transit: number | null = null
  /** Packets ever seen. */
  total = 0

  constructor(private readonly clockRate: number) {}

  packet(seq: number, timestamp: number, arrivalMs: number, dbov: number | null = null): void {
    this.total += 1
    this.received += 1
    if (this.highest === null) {
      this.highest = seq
      this.base = seq
    } else {
      // sequence numbers wrap at 16 bits; a packet behind the highest is a late one
      const ahead = (seq - (this.highest & 0xffff) + 0x10000) % 0x10000
      if (ahead > 0 && ahead < 0x8000) this.highest += ahead
    }
    if (dbov !== null && (this.loudest === null || dbov < this.loudest)) this.loudest = dbov
    // RFC 3550 interarrival jitter, in the stream's clock
    const transit = (arrivalMs * this.clockRate) / 1000 - timestamp
    if (this.transit !== null) {
      let d = Math.abs(transit - this.transit)
      if (d > 0x80000000) d = 0x100000000 - d
      this.jitter += (d - this.jitter) / 16
    }
    this.transit = transit
  }

  /** What arrived since the last read; starts the next window. */
  take(): StreamWindow {
    const expected = this.highest === null || this.base === null ? 0 : this.highest - this.base + 1
    const out: StreamWindow = {
      expected,
      received: this.received,
      jitterMs: (this.jitter * 1000) / this.clockRate,
    }
    if (this.highest !== null) this.base = this.highest + 1
    this.received = 0
    return out
  }

  /** Loudest level (−dBov) carried since the last call; null when no packet carried one. */
  takeLevel(): number | null {
    const out = this.loudest
    this.loudest = null
    return out
  }
}

export type Quality = 'excellent' | 'good' | 'poor' | 'lost'

/**
 * A publisher's connection quality from its streams' last windows: lost when it had sent
 * before and nothing came now, else by the share of packets lost and the worst jitter.
 * Null when there is nothing to judge by (nothing ever sent).
 */
export function judge(windows: StreamWindow[], sentBefore: boolean): Quality | null {
  const expected = windows.reduce((n, w) => n + w.expected, 0)
  const received = windows.reduce((n, w) => n + w.received, 0)
  if (received === 0) return sentBefore ? 'lost' : null
  const loss = expected > 0 ? Math.max(0, 1 - received / expected) : 0
  const jitter = Math.max(0, ...windows.map((w) => w.jitterMs))
  if (loss <= 0.02 && jitter <= 30) return 'excellent'
  if (loss <= 0.1 && jitter <= 100) return 'good'
  return 'poor'
}
