// Test support: the Argon2id known answers of crypto/test/vectors/argon2id.txt replayed through
// the WebAssembly build, in Node and in chromium. The module's export takes no secret and no
// associated data and writes 16 to 64 bytes, so the answers outside that are left to the native
// tests.
import { argon2idWith } from '../cryptoObjects'
import type { CryptoWasm } from '../cryptoWasm'
import type { Check } from './libolmVectors'

export interface Argon2Vector {
  line: number
  password: Uint8Array
  salt: Uint8Array
  m: number
  t: number
  p: number
  tag: string
  extras: boolean
}

function bytesOf(value: string): Uint8Array {
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
    return new TextEncoder().encode(value.slice(1, -1))
  }
  if (!/^([0-9a-f]{2})*$/.test(value)) throw new Error(`not hex: ${value}`)
  return Uint8Array.from(value.match(/../g) ?? [], (h) => parseInt(h, 16))
}

const hex = (b: Uint8Array) => Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('')

/** The file's blocks (blank-line separated `name = value` lines, # comments). */
export function parseArgon2Vectors(text: string): Argon2Vector[] {
  const out: Argon2Vector[] = []
  let fields = new Map<string, string>()
  let start = 0
  const flush = () => {
    if (fields.size === 0) return
    const need = (k: string) => {
      const v = fields.get(k)
      if (v === undefined) throw new Error(`argon2id vectors line ${start}: no ${k}`)
      return v
    }
    out.push({
      line: start,
      password: bytesOf(need('password')),
      salt: bytesOf(need('salt')),
      m: Number(need('m')),
      t: Number(need('t')),
      p: Number(need('p')),
      tag: need('tag'),
      extras: fields.has('secret') || fields.has('associated'),
    })
    fields = new Map()
  }
  text.split('\n').forEach((raw, i) => {
    const line = raw.trim()
    if (line === '') return flush()
    if (line.startsWith('#')) return
    const eq = line.indexOf('=')
    if (eq < 0) throw new Error(`argon2id vectors line ${i + 1}: no '='`)
    if (fields.size === 0) start = i + 1
    fields.set(line.slice(0, eq).trim(), line.slice(eq + 1).trim())
  })
  flush()
  return out
}

/** Every answer the export can compute, derived again through `wasm`. */
export function replayArgon2(wasm: CryptoWasm, vectors: Argon2Vector[]): Check[] {
  return vectors
    .filter((v) => !v.extras && v.tag.length >= 32 && v.tag.length <= 128)
    .map((v) => ({
      what: `argon2id.txt:${v.line} (m=${v.m}, t=${v.t}, p=${v.p})`,
      want: v.tag,
      got: hex(argon2idWith(wasm, v.password, v.salt, v.m, v.t, v.p, v.tag.length / 2)),
    }))
}
