import { decryptBlob } from '../attachmentCipher'
import { type AttachmentRef, isAttachmentRef } from '../attachmentRef'
import { groupForSending } from '../bodies'
import { isImageMime, kindForMime, safeMediaBlob } from './mediaTypes'
import { imageThumbnail, type ImageCodec, type MediaFile, prepareMedia, videoInfo, type VideoInfo } from './processing'
import { AttachmentsDisabledError, downloadAttachment, uploadAttachment, type UploadApi, type UploadInput } from './transfer'

export const ATTACHMENT_CACHE_SIZE = 40

/** Object addresses of opened attachments, the oldest revoked beyond the limit. */
export class AttachmentCache {
  private readonly entries = new Map<string, { url: string; data: Uint8Array }>()

  constructor(
    readonly limit = ATTACHMENT_CACHE_SIZE,
    private readonly urls: { create(b: Blob): string; revoke(url: string): void } = {
      create: (b) => URL.createObjectURL(b),
      revoke: (u) => URL.revokeObjectURL(u),
    },
  ) {}

  get(fileId: string): { url: string; data: Uint8Array } | undefined {
    const hit = this.entries.get(fileId)
    if (hit) {
      this.entries.delete(fileId)
      this.entries.set(fileId, hit)
    }
    return hit
  }

  put(fileId: string, data: Uint8Array, mime: string): { url: string; data: Uint8Array } {
    this.remove(fileId)
    const entry = { url: this.urls.create(safeMediaBlob(data, mime)), data }
    this.entries.set(fileId, entry)
    while (this.entries.size > this.limit) this.remove(this.entries.keys().next().value!)
    return entry
  }

  /** Revokes one file's address: its message was removed, expired or opened once. */
  remove(fileId: string): void {
    const entry = this.entries.get(fileId)
    if (!entry) return
    this.entries.delete(fileId)
    this.urls.revoke(entry.url)
  }

  clear(): void {
    for (const id of [...this.entries.keys()]) this.remove(id)
  }

  get size(): number {
    return this.entries.size
  }
}

/** Where the senders put a finished message; the store supplies it from the running engine. */
export interface MessageSink {
  sendMessage(conv: string, type: string, body: Record<string, unknown>): Promise<unknown>
}

export interface SenderDeps {
  api: UploadApi
  /** The running engine's sending entry (with the conversation's timer and whisper list), else null. */
  engine(): MessageSink | null
  /** Throws the store's whisper refusal when the conversation is in whisper mode. */
  assertNoWhisper(conv: string): void
  fetch?: typeof fetch
  codec?: ImageCodec
  /** Video facts; the browser's by default. */
  videoInfo?: (file: Blob) => Promise<VideoInfo>
  /** The ciphertext of a file kept on this device (restored from a backup), else null. */
  localCopy?: (fileId: string) => Promise<Uint8Array | null>
}

/** State the store exposes; pass a reactive object to make it visible. */
export interface SenderState {
  /** undefined until known. */
  attachmentsEnabled: boolean | undefined
  /** Names of the files uploading now, per conversation. */
  uploading: Record<string, string[]>
}

export interface VoiceRecording {
  blob: Blob
  mime: string
  duration_ms: number
  waveform: string
}

const isMediaFile = (f: MediaFile) => isImageMime(f.type) || f.type.toLowerCase().startsWith('video/')

/** File, photo, voice and view-once sending on top of the message engine. */
export class AttachmentSender {
  readonly cache = new AttachmentCache()

  constructor(
    private readonly deps: SenderDeps,
    readonly state: SenderState = { attachmentsEnabled: undefined, uploading: {} },
  ) {}

  private ready(): MessageSink | null {
    const engine = this.deps.engine()
    if (!engine) return null
    if (this.state.attachmentsEnabled === false) throw new AttachmentsDisabledError()
    return engine
  }

  private async upload(conv: string, input: UploadInput): Promise<AttachmentRef> {
    const list = (this.state.uploading[conv] ??= [])
    list.push(input.name)
    try {
      const ref = await uploadAttachment(this.deps.api, input, { fetch: this.deps.fetch })
      this.cache.put(ref.file_id, input.data, ref.mime)
      return ref
    } catch (err) {
      if (err instanceof AttachmentsDisabledError) this.state.attachmentsEnabled = false
      throw err
    } finally {
      const current = this.state.uploading[conv] ?? []
      const i = current.indexOf(input.name)
      if (i >= 0) current.splice(i, 1)
      if (current.length === 0) delete this.state.uploading[conv]
    }
  }

  /** Thumbnail or video facts; best effort. */
  private async facts(data: Uint8Array, mime: string): Promise<Partial<UploadInput>> {
    const blob = new Blob([data as Uint8Array<ArrayBuffer>], { type: mime })
    try {
      if (isImageMime(mime)) return (await imageThumbnail(blob, this.deps.codec)) ?? {}
      if (mime.toLowerCase().startsWith('video/')) return await (this.deps.videoInfo ?? videoInfo)(blob)
    } catch {
      // sent without them
    }
    return {}
  }

  /** A file as it is. */
  async sendFile(conv: string, file: MediaFile): Promise<AttachmentRef | undefined> {
    const engine = this.ready()
    if (!engine) return undefined
    const data = new Uint8Array(await file.arrayBuffer())
    const mime = file.type || 'application/octet-stream'
    const name = file.name || 'file'
    const ref = await this.upload(conv, { data, name, mime, kind: kindForMime(mime), ...(await this.facts(data, mime)) })
    await engine.sendMessage(conv, 'attachment', { ...ref })
    return ref
  }

  /** Photos and videos processed for privacy and size, in albums of up to ten. */
  async sendMedia(conv: string, files: readonly MediaFile[], original: boolean, spoiler: boolean): Promise<void> {
    const engine = this.ready()
    if (!engine) return
    for (const group of groupForSending(files, isMediaFile)) {
      if (group.length === 1 && !isMediaFile(group[0]!)) {
        await this.sendFile(conv, group[0]!)
        continue
      }
      const refs: AttachmentRef[] = []
      for (const file of group) {
        const prepared = await prepareMedia(file, original, this.deps.codec)
        const facts = await this.facts(prepared.data, prepared.mime)
        refs.push(await this.upload(conv, { ...prepared, kind: kindForMime(prepared.mime), ...facts }))
      }
      const flag = spoiler ? { spoiler: true } : {}
      if (refs.length === 1) await engine.sendMessage(conv, 'attachment', { ...refs[0]!, ...flag })
      else await engine.sendMessage(conv, 'album', { items: refs, ...flag })
    }
  }

  async sendVoice(conv: string, rec: VoiceRecording, now = new Date()): Promise<AttachmentRef | undefined> {
    const engine = this.ready()
    if (!engine) return undefined
    const mime = rec.mime.toLowerCase()
    const ext = mime.includes('ogg') ? 'ogg' : mime.includes('mp4') ? 'm4a' : 'webm'
    const name = 'voice-' + now.toISOString().replace(/[:.]/g, '-') + '.' + ext
    const data = new Uint8Array(await rec.blob.arrayBuffer())
    const ref = await this.upload(conv, { data, name, mime: rec.mime, kind: 'voice', duration_ms: rec.duration_ms, waveform: rec.waveform })
    await engine.sendMessage(conv, 'attachment', { ...ref })
    return ref
  }

  /** A photo or video shown once: stripped of its metadata at full size, without a thumbnail. */
  async sendViewOnce(conv: string, file: MediaFile): Promise<AttachmentRef | undefined> {
    const engine = this.ready()
    if (!engine) return undefined
    this.deps.assertNoWhisper(conv)
    if (!isMediaFile(file)) throw new Error('once_media_only')
    const prepared = await prepareMedia(file, true, this.deps.codec)
    const ref = await this.upload(conv, { ...prepared, kind: kindForMime(prepared.mime) })
    this.cache.remove(ref.file_id)
    await engine.sendMessage(conv, 'view_once', { ...ref })
    return ref
  }

  /** A saved custom sticker: its stored picture as an image attachment marked as a sticker. */
  async sendCustom(conv: string, sticker: { data: Uint8Array; mime: string }): Promise<AttachmentRef | undefined> {
    const engine = this.ready()
    if (!engine) return undefined
    const ref = await this.upload(conv, { data: sticker.data, name: 'sticker.png', mime: sticker.mime, kind: 'image' })
    await engine.sendMessage(conv, 'attachment', { ...ref, sticker: true })
    return ref
  }

  /** An opened attachment: from the cache, else downloaded; a failure caches nothing. */
  async attachment(ref: AttachmentRef): Promise<{ url: string; data: Uint8Array }> {
    if (!isAttachmentRef(ref)) throw new TypeError('not an attachment reference')
    const hit = this.cache.get(ref.file_id)
    if (hit) return hit
    const data = (await this.kept(ref)) ?? (await downloadAttachment(this.deps.api, ref, { fetch: this.deps.fetch }))
    return this.cache.put(ref.file_id, data, ref.mime)
  }

  /** The file from this device's own copy; a copy that does not check out is left for the server's. */
  private async kept(ref: AttachmentRef): Promise<Uint8Array | null> {
    try {
      const copy = await this.deps.localCopy?.(ref.file_id)
      return copy ? await decryptBlob(copy, ref) : null
    } catch {
      return null
    }
  }
}
