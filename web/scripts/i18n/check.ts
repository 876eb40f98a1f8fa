// npm run check:i18n [-- --full] — checks every locale catalogue against the key inventory and
// the English texts, and the keys that the web client's sources use. Prints one line per check
// (with its first problems, or all of them with --full) and the totals; exits non-zero when a
// check fails.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'

import { LOCALES } from '../../src/app/locales'
import { checkCatalogues, scanSource, usage, type SourceUse } from './catalogue'
import { LOCALE_DIR, SRC_DIR, WEB_DIR, readInventory, readLocaleFiles } from './files'

function sourceFiles(dir: string): string[] {
  const out: string[] = []
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) {
      if (name !== 'testing' && name !== 'generated') out.push(...sourceFiles(path))
    } else if (/\.(ts|vue|js)$/.test(name) && !/\.(test|d)\.ts$/.test(name)) {
      out.push(path)
    }
  }
  return out
}

const inventory = readInventory()
const codes = LOCALES.map((l) => l.code)
const results = checkCatalogues({ inventory, codes, files: readLocaleFiles(codes) })

const namespaces = new Set(inventory.map((k) => k.slice(0, k.indexOf('.'))))
const uses: SourceUse[] = []
for (const file of sourceFiles(SRC_DIR)) {
  uses.push(...scanSource(relative(WEB_DIR, file), readFileSync(file, 'utf8'), namespaces))
}
const { unknown, unused } = usage(inventory, uses)
results.push({ name: 'sources: every literal key is in the inventory', problems: unknown })

const MAX_LINES = process.argv.includes('--full') ? Infinity : 25
let failed = 0
for (const { name, problems } of results) {
  if (!problems.length) {
    console.log(`✓ ${name}`)
    continue
  }
  failed++
  console.log(`✗ ${name} (${problems.length})`)
  for (const p of problems.slice(0, MAX_LINES)) console.log(`    ${p}`)
  if (problems.length > MAX_LINES) console.log(`    … and ${problems.length - MAX_LINES} more (--full lists them)`)
}

const byNamespace = new Map<string, string[]>()
for (const key of unused) {
  const ns = key.slice(0, key.indexOf('.'))
  byNamespace.set(ns, [...(byNamespace.get(ns) ?? []), key.slice(ns.length + 1)])
}
console.log(`\n${unused.length} of ${inventory.length} inventory keys are not used under ${relative(WEB_DIR, SRC_DIR)}/ yet:`)
for (const [ns, keys] of byNamespace) console.log(`  ${ns} (${keys.length}): ${keys.join(', ')}`)

console.log(`\ncatalogues in ${relative(WEB_DIR, LOCALE_DIR)}/: ${results.length - failed} passed, ${failed} failed`)
process.exitCode = failed ? 1 : 0
