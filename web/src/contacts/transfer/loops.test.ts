// @vitest-environment node
import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { bytesToBase64 } from '../../app/base64'
import { ApiError } from '../../net/apiError'
import { LocalDb } from '../../security/localDb'
import { ArchiveImporter } from './archive'
import { importKey, sealChunk, type TransferRecord } from './code'
import { joinError, receiveArchive, sendArchive, waitForJoin } from './loops'
import { MemoryRelay } from './testing/memoryRelay'

const ME = 'me'
const DEV = 'dev-old'
let n = 0
let db: LocalDb
let key: CryptoKey

const transient = () => new ApiError(503, 'unavailable', 'down')

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  db = await LocalDb.open(k, `loops-test-${n++}`)
  key = await importKey(new Uint8Array(32).fill(7))
})
afterEach(() => {
  vi.useRealTimers()
  db.close()
})

/** Runs fake time forward until the promise settles. */
async function settle<T>(p: Promise<T>, maxMs = 600_000): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
  let out: { ok: true; value: T } | { ok: false; error: unknown } | undefined
  p.then((value) => (out = { ok: true, value }), (error: unknown) => (out = { ok: false, error }))
  for (let t = 0; !out && t < maxMs; t += 50) {
    await vi.advanceTimersByTimeAsync(50)
    await new Promise((r) => setImmediate(r))
  }
  if (!out) throw new Error('did not settle')
  return out
}

function archive(msgs: number, pad = 0): TransferRecord[] {
  const records: TransferRecord[] = [
    { t: 'meta', v: 1, kind: 'migrate', user: ME, device: DEV, created: 1, since: 0, convs: 1, msgs },
    { t: 'conv', id: 'u:bob', title: 'Bob', last_ts: msgs, pinned: false, muted: false },
  ]
  for (let i = 0; i < msgs; i++) {
    records.push({
      t: 'msg', id: `m${i}`, conv: 'u:bob', sender: 'bob', sender_device: 'bd', type: 'text',
      body: { text: `hello ${i} ${'x'.repeat(pad)}` }, ts: i + 1, status: 'received',
    })
  }
  records.push({ t: 'end', msgs })
  return records
}

async function* iterate(list: TransferRecord[]) {
  yield* list
}

const importer = () => new ArchiveImporter(db, ME, DEV, { kind: 'migrate' })

describe('sender and receiver', () => {
  it('moves every message through a small window, with gaps and transient failures', async () => {
    const relay = new MemoryRelay(1)
    const sid = relay.create()
    relay.fail('putTransferChunk', transient(), new ApiError(0, 'network', 'offline'))
    relay.fail('getTransferChunk', transient())
    relay.fail('finishTransfer', transient(), transient())
    const progress: [number, number][] = []
    const imp = importer()
    const received = receiveArchive(relay, sid, key, imp)
    const sent = sendArchive(relay, sid, key, iterate(archive(300, 2_000)), { onProgress: (d, t) => progress.push([d, t]) })
    const [s, r] = await Promise.all([settle(sent), settle(received)])
    expect(r).toEqual({ ok: true, value: undefined })
    expect(s).toMatchObject({ ok: true, value: { droppedMsgs: 0 } })
    const chunks = (s as { value: { chunks: number } }).value.chunks
    expect(chunks).toBeGreaterThan(2)
    expect(imp.progress).toEqual({ total: 300, done: 300, imported: 300 })
    expect(await db.countMessages()).toBe(300)
    expect(progress.at(-1)).toEqual([300, 300])
    expect(relay.count('finishTransfer')).toBe(3)
    expect(relay.count('cancelTransfer')).toBe(0)
    const puts = relay.calls.filter((c) => c.op === 'putTransferChunk').map((c) => c.index)
    expect([...new Set(puts)]).toEqual([...Array(chunks).keys()])
  })

  it.each([
    ['19 transient failures then success', 19, true],
    ['20 transient failures', 20, false],
  ])('an upload survives %s', async (_name, failures, ok) => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    relay.sessions.get(sid)!.state = 'done'
    relay.fail('putTransferChunk', ...Array.from({ length: failures }, transient))
    const out = await settle(sendArchive(relay, sid, key, iterate(archive(1))))
    expect(out.ok).toBe(ok)
    if (!out.ok) expect(out.error).toMatchObject({ name: 'ApiError', status: 503 })
    expect(relay.count('putTransferChunk')).toBe(20)
  })

  it.each([
    ['transfer_cancelled', new ApiError(410, 'transfer_cancelled', ''), 'cancelled_remote'],
    ['not_found', new ApiError(404, 'not_found', ''), 'expired'],
    ['transfer_too_large', new ApiError(413, 'transfer_too_large', ''), 'too_large'],
  ])('an upload refused with %s ends with its code', async (_name, error, code) => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    relay.fail('putTransferChunk', error)
    const out = await settle(sendArchive(relay, sid, key, iterate(archive(1))))
    expect(out).toMatchObject({ ok: false, error: { name: 'TransferError', code } })
  })

  it('ends a waiting receiver with cancelled_remote or expired when the sender cancels, without a DELETE of its own', async () => {
    for (const [drop, code] of [[false, 'cancelled_remote'], [true, 'expired']] as const) {
      const relay = new MemoryRelay()
      const sid = relay.create()
      const received = settle(receiveArchive(relay, sid, key, importer()))
      await vi.advanceTimersByTimeAsync(2_000)
      await relay.cancelTransfer(sid)
      if (drop) relay.sessions.delete(sid)
      expect(await received).toMatchObject({ ok: false, error: { code } })
      expect(relay.count('cancelTransfer')).toBe(1)
    }
  })

  it('deletes the session after a bad chunk, and after a local abort', async () => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    const other = await importKey(new Uint8Array(32).fill(8))
    relay.sessions.get(sid)!.chunks.set(0, bytesToBase64(await sealChunk(other, sid, 0, new TextEncoder().encode('{"r":[]}'))))
    expect(await settle(receiveArchive(relay, sid, key, importer()))).toMatchObject({ ok: false, error: { code: 'bad_chunk' } })
    expect(relay.count('cancelTransfer')).toBe(1)

    const relay2 = new MemoryRelay()
    const sid2 = relay2.create()
    relay2.sessions.get(sid2)!.chunks.set(0, 'not base64!')
    expect(await settle(receiveArchive(relay2, sid2, key, importer()))).toMatchObject({ ok: false, error: { code: 'bad_chunk' } })

    const relay3 = new MemoryRelay()
    const sid3 = relay3.create()
    const abort = new AbortController()
    const received = settle(receiveArchive(relay3, sid3, key, importer(), { signal: abort.signal }))
    await vi.advanceTimersByTimeAsync(1_500)
    abort.abort()
    expect(await received).toMatchObject({ ok: false, error: { name: 'TransferError', code: 'cancelled' } })
    expect(relay3.count('cancelTransfer')).toBe(1)
  })

  it('gives up reading after 19 transient failures in a row, and deletes the session', async () => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    relay.fail('getTransferChunk', ...Array.from({ length: 20 }, transient))
    const out = await settle(receiveArchive(relay, sid, key, importer()))
    expect(out).toMatchObject({ ok: false, error: { status: 503 } })
    expect(relay.count('getTransferChunk')).toBe(20)
    expect(relay.count('cancelTransfer')).toBe(1)
  })

  it('the sender fails with cancelled when aborted while waiting for done', async () => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    const abort = new AbortController()
    const sent = settle(sendArchive(relay, sid, key, iterate(archive(2)), { signal: abort.signal }))
    await vi.advanceTimersByTimeAsync(3_000)
    abort.abort()
    expect(await sent).toMatchObject({ ok: false, error: { code: 'cancelled' } })
  })
})

describe('join', () => {
  it.each([
    ['joined', [], 'joined', null],
    ['cancelled', [], 'cancelled', 'cancelled_remote'],
    ['done', [], 'done', 'bad_state'],
    ['transient failures, then joined', [transient(), new ApiError(0, 'network', '')], 'joined', null],
    ['gone', [new ApiError(404, 'not_found', '')], 'waiting', 'expired'],
  ] as const)('the wait ends on %s', async (_name, faults, state, code) => {
    const relay = new MemoryRelay()
    const sid = relay.create()
    relay.fail('transferStatus', ...faults)
    const waiting = settle(waitForJoin(relay, sid))
    await vi.advanceTimersByTimeAsync(2_500)
    relay.sessions.get(sid)!.state = state
    const out = await waiting
    expect(out.ok ? null : (out.error as { code: string }).code).toBe(code)
  })

  it.each([
    ['not_found', 'expired'],
    ['already_joined', 'already_joined'],
    ['forbidden', 'wrong_device'],
  ])('a join refused with %s fails with %s', (server, code) => {
    expect(joinError(new ApiError(400, server, ''))).toMatchObject({ name: 'TransferError', code })
  })
})
