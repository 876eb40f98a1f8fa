// The crypto module as the page loads it: once per page, from the web client's own assets.
import wasmUrl from './generated/quvo-crypto.wasm?url'

import { readAsset } from '../app/assets'
import { argon2idWith, createCryptoLoader, warmArgon2id } from './cryptoObjects'
import type { CryptoModule } from './cryptoObjects'

export { Account, InboundGroupSession, OutboundGroupSession, Session } from './cryptoObjects'
export type { CryptoModule, IdentityKeys, OlmMessage } from './cryptoObjects'

/** Reads the module file from the web client's assets (instantiated from bytes, not streamed). */
export async function fetchCryptoWasm(): Promise<ArrayBuffer> {
  try {
    return await readAsset(wasmUrl)
  } catch (err) {
    throw new Error(`crypto module: ${err instanceof Error ? err.message : String(err)}`, { cause: err })
  }
}

const pageLoader = createCryptoLoader(fetchCryptoWasm)

/** Loads the crypto module once per page and returns its adapter. */
export function loadCryptoModule(): Promise<CryptoModule> {
  return pageLoader.load()
}

let argon2Warmed = false

/**
 * The page's compiled crypto module for an Argon2id worker once `loadCryptoModule` has resolved,
 * else null. The first call warms the module's block fill on the page's instance.
 */
export function argon2WorkerModule(): WebAssembly.Module | null {
  const wasm = pageLoader.instance()
  if (!wasm?.module) return null
  if (!argon2Warmed) {
    argon2Warmed = true
    try {
      warmArgon2id(wasm)
    } catch {
      // only a head start for the engine; the worker derives all the same
    }
  }
  return wasm.module
}

/**
 * The module's Argon2id on the page's instance; `loadCryptoModule` must have resolved first.
 * Parameters: password, salt, memory cost in KiB, iterations, parallelism, output length.
 */
export function argon2id(
  password: Uint8Array,
  salt: Uint8Array,
  m: number,
  t: number,
  p: number,
  len: number,
): Uint8Array {
  const wasm = pageLoader.instance()
  if (!wasm) throw new Error('crypto module not loaded')
  return argon2idWith(wasm, password, salt, m, t, p, len)
}
