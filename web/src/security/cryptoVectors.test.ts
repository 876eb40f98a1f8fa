// @vitest-environment node
// libolm's committed outputs (crypto/test/vectors/olm_libolm.txt) replayed through the
// WebAssembly build: fed the same random bytes, it must write the same bytes as libolm. The
// browser tier (tests/e2e/security/cryptoVectors.test.ts) runs the same replay in chromium.
import { cryptoWasmBytes } from './testing/cryptoWasmFile'

import { readFileSync } from 'node:fs'

import { beforeAll, describe, expect, it } from 'vitest'

import { makeAdapter } from './cryptoObjects'
import type { CryptoModule } from './cryptoObjects'
import { instantiateCryptoWasm } from './cryptoWasm'
import { ed25519Turns } from './testing/ed25519Turns'
import { parseVectors, replayAccount, replayMegolm, replayOlm, scriptedRandom } from './testing/libolmVectors'
import type { Block, Check } from './testing/libolmVectors'

const vectors = parseVectors(
  readFileSync(new URL('../../../crypto/test/vectors/olm_libolm.txt', import.meta.url), 'utf8'),
)
const of = (kind: string) => vectors.filter((b) => b.kind === kind)
const random = scriptedRandom()
let mod: CryptoModule

beforeAll(async () => {
  mod = makeAdapter(await instantiateCryptoWasm(cryptoWasmBytes(), random.fill))
})

function expectAll(checks: Check[]): void {
  expect(checks.length).toBeGreaterThan(0)
  for (const c of checks) expect(c.got, c.what).toBe(c.want)
}

describe('libolm vectors through the WebAssembly build', () => {
  it.each(of('account'))('account keys and signature', (b: Block) => {
    expectAll(replayAccount(mod, random.script, b))
  })

  it.each(of('olm'))('an Olm conversation', (b: Block) => {
    expectAll(replayOlm(mod, random.script, b))
  })

  it.each(of('megolm'))('a Megolm session', (b: Block) => {
    expectAll(replayMegolm(mod, random.script, b))
  })
})

it('gives the same Ed25519 verdicts as Node when more keys take turns than it keeps ready', () => {
  const cases = ed25519Turns()
  const got = cases.map((c) => mod.verifyEd25519(c.key, c.message, c.signature))
  expect(got).toEqual(cases.map((c) => c.valid))
  expect(got.filter(Boolean).length).toBeGreaterThan(200)
})
