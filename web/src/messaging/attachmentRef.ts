export type AttachmentKind = 'image' | 'video' | 'voice' | 'file'

/** The reference to an encrypted file inside a message body. */
export interface AttachmentRef {
  kind?: AttachmentKind
  file_id: string
  name: string
  mime: string
  size: number
  sha256: string
  key: string
  iv: string
  thumb?: string
  w?: number
  h?: number
  duration_ms?: number
  waveform?: string
  sticker?: boolean
  spoiler?: boolean
}

const FILE_ID = /^[A-Za-z0-9-]{1,64}$/

export function isAttachmentRef(value: unknown): value is AttachmentRef {
  if (typeof value !== 'object' || value === null) return false
  const r = value as Record<string, unknown>
  const text = (k: string) => typeof r[k] === 'string'
  const optional = (k: string, type: 'string' | 'number') => r[k] === undefined || typeof r[k] === type
  return (
    typeof r.file_id === 'string' &&
    FILE_ID.test(r.file_id) &&
    ['key', 'iv', 'sha256', 'name', 'mime'].every(text) &&
    typeof r.size === 'number' &&
    optional('thumb', 'string') &&
    optional('kind', 'string') &&
    optional('waveform', 'string') &&
    optional('duration_ms', 'number')
  )
}

export function isMediaRef(value: unknown): value is AttachmentRef {
  return isAttachmentRef(value) && (value.kind === 'image' || value.kind === 'video')
}

const COPIED = ['kind', 'thumb', 'w', 'h', 'duration_ms', 'waveform'] as const

/** The reference as it is forwarded: the file members plus the optional ones that are present. */
export function copyAttachmentRef(ref: AttachmentRef): AttachmentRef {
  const { file_id, name, mime, size, sha256, key, iv } = ref
  const copy: AttachmentRef = { file_id, name, mime, size, sha256, key, iv }
  for (const k of COPIED) if (ref[k] !== undefined) Object.assign(copy, { [k]: ref[k] })
  return copy
}
