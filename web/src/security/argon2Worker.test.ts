// @vitest-environment node
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { argon2id as hashWasmArgon2id } from 'hash-wasm'
import { beforeAll, expect, it, vi } from 'vitest'

import type { Argon2Request } from './argon2id'

type Handler = (event: { data: Argon2Request }) => Promise<void>

const posted: { message: unknown; transfer: unknown }[] = []
const workerScope: { onmessage: Handler | null; postMessage(m: unknown, o?: { transfer?: unknown[] }): void } = {
  onmessage: null,
  postMessage(message, options) {
    posted.push({ message, transfer: options?.transfer })
  },
}
let reads = 0

// The worker reads the module file through the client's asset reader.
vi.mock('../app/assets', () => ({
  readAsset: async () => {
    reads++
    return cryptoWasmBytes()
  },
}))

beforeAll(async () => {
  vi.stubGlobal('self', workerScope)
  await import('./argon2Worker')
})

const request: Argon2Request = {
  password: new TextEncoder().encode('pw'),
  salt: new Uint8Array(16).fill(1),
  m: 256,
  t: 2,
  p: 2,
  len: 32,
}

// the request's bytes as hash-wasm derives them
const expected = () =>
  hashWasmArgon2id({
    password: request.password,
    salt: request.salt,
    parallelism: 2,
    iterations: 2,
    memorySize: 256,
    hashLength: 32,
    outputType: 'binary',
  })

it('answers with the derived bytes, their buffer transferred, or with the error text', async () => {
  await workerScope.onmessage!({ data: request })
  await workerScope.onmessage!({ data: { ...request, t: 17 } })
  expect(reads).toBe(1)
  const [ok, failed] = posted
  const out = (ok!.message as { out: Uint8Array }).out
  expect(ok!.transfer).toEqual([out.buffer])
  const want = await expected()
  expect(Array.from(out)).toEqual(Array.from(want))
  expect(failed!.message).toEqual({ error: 'argon2id: parameters out of range' })
})

it('instantiates the module the page sends without reading the file, with the same bytes out', async () => {
  vi.resetModules()
  await import('./argon2Worker')
  const before = reads
  posted.length = 0
  const module = await WebAssembly.compile(cryptoWasmBytes())
  await workerScope.onmessage!({ data: { ...request, module } })
  expect(reads).toBe(before)
  const want = await expected()
  expect(Array.from((posted[0]!.message as { out: Uint8Array }).out)).toEqual(Array.from(want))
})
