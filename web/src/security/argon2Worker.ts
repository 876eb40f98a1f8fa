// The Argon2id worker: one derivation per worker, on the worker's own copy of the crypto module.
import { fetchCryptoWasm } from './cryptoModule'
import { argon2idWith } from './cryptoObjects'
import { instantiateCryptoWasm } from './cryptoWasm'
import type { CryptoWasm } from './cryptoWasm'
import type { Argon2Request } from './argon2id'

let module: Promise<CryptoWasm> | null = null

self.onmessage = async (event: MessageEvent<Argon2Request>) => {
  try {
    const { password, salt, m, t, p, len, module: compiled } = event.data
    // The page's compiled module spares reading the file (tens of milliseconds in the shell).
    module ??= compiled
      ? instantiateCryptoWasm(compiled)
      : fetchCryptoWasm().then((bytes) => instantiateCryptoWasm(bytes))
    const out = argon2idWith(await module, password, salt, m, t, p, len)
    self.postMessage({ out }, { transfer: [out.buffer] })
  } catch (err) {
    self.postMessage({ error: err instanceof Error ? err.message : String(err) })
  }
}
