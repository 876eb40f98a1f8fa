import { bytesToBase64 } from '../../app/base64'
import { IMAGE_MIMES, THUMB_MAX_CHARS } from './mediaTypes'
import { stripJpegMetadata, stripPngMetadata, stripVideoLocation } from './metadata'

export const PHOTO_MAX_SIDE = 2_560
export const PHOTO_QUALITY = 0.85
export const FULL_SIZE_QUALITY = 0.95
export const THUMB_SIDE = 320
export const THUMB_QUALITY = 0.6
export const VIDEO_STEP_MS = 8_000

/** A file to process: what the picker or drop hands over. */
export interface MediaFile {
  readonly name: string
  readonly type: string
  readonly size: number
  arrayBuffer(): Promise<ArrayBuffer>
}

export interface PreparedMedia {
  data: Uint8Array
  name: string
  mime: string
}

export class MediaUnreadableError extends Error {
  constructor() {
    super('media_unreadable')
    this.name = 'MediaUnreadableError'
  }
}

/** A decoded picture, already turned upright. */
export interface DecodedImage {
  width: number
  height: number
  source: CanvasImageSource
  close(): void
}

/** The platform's picture decoder and JPEG encoder; tests put their own in its place. */
export interface ImageCodec {
  decode(blob: Blob): Promise<DecodedImage | null>
  /** Paints the picture on white at the given size and encodes it as JPEG. */
  encodeJpeg(image: DecodedImage, width: number, height: number, quality: number): Promise<Uint8Array | null>
}

// A 4 × 2 JPEG tagged "rotate 90" (made by web/scripts/make-metadata-fixtures.sh).
const ORIENTATION_PROBE = '/9j/4QBiRXhpZgAATU0AKgAAAAgABQESAAMAAAABAAYAAAEaAAUAAAABAAAASgEbAAUAAAABAAAAUgEoAAMAAAABAAIAAAITAAMAAAABAAEAAAAAAAAAAABIAAAAAQAAAEgAAAAB/9sAQwAIPj5JPklVVVVVVVVkXWRoaGhkZGRkaGhocHBwg4ODcHBwaGhwcHx8g4OPk4+Hh4OHk5Obm5u6urKy2dng/////8QATQABAQAAAAAAAAAAAAAAAAAAAAYBAQEBAAAAAAAAAAAAAAAAAAAGBxABAAAAAAAAAAAAAAAAAAAAABEBAAAAAAAAAAAAAAAAAAAAAP/AABEIAAIABAMBEgACEgADEgD/2gAMAwEAAhEDEQA/AIsSg38f/9k='

function base64Blob(text: string, type: string): Blob {
  const raw = atob(text)
  return new Blob([Uint8Array.from(raw, (c) => c.charCodeAt(0))], { type })
}

async function bitmapDecode(blob: Blob): Promise<DecodedImage> {
  const bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image' })
  return { width: bitmap.width, height: bitmap.height, source: bitmap, close: () => bitmap.close() }
}

/** Decodes through an image element, which applies the orientation tag on its own. */
async function elementDecode(blob: Blob): Promise<DecodedImage> {
  const url = URL.createObjectURL(blob)
  const img = new Image()
  try {
    img.src = url
    await img.decode()
  } catch (err) {
    URL.revokeObjectURL(url)
    throw err
  }
  return { width: img.naturalWidth, height: img.naturalHeight, source: img, close: () => URL.revokeObjectURL(url) }
}

let bitmapTurns: Promise<boolean> | undefined

/** Whether this engine's bitmaps honour the orientation tag; asked once. */
function bitmapsHonourOrientation(): Promise<boolean> {
  bitmapTurns ??= (async () => {
    if (typeof createImageBitmap !== 'function') return false
    try {
      const probe = await bitmapDecode(base64Blob(ORIENTATION_PROBE, 'image/jpeg'))
      probe.close()
      return probe.width === 2 && probe.height === 4
    } catch {
      return false
    }
  })()
  return bitmapTurns
}

function canvas(width: number, height: number): HTMLCanvasElement | OffscreenCanvas {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height)
  const c = document.createElement('canvas')
  c.width = width
  c.height = height
  return c
}

async function canvasJpeg(c: HTMLCanvasElement | OffscreenCanvas, quality: number): Promise<Blob | null> {
  if ('convertToBlob' in c) return c.convertToBlob({ type: 'image/jpeg', quality })
  return new Promise((resolve) => c.toBlob(resolve, 'image/jpeg', quality))
}

/** Paints a source on white at the given size as a JPEG. */
export async function drawJpeg(source: CanvasImageSource, width: number, height: number, quality: number): Promise<Uint8Array | null> {
  const c = canvas(width, height)
  const g = c.getContext('2d') as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null
  if (!g) return null
  g.fillStyle = '#fff'
  g.fillRect(0, 0, width, height)
  g.drawImage(source, 0, 0, width, height)
  const blob = await canvasJpeg(c, quality)
  return blob ? new Uint8Array(await blob.arrayBuffer()) : null
}

export const browserCodec: ImageCodec = {
  async decode(blob) {
    try {
      return (await bitmapsHonourOrientation()) ? await bitmapDecode(blob) : await elementDecode(blob)
    } catch {
      return null
    }
  },
  encodeJpeg: (image, width, height, quality) => drawJpeg(image.source, width, height, quality),
}

export interface Reencoded {
  data: Uint8Array
  w: number
  h: number
  /** The source picture's size, upright. */
  srcW: number
  srcH: number
}

async function asBlob(file: MediaFile | Blob, bytes?: Uint8Array): Promise<Blob> {
  if (bytes) return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: file.type })
  return file instanceof Blob ? file : new Blob([await file.arrayBuffer()], { type: file.type })
}

/** Decodes upright, scales so the longest side is at most `side` (0 keeps the size), JPEG on white. */
export async function reencodeImage(
  file: MediaFile | Blob,
  side: number,
  quality: number,
  codec: ImageCodec = browserCodec,
): Promise<Reencoded | undefined> {
  let image: DecodedImage | null = null
  try {
    image = await codec.decode(await asBlob(file))
    if (!image || !(image.width > 0) || !(image.height > 0)) return undefined
    const longest = Math.max(image.width, image.height)
    const scale = side > 0 ? Math.min(1, side / longest) : 1
    const w = Math.max(1, Math.round(image.width * scale))
    const h = Math.max(1, Math.round(image.height * scale))
    const data = await codec.encodeJpeg(image, w, h, quality)
    return data ? { data, w, h, srcW: image.width, srcH: image.height } : undefined
  } catch {
    return undefined
  } finally {
    image?.close()
  }
}

/** The name with its extension (1-5 letters or digits) replaced by ".jpg". */
export function jpegName(name: string): string {
  return (name.replace(/\.[A-Za-z0-9]{1,5}$/, '') || 'photo') + '.jpg'
}

function normalImageType(mime: string): string {
  const lower = mime.trim().toLowerCase()
  return lower === 'image/jpg' ? 'image/jpeg' : lower
}

/**
 * Makes a photo or video fit to send: videos lose their location texts, photos are re-encoded
 * smaller or stripped of metadata; a picture that can be neither stripped nor decoded is refused.
 */
export async function prepareMedia(file: MediaFile, original: boolean, codec: ImageCodec = browserCodec): Promise<PreparedMedia> {
  const name = file.name || 'file'
  const bytes = new Uint8Array(await file.arrayBuffer())
  const type = normalImageType(file.type)
  if (type.startsWith('video/')) return { data: stripVideoLocation(bytes), name, mime: file.type }
  if (!IMAGE_MIMES.includes(type)) return { data: bytes, name, mime: file.type }
  if (!original && type !== 'image/gif') {
    const small = await reencodeImage(new Blob([bytes], { type }), PHOTO_MAX_SIDE, PHOTO_QUALITY, codec)
    if (small && small.data.length < bytes.length) return { data: small.data, name: jpegName(name), mime: 'image/jpeg' }
  }
  let stripped: Uint8Array | undefined
  if (type === 'image/jpeg') stripped = stripJpegMetadata(bytes)
  else if (type === 'image/png') stripped = stripPngMetadata(bytes)
  else if (type === 'image/gif' || type === 'image/bmp') stripped = bytes
  if (stripped) return { data: stripped, name, mime: file.type }
  const full = await reencodeImage(new Blob([bytes], { type }), 0, FULL_SIZE_QUALITY, codec)
  if (full) return { data: full.data, name: jpegName(name), mime: 'image/jpeg' }
  throw new MediaUnreadableError()
}

export interface Thumbnail {
  thumb: string
  w: number
  h: number
}

/** A small JPEG of a picture in Base64 with the source's size, or nothing. */
export async function imageThumbnail(file: MediaFile | Blob, codec: ImageCodec = browserCodec): Promise<Thumbnail | undefined> {
  if (!IMAGE_MIMES.includes(file.type.toLowerCase())) return undefined
  const small = await reencodeImage(file, THUMB_SIDE, THUMB_QUALITY, codec)
  if (!small) return undefined
  const thumb = bytesToBase64(small.data)
  return thumb.length <= THUMB_MAX_CHARS ? { thumb, w: small.srcW, h: small.srcH } : undefined
}

export interface VideoInfo {
  duration_ms?: number
  w?: number
  h?: number
  thumb?: string
}

function once(el: HTMLVideoElement, event: string, timeoutMs: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = (ok: boolean) => {
      clearTimeout(timer)
      el.removeEventListener(event, onOk)
      el.removeEventListener('error', onErr)
      if (ok) resolve()
      else reject(new Error('video ' + event + ' failed'))
    }
    const onOk = () => done(true)
    const onErr = () => done(false)
    const timer = setTimeout(onErr, timeoutMs)
    el.addEventListener(event, onOk)
    el.addEventListener('error', onErr)
  })
}

/** Duration, size and a poster frame of a video, as far as the engine can tell within the time-out. */
export async function videoInfo(
  file: MediaFile | Blob,
  timeoutMs = VIDEO_STEP_MS,
  doc: Document = document,
  toJpeg: typeof drawJpeg = drawJpeg,
): Promise<VideoInfo> {
  const info: VideoInfo = {}
  const url = URL.createObjectURL(await asBlob(file))
  const el = doc.createElement('video')
  try {
    el.muted = true
    el.playsInline = true
    el.preload = 'metadata'
    const loaded = once(el, 'loadedmetadata', timeoutMs)
    el.src = url
    await loaded
    if (Number.isFinite(el.duration) && el.duration >= 0) info.duration_ms = Math.round(el.duration * 1000)
    if (el.videoWidth > 0 && el.videoHeight > 0) {
      info.w = el.videoWidth
      info.h = el.videoHeight
    }
    if (info.w === undefined || info.h === undefined) return info
    const seeked = once(el, 'seeked', timeoutMs)
    el.currentTime = Math.min(1, (info.duration_ms ?? 0) / 2000)
    await seeked
    const scale = Math.min(1, THUMB_SIDE / Math.max(info.w, info.h))
    const jpeg = await toJpeg(el, Math.max(1, Math.round(info.w * scale)), Math.max(1, Math.round(info.h * scale)), THUMB_QUALITY)
    const thumb = jpeg ? bytesToBase64(jpeg) : ''
    if (thumb && thumb.length <= THUMB_MAX_CHARS) info.thumb = thumb
    return info
  } catch {
    return info
  } finally {
    el.removeAttribute('src')
    el.load()
    el.remove()
    URL.revokeObjectURL(url)
  }
}
