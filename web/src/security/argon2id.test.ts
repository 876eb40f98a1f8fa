// @vitest-environment node
// The worker's module file must exist before argon2id.ts resolves its URL.
import './testing/cryptoWasmFile'

import { describe, expect, it, vi } from 'vitest'

import { deriveArgon2id } from './argon2id'
import type { Argon2Answer, Argon2Request, Argon2WorkerLike } from './argon2id'

const request: Argon2Request = {
  password: new Uint8Array([1, 2]),
  salt: new Uint8Array(16),
  m: 65536,
  t: 3,
  p: 1,
  len: 32,
}

// FakeWorker answers the first request with `answer`, or raises its error event.
class FakeWorker implements Argon2WorkerLike {
  onmessage: ((event: MessageEvent<Argon2Answer>) => void) | null = null
  onerror: ((event: Event) => void) | null = null
  posted: Argon2Request[] = []
  terminated = 0
  constructor(private readonly answer: Argon2Answer | 'crash') {}
  postMessage(message: Argon2Request): void {
    this.posted.push(message)
    queueMicrotask(() => {
      if (this.answer === 'crash') this.onerror?.(new Event('error'))
      else this.onmessage?.({ data: this.answer } as MessageEvent<Argon2Answer>)
    })
  }
  terminate(): void {
    this.terminated++
  }
}

function setup(answer: Argon2Answer | 'crash' | 'none') {
  const worker = answer === 'none' ? null : new FakeWorker(answer)
  const inPage = vi.fn(async () => new Uint8Array([9, 9]))
  return { worker, inPage, deps: { makeWorker: () => worker, inPage } }
}

describe('deriveArgon2id', () => {
  it('posts the six values and resolves with the worker’s bytes, terminating it', async () => {
    const out = new Uint8Array([1, 2, 3])
    const { worker, inPage, deps } = setup({ out })
    await expect(deriveArgon2id(request, deps)).resolves.toBe(out)
    expect(worker!.posted).toEqual([request])
    expect(worker!.terminated).toBe(1)
    expect(inPage).not.toHaveBeenCalled()
  })

  it.each([
    ['the worker’s text', { error: 'argon2id: parameters out of range' }, 'argon2id: parameters out of range'],
    ['argon2_failed for an empty text', { error: '' }, 'argon2_failed'],
  ] as const)('fails with %s', async (_name, answer, text) => {
    const { worker, inPage, deps } = setup(answer)
    await expect(deriveArgon2id(request, deps)).rejects.toThrow(new Error(text))
    expect(worker!.terminated).toBe(1)
    expect(inPage).not.toHaveBeenCalled()
  })

  it('hands the worker the page’s compiled module where there is one, and the page the plain request', async () => {
    // The smallest valid module: the magic number and version.
    const module = new WebAssembly.Module(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]))
    for (const [answer, compiled] of [
      [{ out: new Uint8Array([4]) }, module],
      [{ out: new Uint8Array([4]) }, null],
      ['crash', module],
    ] as const) {
      const { worker, inPage, deps } = setup(answer)
      await deriveArgon2id(request, { ...deps, compiledModule: () => compiled })
      expect(worker!.posted).toEqual([compiled ? { ...request, module } : request])
      if (compiled) expect(worker!.posted[0]!.module).toBe(module)
      if (answer === 'crash') expect(inPage).toHaveBeenCalledWith(request)
    }
  })

  it('computes in the page when the worker fails, or when there are no workers', async () => {
    for (const kind of ['crash', 'none'] as const) {
      const { worker, inPage, deps } = setup(kind)
      await expect(deriveArgon2id(request, deps)).resolves.toEqual(new Uint8Array([9, 9]))
      expect(inPage).toHaveBeenCalledWith(request)
      if (worker) expect(worker.terminated).toBe(1)
    }
  })
})
