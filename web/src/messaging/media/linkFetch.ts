import { cleanPreviewText, firstUrl, type LinkPreview, parsePreviewImage } from '../linkPreview'
import { uploadAttachment, type UploadApi } from './transfer'

export const PREVIEW_TIMEOUT_MS = 5_000
export const PAGE_READ_BYTES = 524_288
export const PICTURE_READ_BYTES = 8_388_608
export const PREVIEW_PICTURE_MAX_BYTES = 204_800
export const PREVIEW_CACHE_SIZE = 20

export interface PreviewJpeg {
  data: Uint8Array
  w: number
  h: number
}

export interface FetchedPreview {
  preview: LinkPreview
  jpeg?: PreviewJpeg
}

export interface PreviewFetchOptions {
  fetch?: typeof fetch
  /** Re-encodes a picture to a JPEG of the given longest side and quality. */
  toJpeg(bytes: Uint8Array, side: number, quality: number): Promise<PreviewJpeg | undefined>
  timeoutMs?: number
}

const NAMED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' }

/** The few entities pages use in meta texts; any other stays as written. */
export function decodeEntities(text: string): string {
  return text.replace(/&(#[0-9]{1,8}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]+);/g, (whole, ref: string) => {
    if (ref[0] !== '#') return NAMED[ref] ?? whole
    const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10)
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return whole
    return String.fromCodePoint(code)
  })
}

const META = /<meta\b[^>]*>/gi
const ATTR = /([^\s=/<>"']+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+))/g

/** `property` or `name` (lower-cased) → decoded `content`, the first of each kept. */
export function scanMeta(html: string): Map<string, string> {
  const found = new Map<string, string>()
  for (const tag of html.matchAll(META)) {
    const attrs = new Map<string, string>()
    for (const a of tag[0].slice(5).matchAll(ATTR)) {
      const name = a[1]!.toLowerCase()
      if (!attrs.has(name)) attrs.set(name, a[2] ?? a[3] ?? a[4] ?? '')
    }
    const key = (attrs.get('property') ?? attrs.get('name'))?.toLowerCase()
    const content = attrs.get('content')
    if (key && content !== undefined && !found.has(key)) found.set(key, decodeEntities(content))
  }
  return found
}

function pageTitle(html: string): string | undefined {
  const m = /<title\b[^>]*>([\s\S]*?)<\/title\s*>/i.exec(html)
  return m ? decodeEntities(m[1]!) : undefined
}

/** At most `cap` bytes of the body, cancelling the rest; `whole` says whether it all fitted. */
async function readCapped(res: Response, cap: number): Promise<{ bytes: Uint8Array; whole: boolean }> {
  const reader = res.body?.getReader()
  if (!reader) return { bytes: new Uint8Array(0), whole: true }
  const parts: Uint8Array[] = []
  let size = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    parts.push(value)
    size += value.length
    if (size > cap) {
      await reader.cancel().catch(() => {})
      break
    }
  }
  const bytes = new Uint8Array(Math.min(size, cap))
  let at = 0
  for (const p of parts) {
    const n = Math.min(p.length, bytes.length - at)
    bytes.set(p.subarray(0, n), at)
    at += n
    if (at === bytes.length) break
  }
  return { bytes, whole: size <= cap }
}

function pictureAddress(meta: Map<string, string>, page: URL): URL | undefined {
  const raw = ['og:image:secure_url', 'og:image', 'og:image:url', 'twitter:image', 'twitter:image:src']
    .map((k) => meta.get(k)?.trim())
    .find((v) => v)
  if (!raw) return undefined
  try {
    const url = new URL(raw, page)
    if (url.protocol === 'https:') return url
    if (url.protocol === 'http:' && url.origin === page.origin) return url
  } catch {
    // not an address
  }
  return undefined
}

/** Title, description, site and a small picture of a linked page; nothing on any failure. */
export async function fetchLinkPreview(url: string, options: PreviewFetchOptions): Promise<FetchedPreview | undefined> {
  const doFetch = options.fetch ?? fetch
  const controller = new AbortController()
  // one timer for page and picture (the shell's engine has no AbortSignal.timeout)
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? PREVIEW_TIMEOUT_MS)
  const init: RequestInit = {
    credentials: 'omit',
    redirect: 'follow',
    referrerPolicy: 'no-referrer',
    signal: controller.signal,
  }
  try {
    const res = await doFetch(url, init)
    const type = res.headers.get('content-type')
    if (!res.ok || (type !== null && !/text\/html|application\/xhtml/i.test(type))) {
      await res.body?.cancel().catch(() => {})
      return undefined
    }
    const html = new TextDecoder('utf-8').decode((await readCapped(res, PAGE_READ_BYTES)).bytes)
    const meta = scanMeta(html)
    const page = new URL(res.url || url)
    const title = cleanPreviewText(meta.get('og:title') ?? meta.get('twitter:title') ?? pageTitle(html), 200)
    const desc = cleanPreviewText(meta.get('og:description') ?? meta.get('twitter:description') ?? meta.get('description'), 300)
    const site = cleanPreviewText(meta.get('og:site_name') ?? page.hostname.replace(/^www\./i, ''), 100)
    const preview: LinkPreview = { url }
    if (title) preview.title = title
    if (desc) preview.desc = desc
    if (site) preview.site = site
    let jpeg: PreviewJpeg | undefined
    const picture = pictureAddress(meta, page)
    if (picture) jpeg = await fetchPicture(doFetch, picture.href, init, options)
    if (!title && !desc && !jpeg) return undefined
    return jpeg ? { preview, jpeg } : { preview }
  } catch {
    return undefined
  } finally {
    clearTimeout(timer)
  }
}

async function fetchPicture(
  doFetch: typeof fetch,
  url: string,
  init: RequestInit,
  options: PreviewFetchOptions,
): Promise<PreviewJpeg | undefined> {
  try {
    const res = await doFetch(url, init)
    const type = res.headers.get('content-type')
    if (!res.ok || (type !== null && !type.trim().toLowerCase().startsWith('image/'))) {
      await res.body?.cancel().catch(() => {})
      return undefined
    }
    const { bytes, whole } = await readCapped(res, PICTURE_READ_BYTES)
    if (!whole) return undefined
    const jpeg = await options.toJpeg(bytes, 640, 0.7)
    return jpeg && jpeg.data.length <= PREVIEW_PICTURE_MAX_BYTES ? jpeg : undefined
  } catch {
    return undefined
  }
}

/** Preview fetches by address, started early while typing; the oldest of 20 dropped. */
export class PreviewCache {
  private readonly entries = new Map<string, Promise<FetchedPreview | undefined>>()

  constructor(readonly limit = PREVIEW_CACHE_SIZE) {}

  get(url: string, start: (url: string) => Promise<FetchedPreview | undefined>): Promise<FetchedPreview | undefined> {
    let p = this.entries.get(url)
    if (!p) {
      p = start(url)
      this.entries.set(url, p)
      while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value!)
    }
    return p
  }
}

export interface LinkSendDeps {
  enabled(): boolean
  cache: PreviewCache
  fetchPreview(url: string): Promise<FetchedPreview | undefined>
  api: UploadApi
  fetch?: typeof fetch
}

/**
 * Starts the preview of the text's first address while the link-preview setting is on, and
 * gives it when it comes (nothing when off, without an address, or when the fetch fails).
 */
export async function prefetchLink(text: string, deps: LinkSendDeps): Promise<LinkPreview | undefined> {
  if (!deps.enabled()) return undefined
  const url = firstUrl(text)
  if (!url) return undefined
  const fetched = await deps.cache.get(url, deps.fetchPreview).catch(() => undefined)
  return fetched?.preview
}

/**
 * The `link` member for a text about to be sent: the preview with its picture uploaded. A failed
 * upload drops only the picture; a preview left with nothing is dropped.
 */
export async function linkForSending(text: string, deps: LinkSendDeps): Promise<LinkPreview | undefined> {
  if (!deps.enabled()) return undefined
  const url = firstUrl(text)
  if (!url) return undefined
  const fetched = await deps.cache.get(url, deps.fetchPreview).catch(() => undefined)
  if (!fetched || !text.includes(fetched.preview.url)) return undefined
  const preview: LinkPreview = { ...fetched.preview }
  if (fetched.jpeg) {
    try {
      const ref = await uploadAttachment(
        deps.api,
        { data: fetched.jpeg.data, name: 'preview.jpg', mime: 'image/jpeg', kind: 'image', w: fetched.jpeg.w, h: fetched.jpeg.h },
        { fetch: deps.fetch },
      )
      const image = parsePreviewImage(ref)
      if (image) preview.image = image
    } catch {
      // sent without the picture
    }
  }
  return preview.title || preview.desc || preview.image ? preview : undefined
}
