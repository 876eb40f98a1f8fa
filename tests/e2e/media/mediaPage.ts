// Entry bundled for the media tests: the page's processing routines, reachable from the test.
import { bytesToBase64 } from '../../../web/src/app/base64'
import type { AttachmentRef } from '../../../web/src/messaging/attachmentRef'
import { fetchLinkPreview, linkForSending, PreviewCache } from '../../../web/src/messaging/media/linkFetch'
import { imageThumbnail, prepareMedia, reencodeImage, videoInfo } from '../../../web/src/messaging/media/processing'
import { canPlayMime, safeMediaBlob } from '../../../web/src/messaging/media/mediaTypes'
import { AttachmentSender } from '../../../web/src/messaging/media/sending'
import { downloadAttachment, uploadAttachment } from '../../../web/src/messaging/media/transfer'
import { computeWaveform, encodeWaveform, pickRecorderMime, waveformBars } from '../../../web/src/messaging/media/voice'
import { ApiClient } from '../../../web/src/net/apiClient'

function signedIn(base: string, grant: unknown): ApiClient {
  const api = new ApiClient({ base })
  api.setTokens(api.fromResponse(grant))
  return api
}

async function fileAt(path: string, name: string, type: string): Promise<File> {
  const res = await fetch(path)
  return new File([await res.arrayBuffer()], name, { type })
}

const media = {
  async prepare(path: string, name: string, type: string, original: boolean) {
    const file = await fileAt(path, name, type)
    const t0 = performance.now()
    try {
      const out = await prepareMedia(file, original)
      const ms = performance.now() - t0
      const size = await reencodeImage(new Blob([out.data as Uint8Array<ArrayBuffer>], { type: out.mime }), 0, 0.5)
      return { name: out.name, mime: out.mime, data: bytesToBase64(out.data), w: size?.w, h: size?.h, ms }
    } catch (err) {
      return { error: String((err as Error).message) }
    }
  },
  async thumb(path: string, type: string) {
    return imageThumbnail(await fileAt(path, 'x', type))
  },
  async video(path: string, type: string) {
    const created: string[] = []
    const revoked: string[] = []
    const create = URL.createObjectURL
    const revoke = URL.revokeObjectURL
    URL.createObjectURL = (b) => {
      const u = create(b)
      created.push(u)
      return u
    }
    URL.revokeObjectURL = (u) => {
      revoked.push(u)
      revoke(u)
    }
    try {
      const info = await videoInfo(await fileAt(path, 'v', type))
      return { info, created: created.length, revoked: revoked.length, videos: document.querySelectorAll('video').length }
    } finally {
      URL.createObjectURL = create
      URL.revokeObjectURL = revoke
    }
  },
  async preview(url: string) {
    const t0 = performance.now()
    const got = await fetchLinkPreview(url, { toJpeg: async () => undefined })
    return { got: got ?? null, ms: performance.now() - t0 }
  },
  canPlay: (type: string) => document.createElement('video').canPlayType(type),
  /** Prepares and uploads a file as the sender's page does; answers the reference. */
  async send(base: string, grant: unknown, path: string, name: string, type: string, original: boolean) {
    const api = signedIn(base, grant)
    try {
      const prepared = await prepareMedia(await fileAt(path, name, type), original)
      return await uploadAttachment(api, { ...prepared, kind: 'image' })
    } finally {
      api.stop()
    }
  },
  /** Sends a file to be seen once; answers the message the engine was handed. */
  async viewOnce(base: string, grant: unknown, path: string, name: string, type: string) {
    const api = signedIn(base, grant)
    const sent: { type: string; body: Record<string, unknown> }[] = []
    try {
      const sender = new AttachmentSender({
        api,
        engine: () => ({ sendMessage: async (_conv, type, body) => void sent.push({ type, body }) }),
        assertNoWhisper: () => {},
      })
      await sender.sendViewOnce('u:peer', await fileAt(path, name, type))
      return sent[0]
    } finally {
      api.stop()
    }
  },
  /** Opens a received reference; answers the plain bytes in Base64. */
  async open(base: string, grant: unknown, ref: AttachmentRef) {
    const api = signedIn(base, grant)
    try {
      return bytesToBase64(await downloadAttachment(api, ref))
    } finally {
      api.stop()
    }
  },
  /** Records 1.5 s from the microphone, as the recorder does, and uploads it as a voice note. */
  async recordVoice(base: string, grant: unknown) {
    const api = signedIn(base, grant)
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true })
    try {
      const mime = pickRecorderMime((m) => MediaRecorder.isTypeSupported(m))
      const recorder = new MediaRecorder(stream, { mimeType: mime })
      const chunks: Blob[] = []
      recorder.ondataavailable = (e) => chunks.push(e.data)
      const stopped = new Promise((r) => (recorder.onstop = r))
      recorder.start(100)
      await new Promise((r) => setTimeout(r, 1_500))
      recorder.stop()
      await stopped
      const data = new Uint8Array(await new Blob(chunks).arrayBuffer())
      const audio = new AudioContext()
      const decoded = await audio.decodeAudioData(data.slice().buffer)
      await audio.close()
      const waveform = encodeWaveform(computeWaveform(decoded.getChannelData(0)))
      return await uploadAttachment(api, { data, name: 'voice.webm', mime, kind: 'voice', duration_ms: decoded.duration * 1000, waveform })
    } finally {
      for (const t of stream.getTracks()) t.stop()
      api.stop()
    }
  },
  /** Opens a received voice note and plays it for a moment. */
  async playVoice(base: string, grant: unknown, ref: AttachmentRef) {
    const api = signedIn(base, grant)
    try {
      const data = await downloadAttachment(api, ref)
      const url = URL.createObjectURL(safeMediaBlob(data, ref.mime))
      const el = new Audio(url)
      el.muted = true
      await el.play()
      await new Promise((r) => setTimeout(r, 600))
      const played = el.currentTime
      el.pause()
      URL.revokeObjectURL(url)
      return { playable: canPlayMime(ref.mime, 'audio'), played, bars: waveformBars(ref.waveform) }
    } finally {
      api.stop()
    }
  },
  /** The link a text would be sent with, previews on. */
  async linkFor(base: string, grant: unknown, text: string) {
    const api = signedIn(base, grant)
    try {
      const link = await linkForSending(text, {
        enabled: () => true,
        cache: new PreviewCache(),
        fetchPreview: (url) => fetchLinkPreview(url, { toJpeg: async () => undefined }),
        api,
      })
      return link ?? null
    } finally {
      api.stop()
    }
  },
}

;(window as unknown as { media: typeof media }).media = media
