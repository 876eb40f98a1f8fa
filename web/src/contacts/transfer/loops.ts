// The sender and receiver loops over the relay. One chunk is in flight at a time.
import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { sleep } from '../../app/timing'
import type { ArchiveImporter, ImportProgress } from './archive'
import { ChunkPacker, openChunk, readChunk, sealChunk, TransferError, type TransferRecord } from './code'

/** The relay calls of the API client that the loops use. */
export interface TransferRelay {
  transferStatus(sid: string): Promise<unknown>
  joinTransfer(sid: string): Promise<unknown>
  putTransferChunk(sid: string, index: number, data: string): Promise<void>
  getTransferChunk(sid: string, index: number): Promise<string | null>
  finishTransfer(sid: string): Promise<void>
  cancelTransfer(sid: string): Promise<void>
}

export const POLL_MS = 1_000
export const WINDOW_RETRY_MS = 400
export const MISSING_CHUNK_MS = 500
export const MAX_RETRIES = 19

const codeOf = (e: unknown): string => {
  const c = (e as { code?: unknown } | null)?.code
  return typeof c === 'string' ? c : ''
}

export function isTransient(e: unknown): boolean {
  if (e instanceof TransferError) return false
  const code = codeOf(e)
  const status = (e as { status?: unknown } | null)?.status
  return code === 'network' || code === 'rate_limited' || status === 0 || (typeof status === 'number' && status >= 500)
}

const retryDelay = (n: number) => Math.min(10_000, 500 * n)

function check(signal?: AbortSignal): void {
  if (signal?.aborted) throw new TransferError('cancelled')
}

/** The relay's failure as the transfer's error. */
function mapped(e: unknown): unknown {
  switch (codeOf(e)) {
    case 'transfer_cancelled':
      return new TransferError('cancelled_remote')
    case 'not_found':
      return new TransferError('expired')
    case 'transfer_too_large':
      return new TransferError('too_large')
    default:
      return e
  }
}

const stateOf = (v: unknown): string => {
  const s = (v as { state?: unknown } | null)?.state
  return typeof s === 'string' ? s : ''
}

/** Resolves once the receiver has joined the session. */
export async function waitForJoin(relay: TransferRelay, sid: string, signal?: AbortSignal): Promise<void> {
  for (;;) {
    check(signal)
    try {
      const state = stateOf(await relay.transferStatus(sid))
      if (state === 'joined') return
      if (state === 'cancelled') throw new TransferError('cancelled_remote')
      if (state === 'done') throw new TransferError('bad_state')
    } catch (e) {
      if (e instanceof TransferError) throw e
      if (codeOf(e) === 'not_found') throw new TransferError('expired')
      if (!isTransient(e)) throw e
    }
    await sleep(POLL_MS)
  }
}

/** Runs a relay call, retrying transient failures up to 19 times. */
async function withRetries<T>(call: () => Promise<T>, signal?: AbortSignal, onWindowFull?: boolean): Promise<T> {
  let retries = 0
  for (;;) {
    check(signal)
    try {
      return await call()
    } catch (e) {
      if (onWindowFull && codeOf(e) === 'window_full') {
        await sleep(WINDOW_RETRY_MS)
        continue
      }
      if (!isTransient(e) || retries >= MAX_RETRIES) throw mapped(e)
      retries++
      await sleep(retryDelay(retries))
    }
  }
}

export interface SendOptions {
  signal?: AbortSignal
  onProgress?: (done: number, total: number) => void
}

export interface SendResult {
  chunks: number
  /** Messages left out because one alone is larger than a chunk. */
  droppedMsgs: number
}

/** Uploads the records as sealed chunks, then waits until the receiver reports done. */
export async function sendArchive(
  relay: TransferRelay,
  sid: string,
  key: CryptoKey,
  records: AsyncIterable<TransferRecord>,
  o: SendOptions = {},
): Promise<SendResult> {
  const packer = new ChunkPacker()
  let index = 0
  let done = 0
  let total = 0
  const upload = async (chunk: Uint8Array) => {
    const data = bytesToBase64(await sealChunk(key, sid, index, chunk))
    await withRetries(() => relay.putTransferChunk(sid, index, data), o.signal, true)
    index++
    o.onProgress?.(done, total)
  }
  for await (const r of records) {
    check(o.signal)
    if (r.t === 'meta' && typeof r.msgs === 'number') total = r.msgs
    for (const chunk of packer.add(r)) await upload(chunk)
    if (r.t === 'msg') done++
  }
  const last = packer.flush()
  if (last) await upload(last)
  o.onProgress?.(done, total)
  for (;;) {
    check(o.signal)
    try {
      const state = stateOf(await relay.transferStatus(sid))
      if (state === 'done') break
      if (state === 'cancelled') throw new TransferError('cancelled_remote')
    } catch (e) {
      if (e instanceof TransferError) throw e
      if (codeOf(e) === 'not_found') throw new TransferError('expired')
      if (!isTransient(e)) throw e
    }
    await sleep(POLL_MS)
  }
  return { chunks: index, droppedMsgs: packer.droppedMsgs }
}

export interface ReceiveOptions {
  signal?: AbortSignal
  onProgress?: (p: ImportProgress) => void
  joined?: boolean
}

function strictBase64(text: string): Uint8Array {
  if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new TransferError('bad_chunk')
  return base64ToBytes(text)
}

/** Joins the session (unless already joined) and imports chunk after chunk until `end`. */
export async function receiveArchive(
  relay: TransferRelay,
  sid: string,
  key: CryptoKey,
  importer: ArchiveImporter,
  o: ReceiveOptions = {},
): Promise<void> {
  if (!o.joined) {
    check(o.signal)
    await relay.joinTransfer(sid).catch((e: unknown) => {
      throw joinError(e)
    })
  }
  try {
    let index = 0
    let retries = 0
    while (!importer.finished) {
      check(o.signal)
      let data: string | null
      try {
        data = await relay.getTransferChunk(sid, index)
        retries = 0
      } catch (e) {
        if (!isTransient(e) || retries >= MAX_RETRIES) throw mapped(e)
        retries++
        await sleep(retryDelay(retries))
        continue
      }
      if (data === null) {
        await sleep(MISSING_CHUNK_MS)
        continue
      }
      const plain = await openChunk(key, sid, index, strictBase64(data))
      await importer.apply(readChunk(plain))
      o.onProgress?.({ ...importer.progress })
      index++
    }
  } catch (e) {
    const remote = e instanceof TransferError && (e.code === 'cancelled_remote' || e.code === 'expired')
    if (!remote) await relay.cancelTransfer(sid).catch(() => undefined)
    throw e
  }
  // A finish that never arrives would leave the sender waiting until the session expires.
  await withRetries(() => relay.finishTransfer(sid)).catch(() => undefined)
}

/** The error of a failed join. */
export function joinError(e: unknown): unknown {
  switch (codeOf(e)) {
    case 'not_found':
      return new TransferError('expired')
    case 'already_joined':
      return new TransferError('already_joined')
    case 'forbidden':
      return new TransferError('wrong_device')
    case 'transfer_cancelled':
      return new TransferError('cancelled_remote')
    default:
      return e
  }
}
