import { ApiError } from '../../net/apiError'
import { AttachmentError, decryptBlob, encryptBlob } from '../attachmentCipher'
import type { AttachmentKind, AttachmentRef } from '../attachmentRef'

/** 63FFFF0 hexadecimal: the ciphertext with its 16-byte tag stays within 100 MiB of storage. */
export const MAX_ATTACHMENT_BYTES = 104_857_584

export class AttachmentsDisabledError extends Error {
  constructor() {
    super('attachments are not enabled on this server')
    this.name = 'AttachmentsDisabledError'
  }
}

/** The parts of the API client the transfer needs. */
export interface UploadApi {
  createUpload(size: number, purpose?: string): Promise<unknown>
  downloadUrl(fileId: string): Promise<unknown>
}

export interface UploadInput {
  data: Uint8Array
  name: string
  mime?: string
  kind?: AttachmentKind
  thumb?: string
  w?: number
  h?: number
  duration_ms?: number
  waveform?: string
}

type Fetch = typeof fetch
type Bytes = Uint8Array<ArrayBuffer>

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null
}

function disabledOr(err: unknown): unknown {
  return err instanceof ApiError && err.status === 501 ? new AttachmentsDisabledError() : err
}

/** The ticket's headers without the ones the browser sets, with a content type. */
export function uploadHeaders(ticketHeaders: unknown): Record<string, string> {
  const headers: Record<string, string> = {}
  for (const [name, value] of Object.entries(record(ticketHeaders) ?? {})) {
    const lower = name.toLowerCase()
    if (lower === 'content-length' || lower === 'host' || typeof value !== 'string') continue
    headers[name] = value
  }
  if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
    headers['Content-Type'] = 'application/octet-stream'
  }
  return headers
}

/** Encrypts, uploads through a ticket and answers the reference to send. */
export async function uploadAttachment(
  api: UploadApi,
  input: UploadInput,
  options: { fetch?: Fetch; purpose?: string } = {},
): Promise<AttachmentRef> {
  const doFetch = options.fetch ?? fetch
  const blob = await encryptBlob(input.data)
  let answer: unknown
  try {
    answer = await api.createUpload(blob.ciphertext.length, options.purpose)
  } catch (err) {
    throw disabledOr(err)
  }
  const ticket = record(answer)
  if (!ticket || typeof ticket.file_id !== 'string' || typeof ticket.upload_url !== 'string') {
    throw new AttachmentError('upload_failed', 'upload rejected: bad ticket')
  }
  const method = typeof ticket.method === 'string' && ticket.method ? ticket.method : 'PUT'
  let res: Response
  try {
    res = await doFetch(ticket.upload_url, {
      method,
      headers: uploadHeaders(ticket.headers),
      body: blob.ciphertext as Bytes,
      credentials: 'omit',
    })
  } catch {
    throw new AttachmentError('upload_failed', 'network error while uploading')
  }
  if (!res.ok) throw new AttachmentError('upload_failed', 'upload rejected: HTTP ' + res.status)
  const ref: AttachmentRef = {
    kind: input.kind ?? 'file',
    file_id: ticket.file_id,
    name: input.name,
    mime: input.mime || 'application/octet-stream',
    size: input.data.length,
    sha256: blob.sha256,
    key: blob.key,
    iv: blob.iv,
  }
  if (input.thumb !== undefined) ref.thumb = input.thumb
  if (input.w !== undefined && input.h !== undefined) {
    ref.w = input.w
    ref.h = input.h
  }
  if (typeof input.duration_ms === 'number' && input.duration_ms >= 0) ref.duration_ms = Math.round(input.duration_ms)
  if (input.waveform !== undefined) ref.waveform = input.waveform
  return ref
}

/** Fetches the encrypted file with a plain GET (no API credentials), checks and decrypts it. */
export async function downloadAttachment(
  api: UploadApi,
  ref: Pick<AttachmentRef, 'file_id' | 'key' | 'iv' | 'sha256'>,
  options: { fetch?: Fetch } = {},
): Promise<Uint8Array> {
  const doFetch = options.fetch ?? fetch
  let answer: unknown
  try {
    answer = await api.downloadUrl(ref.file_id)
  } catch (err) {
    throw disabledOr(err)
  }
  const url = record(answer)?.download_url
  if (typeof url !== 'string') throw new AttachmentError('download_failed', 'download failed: bad answer')
  let res: Response
  let bytes: Uint8Array
  try {
    res = await doFetch(url, { method: 'GET', credentials: 'omit' })
    if (res.ok) bytes = new Uint8Array(await res.arrayBuffer())
  } catch {
    throw new AttachmentError('download_failed', 'network error while downloading')
  }
  if (!res.ok) throw new AttachmentError('download_failed', 'download failed: HTTP ' + res.status)
  return decryptBlob(bytes!, ref)
}
