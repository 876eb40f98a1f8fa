// Entry bundled for the media tests: the page's processing routines, reachable from the test.
import { bytesToBase64 } from '../../../web/src/app/base64'
import { fetchLinkPreview } from '../../../web/src/messaging/media/linkFetch'
import { imageThumbnail, prepareMedia, reencodeImage, videoInfo } from '../../../web/src/messaging/media/processing'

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
}

;(window as unknown as { media: typeof media }).media = media
