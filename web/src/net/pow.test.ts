import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { POW_TIMEOUT_MS } from './powSearch'
import { solvePow, type PowWorker } from './pow'

class FakeWorker implements PowWorker {
  onmessage: ((event: MessageEvent) => void) | null = null
  onerror: ((event: ErrorEvent) => void) | null = null
  posted: unknown[] = []
  terminated = false
  postMessage(message: unknown) {
    this.posted.push(message)
  }
  terminate() {
    this.terminated = true
  }
  answer(data: unknown) {
    this.onmessage?.({ data } as MessageEvent)
  }
  fail(message: string) {
    this.onerror?.({ message, preventDefault() {} } as ErrorEvent)
  }
}

let worker: FakeWorker
const start = vi.fn(() => worker as PowWorker | null)

beforeEach(() => {
  vi.useFakeTimers()
  worker = new FakeWorker()
  start.mockClear()
})
afterEach(() => {
  vi.useRealTimers()
})

const outcome = (p: Promise<string>) => p.then((v) => ({ ok: v }), (e: Error) => ({ error: e.message, code: (e as { code?: unknown }).code }))

describe('solvePow', () => {
  it('answers challenge:0 at once for no work, without a worker', async () => {
    await expect(solvePow({ challenge: 'c', bits: 0 }, start)).resolves.toBe('c:0')
    await expect(solvePow({ challenge: 'c', bits: -3 }, start)).resolves.toBe('c:0')
    expect(start).not.toHaveBeenCalled()
  })

  it.each([
    ['a nonce', (w: FakeWorker) => w.answer({ nonce: 97 }), { ok: 'quvo:97' }],
    ['the search failing', (w: FakeWorker) => w.answer({ error: 'pow_unsolved' }), { error: 'pow_unsolved', code: undefined }],
    ['an answer without a nonce', (w: FakeWorker) => w.answer({ nonce: '97' }), { error: 'pow_failed', code: undefined }],
    ['an error event', (w: FakeWorker) => w.fail('boom'), { error: 'boom', code: undefined }],
    ['an error event without text', (w: FakeWorker) => w.fail(''), { error: 'pow_failed', code: undefined }],
  ])('settles on %s and ends the worker', async (_name, act, want) => {
    const result = outcome(solvePow({ challenge: 'quvo', bits: 8 }, start))
    expect(worker.posted).toEqual([{ challenge: 'quvo', bits: 8 }])
    act(worker)
    expect(await result).toEqual(want)
    expect(worker.terminated).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('terminates a silent worker after the time limit with pow_timeout', async () => {
    const result = outcome(solvePow({ challenge: 'quvo', bits: 8 }, start))
    await vi.advanceTimersByTimeAsync(POW_TIMEOUT_MS - 1)
    expect(worker.terminated).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await result).toEqual({ error: 'pow_timeout', code: undefined })
    expect(worker.terminated).toBe(true)
    // A late answer changes nothing.
    worker.answer({ nonce: 1 })
  })

  it('searches on the page where workers are unavailable', async () => {
    const result = solvePow({ challenge: 'quvo-known-1', bits: 8 }, () => null)
    await vi.runAllTimersAsync()
    await expect(result).resolves.toBe('quvo-known-1:97')
  })
})
