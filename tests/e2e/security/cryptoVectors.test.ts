// The crypto module's WebAssembly build in chromium: libolm's committed outputs replayed with the
// same random bytes, as the Node tier does (web/src/security/cryptoVectors.test.ts).
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { ed25519Turns } from '../../../web/src/security/testing/ed25519Turns.ts'
import type { Check } from '../../../web/src/security/testing/libolmVectors.ts'
import { launchBrowser } from '../support/browser.ts'
import { bundleForPage } from '../support/pageBundle.ts'

const repo = fileURLToPath(new URL('../../../', import.meta.url))
const security = `${repo}web/src/security`

let browser: Browser

beforeAll(async () => {
  execFileSync(`${repo}crypto/wasm/build.sh`, { stdio: 'inherit' })
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
})

it('writes the same bytes as libolm in chromium', async () => {
  const script = await bundleForPage(
    `import { makeAdapter } from './cryptoObjects'
     import { instantiateCryptoWasm } from './cryptoWasm'
     import { parseVectors, replayAll, scriptedRandom } from './testing/libolmVectors'
     globalThis.replayVectors = async (wasmBase64, text) => {
       const raw = atob(wasmBase64)
       const bytes = new Uint8Array(raw.length)
       for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i)
       const random = scriptedRandom()
       const mod = makeAdapter(await instantiateCryptoWasm(bytes, random.fill))
       return replayAll(mod, random.script, parseVectors(text))
     }`,
    security,
  )
  const page = await browser.newPage()
  await page.setContent('<!doctype html><title>crypto vectors</title>')
  await page.addScriptTag({ content: script })
  const wasm = readFileSync(`${security}/generated/quvo-crypto.wasm`).toString('base64')
  const text = readFileSync(`${repo}crypto/test/vectors/olm_libolm.txt`, 'utf8')
  const checks: Check[] = await page.evaluate(
    ([w, t]) =>
      (globalThis as unknown as { replayVectors: (w: string, t: string) => Promise<Check[]> }).replayVectors(w, t),
    [wasm, text] as const,
  )
  expect(checks.length).toBeGreaterThan(20)
  for (const c of checks) expect(c.got, c.what).toBe(c.want)
  await page.close()
})

it('gives the same Ed25519 verdicts as Node in chromium when more keys take turns than it keeps ready', async () => {
  const script = await bundleForPage(
    `import { makeAdapter } from './cryptoObjects'
     import { instantiateCryptoWasm } from './cryptoWasm'
     globalThis.verifyAll = async (wasmBase64, cases) => {
       const raw = atob(wasmBase64)
       const bytes = new Uint8Array(raw.length)
       for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i)
       const mod = makeAdapter(await instantiateCryptoWasm(bytes))
       return cases.map((c) => mod.verifyEd25519(c.key, c.message, c.signature))
     }`,
    security,
  )
  const page = await browser.newPage()
  await page.setContent('<!doctype html><title>Ed25519 verdicts</title>')
  await page.addScriptTag({ content: script })
  const wasm = readFileSync(`${security}/generated/quvo-crypto.wasm`).toString('base64')
  const cases = ed25519Turns().map(({ key, message, signature }) => ({ key, message, signature }))
  const got: boolean[] = await page.evaluate(
    ([w, c]) =>
      (globalThis as unknown as { verifyAll: (w: string, c: unknown) => Promise<boolean[]> }).verifyAll(w, c),
    [wasm, cases] as const,
  )
  expect(got).toEqual(ed25519Turns().map((c) => c.valid))
  await page.close()
})

it('derives the Argon2id known answers in chromium', async () => {
  const script = await bundleForPage(
    `import { instantiateCryptoWasm } from './cryptoWasm'
     import { parseArgon2Vectors, replayArgon2 } from './testing/argon2Vectors'
     globalThis.replayArgon2 = async (wasmBase64, text) => {
       const raw = atob(wasmBase64)
       const bytes = new Uint8Array(raw.length)
       for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i)
       return replayArgon2(await instantiateCryptoWasm(bytes), parseArgon2Vectors(text))
     }`,
    security,
  )
  const page = await browser.newPage()
  await page.setContent('<!doctype html><title>argon2id vectors</title>')
  await page.addScriptTag({ content: script })
  const wasm = readFileSync(`${security}/generated/quvo-crypto.wasm`).toString('base64')
  const text = readFileSync(`${repo}crypto/test/vectors/argon2id.txt`, 'utf8')
  const checks: Check[] = await page.evaluate(
    ([w, t]) =>
      (globalThis as unknown as { replayArgon2: (w: string, t: string) => Promise<Check[]> }).replayArgon2(w, t),
    [wasm, text] as const,
  )
  expect(checks.length).toBeGreaterThanOrEqual(4)
  for (const c of checks) expect(c.got, c.what).toBe(c.want)
  await page.close()
})
