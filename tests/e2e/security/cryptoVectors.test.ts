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

/**
 * Runs `body` in a page as `globalThis.run(bytes, arg)`, where `bytes` is the built module; `imports`
 * are module imports from web/src/security.
 */
async function inPage<T>(title: string, imports: string, body: string, arg: unknown): Promise<T> {
  const script = await bundleForPage(
    `${imports}
     globalThis.run = async (wasmBase64, arg) => {
       const raw = atob(wasmBase64)
       const bytes = new Uint8Array(raw.length)
       for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i)
       ${body}
     }`,
    security,
  )
  const page = await browser.newPage()
  try {
    await page.setContent(`<!doctype html><title>${title}</title>`)
    await page.addScriptTag({ content: script })
    const wasm = readFileSync(`${security}/generated/quvo-crypto.wasm`).toString('base64')
    return (await page.evaluate(
      ([w, a]) => (globalThis as unknown as { run: (w: string, a: unknown) => Promise<unknown> }).run(w, a),
      [wasm, arg] as const,
    )) as T
  } finally {
    await page.close()
  }
}

it('writes the same bytes as libolm in chromium', async () => {
  const text = readFileSync(`${repo}crypto/test/vectors/olm_libolm.txt`, 'utf8')
  const checks = await inPage<Check[]>(
    'crypto vectors',
    `import { makeAdapter } from './cryptoObjects'
     import { instantiateCryptoWasm } from './cryptoWasm'
     import { parseVectors, replayAll, scriptedRandom } from './testing/libolmVectors'`,
    `const random = scriptedRandom()
     const mod = makeAdapter(await instantiateCryptoWasm(bytes, random.fill))
     return replayAll(mod, random.script, parseVectors(arg))`,
    text,
  )
  expect(checks.length).toBeGreaterThan(20)
  for (const c of checks) expect(c.got, c.what).toBe(c.want)
})

it('gives the same Ed25519 verdicts as Node in chromium when more keys take turns than it keeps ready', async () => {
  const cases = ed25519Turns().map(({ key, message, signature }) => ({ key, message, signature }))
  const got = await inPage<boolean[]>(
    'Ed25519 verdicts',
    `import { makeAdapter } from './cryptoObjects'
     import { instantiateCryptoWasm } from './cryptoWasm'`,
    `const mod = makeAdapter(await instantiateCryptoWasm(bytes))
     return arg.map((c) => mod.verifyEd25519(c.key, c.message, c.signature))`,
    cases,
  )
  expect(got).toEqual(ed25519Turns().map((c) => c.valid))
})

it('derives the Argon2id known answers in chromium', async () => {
  const text = readFileSync(`${repo}crypto/test/vectors/argon2id.txt`, 'utf8')
  const checks = await inPage<Check[]>(
    'argon2id vectors',
    `import { instantiateCryptoWasm } from './cryptoWasm'
     import { parseArgon2Vectors, replayArgon2 } from './testing/argon2Vectors'`,
    `return replayArgon2(await instantiateCryptoWasm(bytes), parseArgon2Vectors(arg))`,
    text,
  )
  expect(checks.length).toBeGreaterThanOrEqual(4)
  for (const c of checks) expect(c.got, c.what).toBe(c.want)
})
