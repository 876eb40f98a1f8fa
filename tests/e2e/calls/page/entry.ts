// One side of a call on a page of its own: the media session over the loopback room, with every
// remote camera shown and figures the browser tests read.
import { e2eeSupported, loadMediaSession } from '../../../../web/src/calls/media'
import type { MediaSession } from '../../../../web/src/calls/mediaSession'

interface Remote {
  identity: string
  encrypted: boolean
  /** Video frames decoded so far, summed over the participant's video tracks. */
  framesDecoded: number
  /** Energy of the decoded audio so far. */
  audioEnergy: number
}

interface CallPage {
  supported(): boolean
  connect(url: string, token: string, key: string | null, index: number): Promise<number>
  installKey(key: string, index: number, delayMs: number): void
  remotes(): Promise<Remote[]>
  debug(): Promise<unknown[]>
  errors(): { message: string; identity: string | null }[]
  /** Starts timing the gaps between shown frames of every remote camera. */
  watchGaps(): void
  /** The longest gap between two shown frames since `watchGaps`, in ms. */
  longestGap(): number
  disconnected(): string | null
  close(): Promise<void>
}

declare global {
  interface Window {
    callPage: CallPage
  }
}

const tiles = document.getElementById('tiles')!
let gapSince = 0
let longest = 0
const lastFrame = new Map<string, number>()

type FrameVideo = HTMLVideoElement & { requestVideoFrameCallback?(cb: (now: number) => void): number }

function watchFrames(video: FrameVideo, sid: string): void {
  if (!video.requestVideoFrameCallback) return
  const step = (now: number) => {
    const last = lastFrame.get(sid)
    if (gapSince && last !== undefined && last >= gapSince) longest = Math.max(longest, now - last)
    lastFrame.set(sid, now)
    video.requestVideoFrameCallback!(step)
  }
  video.requestVideoFrameCallback(step)
}

const shown = new Map<string, { identity: string; status: HTMLElement; track: { receiver?: RTCRtpReceiver } }>()
const errors: { message: string; identity: string | null }[] = []
let disconnected: string | null = null
let session: MediaSession | null = null

function show(): void {
  if (!session) return
  for (const tile of session.tiles()) {
    if (tile.local) continue
    for (const pub of tile.participant.videoTrackPublications.values()) {
      const track = pub.track
      if (!track || shown.has(pub.trackSid)) continue
      const box = document.createElement('figure')
      box.style.cssText = 'margin:0;display:flex;flex-direction:column;gap:4px;width:320px'
      const video = track.attach() as HTMLVideoElement
      video.muted = true
      video.style.cssText = 'width:320px;height:240px;background:#000;object-fit:contain;border-radius:8px'
      const label = document.createElement('figcaption')
      label.style.cssText = 'overflow:hidden;text-overflow:ellipsis;white-space:nowrap'
      label.textContent = tile.identity
      label.title = tile.identity
      const status = document.createElement('small')
      status.style.cssText = 'color:#a0a0ad'
      watchFrames(video, pub.trackSid)
      box.append(video, label, status)
      tiles.append(box)
      shown.set(pub.trackSid, { identity: tile.identity, status, track: track as { receiver?: RTCRtpReceiver } })
    }
  }
}

async function inbound(track: { receiver?: RTCRtpReceiver } | undefined): Promise<Record<string, number>> {
  const out: Record<string, number> = {}
  const report = await track?.receiver?.getStats()
  report?.forEach((s: Record<string, unknown>) => {
    if (s.type !== 'inbound-rtp') return
    out.framesDecoded = (out.framesDecoded ?? 0) + (Number(s.framesDecoded) || 0)
    out.audioEnergy = (out.audioEnergy ?? 0) + (Number(s.totalAudioEnergy) || 0)
  })
  return out
}

// each tile says whether its frames open with this page's key
setInterval(async () => {
  for (const { identity, status, track } of shown.values()) {
    const frames = (await inbound(track)).framesDecoded ?? 0
    const failing = errors.some((e) => e.identity === identity)
    status.textContent =
      frames > 0
        ? `end-to-end encrypted · ${frames} frames decoded`
        : failing
          ? 'frames do not open with this key'
          : 'waiting for frames'
    status.style.color = frames > 0 ? '#7ee0a1' : failing ? '#ff8a80' : '#a0a0ad'
  }
}, 500)

window.callPage = {
  supported: () => e2eeSupported(),
  async connect(url, token, key, index) {
    const { MediaSession } = await loadMediaSession()
    const started = performance.now()
    const connected = new Promise<void>((resolve) => {
      session = new MediaSession({
        connected: resolve,
        changed: show,
        disconnected: (reason) => (disconnected = reason),
        encryptionError: (message, identity) => errors.push({ message, identity }),
        reconnecting: () => undefined,
      })
    })
    const done = session!.connect(url, token, key, true, index)
    await connected
    const ms = performance.now() - started
    await done
    return ms
  },
  installKey: (key, index, delayMs) => session?.installKey(key, index, delayMs),
  async remotes() {
    if (!session) return []
    const out: Remote[] = []
    for (const tile of session.tiles()) {
      if (tile.local) continue
      const r: Remote = { identity: tile.identity, encrypted: tile.encrypted, framesDecoded: 0, audioEnergy: 0 }
      for (const pub of tile.participant.trackPublications.values()) {
        const s = await inbound(pub.track as { receiver?: RTCRtpReceiver } | undefined)
        r.framesDecoded += s.framesDecoded ?? 0
        r.audioEnergy += s.audioEnergy ?? 0
      }
      out.push(r)
    }
    return out
  },
  async debug() {
    const out: unknown[] = []
    for (const tile of session?.tiles() ?? []) {
      for (const pub of tile.participant.trackPublications.values()) {
        const r = await (pub.track as { receiver?: RTCRtpReceiver } | undefined)?.receiver?.getStats()
        r?.forEach((s: Record<string, unknown>) => { if (s.type === 'inbound-rtp') out.push({ ...s }) })
        out.push({ sid: pub.trackSid, kind: pub.kind, sub: pub.isSubscribed, hasTrack: !!pub.track, mime: pub.mimeType })
      }
    }
    return out
  },
  errors: () => errors,
  watchGaps() {
    gapSince = performance.now()
    longest = 0
    for (const sid of lastFrame.keys()) lastFrame.set(sid, gapSince)
  },
  longestGap() {
    // a camera that stopped altogether counts up to now
    const now = performance.now()
    let out = longest
    for (const at of lastFrame.values()) if (gapSince && at >= gapSince) out = Math.max(out, now - at)
    return out
  },
  disconnected: () => disconnected,
  async close() {
    await session?.close()
    session = null
  },
}
