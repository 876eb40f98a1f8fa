import { describe, expect, it } from 'vitest'

import { bytesToBase64 } from '../../app/base64'
import { ApiError } from '../../net/apiError'
import { AttachmentError, decryptBlob, encryptBlob } from '../attachmentCipher'
import { AttachmentsDisabledError, downloadAttachment, uploadAttachment, uploadHeaders, type UploadApi } from './transfer'

/** A ticket server and blob store in memory, with the calls it saw. */
function fakeStore(ticketHeaders: unknown = { 'X-Sig': 's' }) {
  const blobs = new Map<string, Uint8Array>()
  const calls: { url: string; init: RequestInit }[] = []
  let n = 0
  const api: UploadApi = {
    createUpload: async () => ({ file_id: 'f' + ++n, upload_url: 'https://store.test/up/f' + n, headers: ticketHeaders }),
    downloadUrl: async (id) => ({ download_url: 'https://store.test/down/' + id }),
  }
  const fetchFn = (async (url: string, init: RequestInit = {}) => {
    calls.push({ url, init })
    const id = url.split('/').pop()!
    if (url.includes('/up/')) {
      blobs.set(id, new Uint8Array(init.body as Uint8Array))
      return new Response(null, { status: 204 })
    }
    const bytes = blobs.get(id)
    return bytes ? new Response(bytes as Uint8Array<ArrayBuffer>) : new Response('', { status: 404 })
  }) as typeof fetch
  return { api, fetchFn, blobs, calls }
}

async function rejection(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => 'resolved',
    (e: unknown) => e,
  )
}

describe('uploadHeaders', () => {
  it.each([
    [undefined, { 'Content-Type': 'application/octet-stream' }],
    [{ 'Content-Length': '9', HOST: 'x', 'x-amz': 'a' }, { 'x-amz': 'a', 'Content-Type': 'application/octet-stream' }],
    [{ 'content-type': 'image/jpeg' }, { 'content-type': 'image/jpeg' }],
    [{ 'X-N': 5, 'x-ok': 'y' }, { 'x-ok': 'y', 'Content-Type': 'application/octet-stream' }],
    [['a'], { 'Content-Type': 'application/octet-stream' }],
  ])('%j → %j', (given, want) => {
    expect(uploadHeaders(given)).toEqual(want)
  })
})

describe('uploadAttachment and downloadAttachment', () => {
  it('round-trips a file and builds the reference from what was given', async () => {
    const store = fakeStore()
    const data = new TextEncoder().encode('hello file')
    const ref = await uploadAttachment(store.api, { data, name: 'a.txt', duration_ms: 12.6, w: 3 }, { fetch: store.fetchFn })
    expect(ref).toMatchObject({ kind: 'file', file_id: 'f1', name: 'a.txt', mime: 'application/octet-stream', size: 10, duration_ms: 13 })
    expect(ref).not.toHaveProperty('w')
    const put = store.calls[0]!
    expect(put.init.method).toBe('PUT')
    expect(put.init.credentials).toBe('omit')
    expect(put.init.headers).toEqual({ 'X-Sig': 's', 'Content-Type': 'application/octet-stream' })
    expect(store.blobs.get('f1')!.length).toBe(data.length + 16)
    expect(await downloadAttachment(store.api, ref, { fetch: store.fetchFn })).toEqual(data)
    const get = store.calls[1]!
    expect(get.init).toEqual({ method: 'GET', credentials: 'omit' })
  })

  it('maps 501 to AttachmentsDisabledError and passes other API errors through', async () => {
    const store = fakeStore()
    const other = new ApiError(500, 'internal', 'boom')
    for (const [err, want] of [
      [new ApiError(501, 'attachments_disabled', 'off'), AttachmentsDisabledError],
      [other, ApiError],
    ] as const) {
      const api: UploadApi = { createUpload: () => Promise.reject(err), downloadUrl: () => Promise.reject(err) }
      const up = await rejection(uploadAttachment(api, { data: new Uint8Array(1), name: 'x' }, { fetch: store.fetchFn }))
      const down = await rejection(downloadAttachment(api, { file_id: 'f', key: '', iv: '', sha256: '' }, { fetch: store.fetchFn }))
      for (const e of [up, down]) expect(e).toBeInstanceOf(want)
    }
    const disabled = await rejection(
      uploadAttachment({ ...store.api, createUpload: () => Promise.reject(new ApiError(501, 'x', 'y')) }, { data: new Uint8Array(1), name: 'x' }),
    )
    expect(disabled).toMatchObject({ name: 'AttachmentsDisabledError', message: 'attachments are not enabled on this server' })
  })

  it('reports transfer failures with their texts', async () => {
    const store = fakeStore()
    const ok = await uploadAttachment(store.api, { data: new Uint8Array(4), name: 'x' }, { fetch: store.fetchFn })
    const failing = (status: number | 'network') =>
      (async () => {
        if (status === 'network') throw new TypeError('Failed to fetch')
        return new Response('', { status })
      }) as unknown as typeof fetch
    const cases: [() => Promise<unknown>, string, string][] = [
      [() => uploadAttachment(store.api, { data: new Uint8Array(1), name: 'x' }, { fetch: failing('network') }), 'upload_failed', 'network error while uploading'],
      [() => uploadAttachment(store.api, { data: new Uint8Array(1), name: 'x' }, { fetch: failing(403) }), 'upload_failed', 'upload rejected: HTTP 403'],
      [() => uploadAttachment({ ...store.api, createUpload: async () => ({ file_id: 7 }) }, { data: new Uint8Array(1), name: 'x' }), 'upload_failed', 'upload rejected: bad ticket'],
      [() => downloadAttachment(store.api, ok, { fetch: failing('network') }), 'download_failed', 'network error while downloading'],
      [() => downloadAttachment(store.api, ok, { fetch: failing(410) }), 'download_failed', 'download failed: HTTP 410'],
      [() => downloadAttachment({ ...store.api, downloadUrl: async () => ({}) }, ok, { fetch: store.fetchFn }), 'download_failed', 'download failed: bad answer'],
    ]
    for (const [p, code, message] of cases) {
      const e = await rejection(p())
      expect(e).toBeInstanceOf(AttachmentError)
      expect([(e as AttachmentError).code, (e as AttachmentError).message]).toEqual([code, message])
    }
  })
})

describe('decryptBlob', () => {
  it('checks the hash before the key, and the key before opening', async () => {
    const blob = await encryptBlob(new Uint8Array([1, 2, 3]))
    const flipped = blob.ciphertext.slice()
    flipped[0]! ^= 1
    const ref = { key: blob.key, iv: blob.iv, sha256: blob.sha256 }
    const otherKey = bytesToBase64(new Uint8Array(32).fill(7))
    const cases: [Uint8Array, typeof ref, string][] = [
      // a bad key with a changed file still says integrity: the hash is checked first
      [flipped, { ...ref, key: 'bad' }, 'integrity'],
      [blob.ciphertext, { ...ref, key: bytesToBase64(new Uint8Array(16)) }, 'bad_body'],
      [blob.ciphertext, { ...ref, iv: 'not base64!' }, 'bad_body'],
      [blob.ciphertext, { ...ref, key: otherKey }, 'decrypt_failed'],
    ]
    for (const [bytes, r, code] of cases) expect(await rejection(decryptBlob(bytes, r))).toMatchObject({ name: 'AttachmentError', code })
    expect(await decryptBlob(blob.ciphertext, ref)).toEqual(new Uint8Array([1, 2, 3]))
  })
})
