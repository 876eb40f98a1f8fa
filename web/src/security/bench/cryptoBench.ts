// The crypto module's WebAssembly build in Node, or with --chromium in Debian's chromium through
// playwright-core: the figures of cryptoMeasure.ts, each the median of --runs measurements, and
// for Argon2id their spread (lowest–highest) too.
// Run by crypto/bench/bench.sh, or:
//   npx tsx web/src/security/bench/cryptoBench.ts [--chromium] [--runs N] [--json] [path of the .wasm]
import { readFileSync } from 'node:fs'
import { dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

import { measureCrypto, type WasmFigures } from './cryptoMeasure'

const args = process.argv.slice(2)
const flag = (name: string) => args.includes(name)
const runsAt = args.indexOf('--runs')
const runs = runsAt >= 0 ? Number(args[runsAt + 1]) : 3
const path =
  args.find((a, i) => !a.startsWith('--') && args[i - 1] !== '--runs') ??
  fileURLToPath(new URL('../generated/quvo-crypto.wasm', import.meta.url))
const bytes = new Uint8Array(readFileSync(path))

function median(values: number[]): number {
  const s = [...values].sort((x, y) => x - y)
  const mid = s.length >> 1
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2
}

function combine(all: WasmFigures[]): WasmFigures {
  const m = (key: keyof WasmFigures) => median(all.map((f) => f[key] as number))
  return {
    olmRoundTripsPerSecond: m('olmRoundTripsPerSecond'),
    megolmEncryptMicros: m('megolmEncryptMicros'),
    megolmDecryptMicros: m('megolmDecryptMicros'),
    argon2idMillis: m('argon2idMillis'),
    hashWasmArgon2idMillis: m('hashWasmArgon2idMillis'),
    argon2idFirstMillis: m('argon2idFirstMillis'),
    hashWasmArgon2idFirstMillis: m('hashWasmArgon2idFirstMillis'),
    argon2idOutputsEqual: all.every((f) => f.argon2idOutputsEqual),
  }
}

async function inNode(): Promise<WasmFigures[]> {
  const all: WasmFigures[] = []
  for (let i = 0; i < runs; i++) all.push(await measureCrypto(bytes))
  return all
}

async function inChromium(): Promise<{ figures: WasmFigures[]; version: string }> {
  const { launchBrowser } = await import('../../../../tests/e2e/support/browser')
  const { bundleForPage } = await import('../../../../tests/e2e/support/pageBundle')
  const script = await bundleForPage(
    "import { measureCrypto } from './cryptoMeasure'\nglobalThis.measureCrypto = measureCrypto\n",
    dirname(fileURLToPath(import.meta.url)),
  )
  const browser = await launchBrowser()
  try {
    const page = await browser.newPage()
    await page.setContent('<!doctype html><title>crypto bench</title>')
    await page.addScriptTag({ content: script })
    const figures: WasmFigures[] = []
    for (let i = 0; i < runs; i++) {
      figures.push(
        await page.evaluate(async (b64) => {
          const raw = atob(b64)
          const data = new Uint8Array(raw.length)
          for (let j = 0; j < raw.length; j++) data[j] = raw.charCodeAt(j)
          const run = (globalThis as unknown as { measureCrypto: typeof measureCrypto }).measureCrypto
          return run(data)
        }, Buffer.from(bytes).toString('base64')),
      )
    }
    return { figures, version: browser.version() }
  } finally {
    await browser.close()
  }
}

const where = flag('--chromium') ? 'chromium' : 'node'
let all: WasmFigures[]
let engine: string
if (where === 'chromium') {
  const r = await inChromium()
  all = r.figures
  engine = `Chromium ${r.version}`
} else {
  all = await inNode()
  engine = `Node ${process.versions.node}`
}
const figures = combine(all)
// The first run's first derivation is the only one whose code was compiled for it alone: later
// instances of the same bytes in one process may share code already optimised.
const cold = { ours: all[0]!.argon2idFirstMillis, hashWasm: all[0]!.hashWasmArgon2idFirstMillis }
const spread = (key: keyof WasmFigures) => {
  const v = all.map((f) => f[key] as number)
  return `${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)}`
}

if (flag('--json')) {
  console.log(JSON.stringify({ engine, runs, ...figures, argon2idColdMillis: cold.ours, hashWasmArgon2idColdMillis: cold.hashWasm }))
} else {
  console.log(`wasm (${engine}), median of ${runs}:`)
  console.log(`  Olm round trips   ${figures.olmRoundTripsPerSecond.toFixed(0)}/s`)
  console.log(`  Megolm encrypt    ${figures.megolmEncryptMicros.toFixed(1)} µs/message`)
  console.log(`  Megolm decrypt    ${figures.megolmDecryptMicros.toFixed(1)} µs/message`)
  const argon = (label: string, ours: keyof WasmFigures, theirs: keyof WasmFigures) =>
    console.log(
      `    ${label.padEnd(30)} ours ${(figures[ours] as number).toFixed(0)} ms (${spread(ours)}), hash-wasm ` +
        `${(figures[theirs] as number).toFixed(0)} ms (${spread(theirs)}), ` +
        `${((figures[theirs] as number) / (figures[ours] as number)).toFixed(2)}x`,
    )
  console.log(`  Argon2id 64 MiB t=3 p=1, outputs ${figures.argon2idOutputsEqual ? 'equal' : 'DIFFER'}:`)
  argon('best of the later derivations', 'argon2idMillis', 'hashWasmArgon2idMillis')
  argon('first on a fresh instance', 'argon2idFirstMillis', 'hashWasmArgon2idFirstMillis')
  console.log(
    `    ${'first of the process'.padEnd(30)} ours ${cold.ours.toFixed(0)} ms, hash-wasm ${cold.hashWasm.toFixed(0)} ms, ` +
      `${(cold.hashWasm / cold.ours).toFixed(2)}x`,
  )
}
if (!figures.argon2idOutputsEqual) process.exitCode = 1
