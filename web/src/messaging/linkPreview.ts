import type { AttachmentRef } from './attachmentRef'

/** The uploaded preview picture: an image/jpeg attachment without a name of its own. */
export interface PreviewImage {
  file_id: string
  size: number
  sha256: string
  key: string
  iv: string
  w: number
  h: number
}

export interface LinkPreview {
  url: string
  title?: string
  desc?: string
  site?: string
  image?: PreviewImage
}

export const MAX_URL_LENGTH = 2_048
const MAX_PREVIEW_IMAGE_BYTES = 204_800
const MAX_IMAGE_SIDE = 10_000
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/

/** An http(s) address of at most 2,048 characters with a host name. */
export function isWebUrl(text: unknown): text is string {
  if (typeof text !== 'string' || text.length > MAX_URL_LENGTH) return false
  try {
    const url = new URL(text)
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== ''
  } catch {
    return false
  }
}

// Control, zero-width and bidirectional characters.
const INVISIBLE = /[\p{Cc}\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/gu

/** Invisible characters become spaces, white space runs one space, cut to `max` code points. */
export function cleanPreviewText(text: unknown, max: number): string | undefined {
  if (typeof text !== 'string') return undefined
  const clean = [...text.replace(INVISIBLE, ' ').replace(/\s+/g, ' ').trim()].slice(0, max).join('')
  return clean || undefined
}

/** The uploaded picture as far as it is valid (whole-pixel sizes), else nothing. */
export function parsePreviewImage(value: unknown): PreviewImage | undefined {
  if (typeof value !== 'object' || value === null) return undefined
  const r = value as Record<string, unknown>
  const side = (v: unknown) => typeof v === 'number' && v >= 1 && v <= MAX_IMAGE_SIDE
  const b64 = (v: unknown): v is string => typeof v === 'string' && BASE64.test(v)
  if (
    typeof r.file_id !== 'string' ||
    !FILE_ID.test(r.file_id) ||
    typeof r.size !== 'number' ||
    !(r.size >= 1 && r.size <= MAX_PREVIEW_IMAGE_BYTES) ||
    !b64(r.sha256) ||
    !b64(r.key) ||
    !b64(r.iv) ||
    !side(r.w) ||
    !side(r.h)
  ) {
    return undefined
  }
  return {
    file_id: r.file_id,
    size: r.size,
    sha256: r.sha256,
    key: r.key,
    iv: r.iv,
    w: Math.round(r.w as number),
    h: Math.round(r.h as number),
  }
}

/** The preview as far as it is valid for this text; nothing when it is not about the text. */
export function parseLinkPreview(link: unknown, text: string): LinkPreview | undefined {
  if (typeof link !== 'object' || link === null) return undefined
  const r = link as Record<string, unknown>
  if (!isWebUrl(r.url) || !text.includes(r.url)) return undefined
  const preview: LinkPreview = { url: r.url }
  const title = cleanPreviewText(r.title, 200)
  const desc = cleanPreviewText(r.desc, 300)
  const site = cleanPreviewText(r.site, 100)
  const image = parsePreviewImage(r.image)
  if (title) preview.title = title
  if (desc) preview.desc = desc
  if (site) preview.site = site
  if (image) preview.image = image
  return title || desc || image ? preview : undefined
}

export function previewImageRef(image: PreviewImage): AttachmentRef {
  return { kind: 'image', name: 'preview.jpg', mime: 'image/jpeg', ...image }
}

// closing punctuation cut from the end of a found address: ASCII, then full-width and CJK forms
const TRAILING = /[.,;:!?')\]}>"\uFF09\u3002\uFF0E\uFF0C\u3001\uFF1B\uFF1A\uFF01\uFF1F\u300D\u300F\uFF63\u3011\u300B\u2026]+$/
const URL_RUN = /https?:\/\/[^\s<>"'`]+/i

const count = (text: string, c: string) => text.split(c).length - 1

/** The first web address in a text, without the punctuation that closes the sentence around it. */
export function firstUrl(text: string): string | undefined {
  const found = URL_RUN.exec(text)?.[0]
  if (!found) return undefined
  let run = TRAILING.exec(found)?.[0] ?? ''
  let kept = found.slice(0, found.length - run.length)
  while (run.startsWith(')') && count(kept, '(') > count(kept, ')')) {
    kept += ')'
    run = run.slice(1)
  }
  return isWebUrl(kept) ? kept : undefined
}
