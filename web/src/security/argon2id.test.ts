// @vitest-environment node
// The worker's module file must exist before argon2id.ts resolves its URL.
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { argon2id as hashWasmArgon2id } from 'hash-wasm'
import { describe, expect, it, vi } from 'vitest'

import { deriveArgon2id } from './argon2id'
import { argon2id, argon2WorkerModule, loadCryptoModule } from './cryptoModule'
import type { Argon2Answer, Argon2Request, Argon2WorkerLike } from './argon2id'

vi.mock('../app/assets', () => ({ readAsset: async () => cryptoWasmBytes() }))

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

  it('posts the plain request where the engine cannot hand the module over', async () => {
    const module = new WebAssembly.Module(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]))
    const out = new Uint8Array([5])
    const { worker, deps } = setup({ out })
    const post = worker!.postMessage.bind(worker)
    worker!.postMessage = (message) => {
      if (message.module) throw new DOMException('could not be cloned', 'DataCloneError')
      post(message)
    }
    await expect(deriveArgon2id(request, { ...deps, compiledModule: () => module })).resolves.toBe(out)
    expect(worker!.posted).toEqual([request])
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

describe('argon2WorkerModule', () => {
  it('is null until the page has its module, then that module; the page derives right after the warm-up', async () => {
    expect(argon2WorkerModule()).toBeNull()
    await loadCryptoModule()
    const module = argon2WorkerModule()
    expect(module).toBeInstanceOf(WebAssembly.Module)
    expect(argon2WorkerModule()).toBe(module)
    const password = new TextEncoder().encode('pw')
    const salt = new Uint8Array(16).fill(3)
    const want = await hashWasmArgon2id({
      password,
      salt,
      parallelism: 1,
      iterations: 3,
      memorySize: 64,
      hashLength: 32,
      outputType: 'binary',
    })
    expect(Array.from(argon2id(password, salt, 64, 3, 1, 32))).toEqual(Array.from(want))
  })
})
