// Test support: Argon2id through the compiled crypto module at tiny costs.
import '../../../security/testing/cryptoWasmFile'

import { argon2idWith } from '../../../security/cryptoObjects'
import { instantiateCryptoWasm } from '../../../security/cryptoWasm'
import { cryptoWasmBytes } from '../../../security/testing/cryptoWasmFile'
import type { Argon2Runner, BackupKdf } from '../codec'

let wasm: ReturnType<typeof instantiateCryptoWasm> | null = null

export const tinyRunner: Argon2Runner = async (r) => {
  wasm ??= instantiateCryptoWasm(cryptoWasmBytes())
  return argon2idWith(await wasm, r.password, r.salt, r.m, r.t, r.p, r.len)
}

export function tinyKdf(salt = 'AAAAAAAAAAAAAAAAAAAAAA=='): BackupKdf {
  return { alg: 'argon2id', v: 19, m: 8, t: 1, p: 1, salt }
}
