// Entry bundled for the media tests: the page's processing routines, reachable from the test.
import { bytesToBase64 } from '../../../web/src/app/base64'
import type { AttachmentRef } from '../../../web/src/messaging/attachmentRef'
import { fetchLinkPreview, linkForSending, PreviewCache } from '../../../web/src/messaging/media/linkFetch'
import { imageThumbnail, prepareMedia, reencodeImage, videoInfo } from '../../../web/src/messaging/media/processing'
import { downloadAttachment, uploadAttachment } from '../../../web/src/messaging/media/transfer'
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
  /** Opens a received reference; answers the plain bytes in Base64. */
  async open(base: string, grant: unknown, ref: AttachmentRef) {
    const api = signedIn(base, grant)
    try {
      return bytesToBase64(await downloadAttachment(api, ref))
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
