import { readFileSync } from 'node:fs'

import exifr from 'exifr'
import { describe, expect, it } from 'vitest'

import { ApiError } from '../../net/apiError'
import { AttachmentCache, AttachmentSender, type SenderDeps } from './sending'
import { AttachmentsDisabledError, type UploadApi } from './transfer'
import type { ImageCodec } from './processing'

const fixture = (name: string) => new Uint8Array(readFileSync(new URL('./fixtures/' + name, import.meta.url)))
const file = (bytes: Uint8Array, name: string, type: string) => new File([bytes as Uint8Array<ArrayBuffer>], name, { type })

// decodes everything as 4000 × 3000 and encodes to a few bytes
const codec: ImageCodec = {
  decode: async () => ({ width: 4000, height: 3000, source: {} as CanvasImageSource, close: () => {} }),
  encodeJpeg: async () => new Uint8Array(50).fill(1),
}

function setup(overrides: Partial<SenderDeps> = {}) {
  const blobs = new Map<string, Uint8Array>()
  const sent: { conv: string; type: string; body: Record<string, any> }[] = []
  let n = 0
  let seenUploading: string[][] = []
  const sender: AttachmentSender = new AttachmentSender({
    api: {
      createUpload: async () => ({ file_id: 'f' + ++n, upload_url: 'https://s.test/up/f' + n }),
      downloadUrl: async (id) => ({ download_url: 'https://s.test/down/' + id }),
    },
    engine: () => ({ sendMessage: async (conv, type, body) => void sent.push({ conv, type, body }) }),
    assertNoWhisper: () => {},
    codec,
    videoInfo: async () => ({ duration_ms: 1000, w: 32, h: 24 }),
    fetch: (async (url: string, init: RequestInit = {}) => {
      const id = url.split('/').pop()!
      if (url.includes('/up/')) {
        seenUploading.push([...(sender.state.uploading.c ?? [])])
        blobs.set(id, new Uint8Array(init.body as Uint8Array))
        return new Response(null, { status: 204 })
      }
      return new Response(blobs.get(id)! as Uint8Array<ArrayBuffer>)
    }) as typeof fetch,
    ...overrides,
  })
  return { sender, sent, blobs, uploading: () => seenUploading, reset: () => (seenUploading = []) }
}

describe('AttachmentSender', () => {
  it('sends a file as it is, with its name listed while it uploads', async () => {
    const { sender, sent, uploading } = setup()
    const bytes = fixture('gps-II.jpg')
    const ref = await sender.sendFile('c', file(bytes, 'raw.jpg', 'image/jpeg'))
    expect(uploading()).toEqual([['raw.jpg']])
    expect(sender.state.uploading).toEqual({})
    expect(sent).toEqual([{ conv: 'c', type: 'attachment', body: expect.objectContaining({ kind: 'image', name: 'raw.jpg', w: 4000, h: 3000 }) }])
    expect(ref!.thumb).toBeTruthy()
    const cached = await sender.attachment(ref!)
    expect(cached.data).toEqual(bytes)
    // downloaded again once evicted: the receiver's bytes are the sender's bytes
    sender.cache.clear()
    const opened = await sender.attachment(ref!)
    expect(opened.data).toEqual(bytes)
    expect(opened.url).not.toBe(cached.url)
  })

  it('sends photos and videos processed, as one attachment or an album, and other files alone', async () => {
    const { sender, sent } = setup()
    const photo = file(fixture('gps-MM.jpg'), 'a.jpg', 'image/jpeg')
    const video = file(fixture('location.mp4'), 'v.mp4', 'video/mp4')
    const doc = file(new Uint8Array([1, 2]), 'notes.txt', 'text/plain')
    await sender.sendMedia('c', [photo, video, doc, photo], false, true)
    expect(sent.map((s) => s.type)).toEqual(['album', 'attachment', 'attachment'])
    const [album, plain, single] = sent
    expect(album!.body.spoiler).toBe(true)
    expect(album!.body.items.map((i: any) => [i.kind, i.mime, i.size])).toEqual([
      ['image', 'image/jpeg', 50],
      ['video', 'video/mp4', fixture('location.mp4').length],
    ])
    expect(album!.body.items[1]).toMatchObject({ duration_ms: 1000, w: 32, h: 24 })
    expect(plain!.body).toMatchObject({ name: 'notes.txt', kind: 'file' })
    expect(plain!.body.spoiler).toBeUndefined()
    expect(single!.body).toMatchObject({ kind: 'image', spoiler: true })
    const videoBytes = (await sender.attachment(album!.body.items[1])).data
    expect(new TextDecoder('latin1').decode(videoBytes)).not.toContain('+48.8577')
  })

  it('sends view-once files stripped at full size and refuses other types and whispers', async () => {
    const { sender, sent, blobs } = setup()
    const ref = await sender.sendViewOnce('c', file(fixture('gps-II.jpg'), 'once.jpg', 'image/jpeg'))
    expect(sent[0]!.type).toBe('view_once')
    expect(ref!.thumb).toBeUndefined()
    expect(sender.cache.size).toBe(0)
    const data = (await sender.attachment(ref!)).data
    expect(blobs.size).toBe(1)
    expect(await exifr.gps(data)).toBeUndefined()
    expect((await exifr.parse(data)).Make).toBe('Quvo')
    await expect(sender.sendViewOnce('c', file(new Uint8Array(3), 'a.pdf', 'application/pdf'))).rejects.toThrow('once_media_only')
    const undecodable: ImageCodec = { decode: async () => null, encodeJpeg: async () => null }
    const broken = setup({ codec: undecodable })
    await expect(broken.sender.sendViewOnce('c', file(new Uint8Array(9), 'x.webp', 'image/webp'))).rejects.toThrow('media_unreadable')
    expect(broken.blobs.size).toBe(0)
    class Refused extends Error {}
    const whisper = setup({
      assertNoWhisper: () => {
        throw new Refused()
      },
    })
    await expect(whisper.sender.sendViewOnce('c', file(fixture('gps-II.jpg'), 'a.jpg', 'image/jpeg'))).rejects.toBeInstanceOf(Refused)
    expect(whisper.blobs.size).toBe(0)
  })

  it('names voice notes by time and type', async () => {
    const { sender, sent } = setup()
    const at = new Date('2025-03-04T05:06:07.089Z')
    for (const [mime, ext] of [['audio/ogg;codecs=opus', 'ogg'], ['audio/mp4', 'm4a'], ['audio/webm;codecs=opus', 'webm']]) {
      await sender.sendVoice('c', { blob: new Blob([new Uint8Array(4)]), mime: mime!, duration_ms: 1234.4, waveform: 'AAAA' }, at)
      expect(sent.pop()!.body).toMatchObject({ kind: 'voice', name: `voice-2025-03-04T05-06-07-089Z.${ext}`, duration_ms: 1234, waveform: 'AAAA' })
    }
  })

  it('does nothing without an engine and refuses once attachments are known to be off', async () => {
    const idle = setup({ engine: () => null })
    expect(await idle.sender.sendFile('c', file(new Uint8Array(1), 'a', ''))).toBeUndefined()
    expect(idle.blobs.size).toBe(0)

    const api: UploadApi = { createUpload: () => Promise.reject(new ApiError(501, 'x', 'off')), downloadUrl: async () => ({}) }
    const off = setup({ api })
    await expect(off.sender.sendFile('c', file(new Uint8Array(1), 'a', ''))).rejects.toBeInstanceOf(AttachmentsDisabledError)
    expect(off.sender.state).toEqual({ attachmentsEnabled: false, uploading: {} })
    await expect(off.sender.sendVoice('c', { blob: new Blob([]), mime: 'audio/webm', duration_ms: 1, waveform: '' })).rejects.toBeInstanceOf(
      AttachmentsDisabledError,
    )
    expect(off.sent).toEqual([])
  })
})

describe('AttachmentCache', () => {
  it('keeps 40 files, evicting and revoking the least recently opened', () => {
    const revoked: string[] = []
    let n = 0
    const cache = new AttachmentCache(40, { create: () => 'blob:' + n++, revoke: (u) => revoked.push(u) })
    for (let i = 0; i < 40; i++) cache.put('f' + i, new Uint8Array(1), 'image/png')
    cache.get('f0')
    cache.put('f40', new Uint8Array(1), 'image/png')
    expect(cache.size).toBe(40)
    expect(revoked).toEqual(['blob:1'])
    expect(cache.get('f1')).toBeUndefined()
    expect(cache.get('f0')?.url).toBe('blob:0')
    cache.remove('f0')
    cache.remove('f0')
    expect(revoked).toEqual(['blob:1', 'blob:0'])
  })

  it('leaves the cache alone when a download fails', async () => {
    const { sender, blobs } = setup()
    const ref = await sender.sendFile('c', file(new Uint8Array([5, 6, 7]), 'a.bin', ''))
    sender.cache.clear()
    blobs.get(ref!.file_id)![3]! ^= 1
    await expect(sender.attachment(ref!)).rejects.toMatchObject({ code: 'integrity' })
    expect(sender.cache.size).toBe(0)
  })

  it('opens a file from the copy kept on this device, and from the server when that copy does not check out', async () => {
    const copies = new Map<string, Uint8Array>()
    const { sender, blobs } = setup({ localCopy: async (id) => copies.get(id) ?? null })
    const bytes = new Uint8Array([1, 2, 3, 4])
    const ref = await sender.sendFile('c', file(bytes, 'a.bin', ''))
    copies.set(ref!.file_id, blobs.get(ref!.file_id)!.slice())
    // the server's copy is gone: the kept one opens
    blobs.delete(ref!.file_id)
    sender.cache.clear()
    expect((await sender.attachment(ref!)).data).toEqual(bytes)
    // a damaged kept copy is passed over for the server's
    sender.cache.clear()
    blobs.set(ref!.file_id, copies.get(ref!.file_id)!.slice())
    copies.get(ref!.file_id)![0]! ^= 1
    expect((await sender.attachment(ref!)).data).toEqual(bytes)
  })
})
