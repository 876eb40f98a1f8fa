// Test support: the crypto module's bytes, built first when missing or out of date. Import this
// before anything that imports the module's asset URL.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const repo = fileURLToPath(new URL('../../../../', import.meta.url))
const wasmPath = fileURLToPath(new URL('../generated/quvo-crypto.wasm', import.meta.url))

execFileSync(`${repo}crypto/wasm/build.sh`, { stdio: 'inherit' })

export function cryptoWasmBytes(): Uint8Array<ArrayBuffer> {
  const file = readFileSync(wasmPath)
  const out = new Uint8Array(file.length)
  out.set(file)
  return out
}
