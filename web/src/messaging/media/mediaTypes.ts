import type { AttachmentKind, AttachmentRef } from '../attachmentRef'

export const IMAGE_MIMES: readonly string[] = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'image/avif', 'image/bmp']

export const PLAYABLE_MIMES: readonly string[] = [
  'audio/webm',
  'audio/ogg',
  'audio/opus',
  'audio/mp4',
  'audio/m4a',
  'audio/x-m4a',
  'audio/aac',
  'audio/mpeg',
  'audio/wav',
  'audio/x-wav',
  'audio/flac',
  'video/mp4',
  'video/webm',
  'video/ogg',
  'video/quicktime',
  'video/x-m4v',
]

/** Recorder types, most wanted first. */
export const RECORDER_MIMES: readonly string[] = [
  'audio/webm;codecs=opus',
  'audio/ogg;codecs=opus',
  'audio/mp4;codecs=opus',
  'audio/mp4',
  'audio/webm',
]

export const THUMB_MAX_CHARS = 48_000
export const SHOWN_THUMB_MAX_CHARS = 96_000
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/

/** The type before any parameters, lower-case and trimmed. */
export function baseMime(mime: string): string {
  return (mime.split(';')[0] ?? '').trim().toLowerCase()
}

export function isImageMime(mime: string): boolean {
  return IMAGE_MIMES.includes(mime.toLowerCase())
}

export function isPlayableMime(mime: string): boolean {
  return PLAYABLE_MIMES.includes(baseMime(mime))
}

export function kindForMime(mime: string): AttachmentKind {
  if (isImageMime(mime)) return 'image'
  if (mime.toLowerCase().startsWith('video/')) return 'video'
  return 'file'
}

/** The stored kind when it is one of the four and fits the type, else one chosen by type. */
export function attachmentKind(ref: Pick<AttachmentRef, 'kind' | 'mime'>): AttachmentKind {
  const k = ref.kind
  if (k === 'image') return isImageMime(ref.mime) ? 'image' : 'file'
  if (k === 'video' || k === 'voice' || k === 'file') return k
  return kindForMime(ref.mime)
}

/** A blob only ever typed as a picture, a playable medium or opaque bytes. */
export function safeMediaBlob(bytes: Uint8Array, mime: string): Blob {
  const lower = mime.toLowerCase()
  const type = isImageMime(lower) ? lower : isPlayableMime(lower) ? baseMime(lower) : 'application/octet-stream'
  return new Blob([bytes as Uint8Array<ArrayBuffer>], { type })
}

export function thumbDataUrl(thumb: string | undefined): string {
  if (!thumb || thumb.length > SHOWN_THUMB_MAX_CHARS || thumb.length % 4 !== 0 || !BASE64.test(thumb)) return ''
  return 'data:image/jpeg;base64,' + thumb
}

// control characters, characters file systems refuse, and bidirectional controls
const UNSAFE_NAME = /[\u0000-\u001f\u007f-\u009f<>:/\\|?*"\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g

/** A file name safe to offer for saving. */
export function safeFileName(name: string): string {
  const clean = name.replace(UNSAFE_NAME, '_').trim()
  return [...(clean || 'file')].slice(0, 180).join('')
}

/** Offers the bytes for download; the address is revoked after 30 s. */
export function saveBytes(bytes: Uint8Array, name: string, doc: Document = document): void {
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'application/octet-stream' }))
  const a = doc.createElement('a')
  a.href = url
  a.download = safeFileName(name)
  a.rel = 'noopener'
  doc.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 30_000)
}

/** The base type is on the list and the media element says it can play it. */
export function canPlayMime(mime: string, kind: 'audio' | 'video', doc: Document = document): boolean {
  const base = baseMime(mime)
  if (!PLAYABLE_MIMES.includes(base)) return false
  const el = doc.createElement(kind)
  return el.canPlayType(mime) !== '' || el.canPlayType(base) !== ''
}
