// npm run i18n:stamp -- <code> [--all | key ...]
//
// Records, per key of a translated locale file, the hash of the English text it was translated
// from, and rewrites the file in inventory order. Without keys it stamps only texts that carry no
// stamp yet (new translations); after rewriting stale translations, name their keys, or give
// --all once the whole file has been reviewed against the current English.
import { existsSync, readFileSync } from 'node:fs'

import { LOCALES } from '../../src/app/locales'
import { SOURCE_MEMBER, flatten, sourceHash, unflatten } from './catalogue'
import { localeFile, readInventory, writeJson } from './files'

export interface StampResult {
  file: Record<string, unknown>
  stamped: string[]
  stale: string[]
}

/** Stamps a parsed locale file against the English texts; returns the new file contents. */
export function stamp(
  inventory: readonly string[],
  english: ReadonlyMap<string, string>,
  file: unknown,
  only: readonly string[] | 'all' | 'new',
): StampResult {
  const { texts } = flatten(file)
  const old = ((file as Record<string, unknown>)[SOURCE_MEMBER] ?? {}) as Record<string, string>
  const sources: Record<string, string> = {}
  const stamped: string[] = []
  const stale: string[] = []
  for (const key of inventory) {
    const base = english.get(key)
    if (base === undefined || !texts.has(key)) continue
    const hash = sourceHash(base)
    const wanted = only === 'all' || (only === 'new' ? old[key] === undefined : only.includes(key))
    if (wanted) {
      sources[key] = hash
      if (old[key] !== hash) stamped.push(key)
    } else if (old[key] !== undefined) {
      sources[key] = old[key]
      if (old[key] !== hash) stale.push(key)
    }
  }
  // Keys outside the inventory are kept (after the others), so that the checker still names them.
  const known = new Set(inventory)
  const tree = unflatten([...inventory, ...[...texts.keys()].filter((k) => !known.has(k))], texts)
  return { file: { ...tree, [SOURCE_MEMBER]: sources }, stamped, stale }
}

function main(args: string[]): number {
  const [code, ...rest] = args
  if (!code || !LOCALES.some((l) => l.code === code) || code === 'en') {
    console.error('usage: npm run i18n:stamp -- <locale code other than en> [--all | key ...]')
    return 2
  }
  const path = localeFile(code)
  if (!existsSync(path)) {
    console.error(`no file ${path}: write the translation there first`)
    return 1
  }
  const inventory = readInventory()
  const english = flatten(JSON.parse(readFileSync(localeFile('en'), 'utf8'))).texts
  const only = rest.length === 0 ? 'new' : rest.includes('--all') ? 'all' : rest
  if (Array.isArray(only)) {
    const unknown = only.filter((k) => !english.has(k))
    if (unknown.length) {
      console.error(`not inventory keys: ${unknown.join(', ')}`)
      return 1
    }
  }
  const result = stamp(inventory, english, JSON.parse(readFileSync(path, 'utf8')), only)
  writeJson(path, result.file)
  console.log(`${code}: stamped ${result.stamped.length} texts`)
  if (result.stale.length) {
    console.log(`${result.stale.length} translations are stale (their English changed); rewrite them, then stamp them by key:`)
    for (const key of result.stale) console.log(`  ${key}: "${english.get(key)}"`)
  }
  return 0
}

if (import.meta.url === `file://${process.argv[1]}`) process.exitCode = main(process.argv.slice(2))
