import { makeAdapter, type CryptoModule } from '../cryptoObjects'
import { instantiateCryptoWasm } from '../cryptoWasm'
import { cryptoWasmBytes } from './cryptoWasmFile'

let loading: Promise<CryptoModule> | null = null

/** The compiled crypto module, instantiated once per test file in Node. */
export function loadTestModule(): Promise<CryptoModule> {
  loading ??= instantiateCryptoWasm(cryptoWasmBytes()).then(makeAdapter)
  return loading
}
