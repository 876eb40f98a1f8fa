// Checks of the message catalogues against the key inventory: key sets, placeholders, plural
// forms, compilation with the build's message compiler, literal characters, product and domain
// names, copies of the English text, and the English hashes that mark stale translations.
import { createHash } from 'node:crypto'

import { generateJSON } from '@intlify/bundle-utils'

import { SOURCE_MEMBER } from './viteSources'

export { SOURCE_MEMBER }

export type Tree = { [key: string]: string | Tree }

/** The named placeholders the catalogues may use. */
export const PLACEHOLDER_NAMES: ReadonlySet<string> = new Set(
  `n name date time to names total state from email hint url value city uses done code a b i v
  theme terms privacy when size s awake known until diff max messages chats tag q failed t ago m
  d dir reason others`.split(/\s+/),
)

const ONE_FORM = ['zh-CN', 'zh-TW', 'ja', 'ko', 'id', 'vi', 'th', 'tr']
const ROMANCE_GERMAN = ['es', 'pt', 'fr', 'de']

function forms(en: number, oneForm: number, romance: number, ru: number, ar: number, hi: number) {
  const table: Record<string, number> = { en, ru, ar, hi }
  for (const code of ONE_FORM) table[code] = oneForm
  for (const code of ROMANCE_GERMAN) table[code] = romance
  return table
}

/** Number of plural alternatives per key and locale; every other text has exactly one. */
export const PLURAL_FORMS: Readonly<Record<string, Record<string, number>>> = {
  'groupCall.inCall': forms(3, 3, 3, 3, 3, 3),
  'lists.folders.count': forms(3, 3, 3, 3, 3, 3),
  'lists.risk.mutual': forms(3, 3, 3, 3, 3, 3),
  'groupLinks.members': forms(2, 1, 2, 1, 2, 1),
  'security.ttlMonths': forms(2, 1, 2, 3, 2, 2),
  'tgdelete.title': forms(2, 2, 2, 3, 2, 2),
  'tgdelete.confirm': forms(2, 2, 2, 3, 2, 2),
}

/** The web host's domain, which three texts show inside example links. */
export const WEB_DOMAIN = 'quvo.app'
export const DOMAIN_KEYS = ['shareLink.resetNote', 'addContact.searchPlaceholder', 'addContact.searchHint']
export const PRODUCT_NAME = 'Quvo'

/** Keys whose text may stay as in English in any locale (symbols, codes, examples). */
export const SAME_AS_ENGLISH_ALLOWED: ReadonlySet<string> = new Set([
  'auth.emailPlaceholder',
  'mention.all',
  'mention.badge',
  'common.ok',
  'quvodian.ticks',
  'callNet.directUdp',
  'callNet.directTcp',
  'callNet.relayUdp',
  'callNet.relayTcp',
  'callNet.relayTls',
  'v2misc.sticker.packs.walker',
  'v2misc.sticker.packs.planet',
  'v2misc.sticker.packs.signs',
])

/** Share of a locale's texts that may equal the English text before the copy check fails. */
export const COPY_THRESHOLD = 0.1

/** Short hash of an English text, as locale files keep it per key. */
export function sourceHash(text: string): string {
  return createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 8)
}

export interface Flat {
  texts: Map<string, string>
  /** Values that are neither texts nor groups (numbers, arrays, null). */
  invalid: string[]
}

/** Flattens a message tree into dotted keys; the hash member is skipped. */
export function flatten(tree: unknown): Flat {
  const texts = new Map<string, string>()
  const invalid: string[] = []
  const walk = (node: unknown, prefix: string) => {
    for (const [key, value] of Object.entries(node as Record<string, unknown>)) {
      if (!prefix && key === SOURCE_MEMBER) continue
      const path = prefix + key
      if (typeof value === 'string') texts.set(path, value)
      else if (value && typeof value === 'object' && !Array.isArray(value)) walk(value, path + '.')
      else invalid.push(path)
    }
  }
  if (tree && typeof tree === 'object' && !Array.isArray(tree)) walk(tree, '')
  else invalid.push('(root)')
  return { texts, invalid }
}

/** Builds the nested tree of the given flat texts, in the given key order. */
export function unflatten(keys: readonly string[], texts: ReadonlyMap<string, string>): Tree {
  const tree: Tree = {}
  for (const key of keys) {
    const text = texts.get(key)
    if (text === undefined) continue
    const parts = key.split('.')
    const last = parts.pop()!
    let node = tree
    for (const part of parts) node = (node[part] ??= {}) as Tree
    node[last] = text
  }
  return tree
}

const LITERAL = /\{\s*'[^']*'\s*\}/g
const NAMED = /\{\s*([^{}'\s]+)\s*\}/g

/** Named placeholders of a text (over all its plural alternatives). */
export function placeholders(text: string): Set<string> {
  return new Set([...text.replace(LITERAL, '').matchAll(NAMED)].map((m) => m[1]!))
}

function sameSet(a: Set<string>, b: Set<string>): boolean {
  return a.size === b.size && [...a].every((x) => b.has(x))
}

function describeSet(s: Set<string>): string {
  return s.size ? [...s].sort().map((x) => `{${x}}`).join(', ') : 'none'
}

export interface CheckResult {
  name: string
  problems: string[]
}

export interface CatalogueInput {
  inventory: readonly string[]
  /** Every locale code that must have a catalogue, English first. */
  codes: readonly string[]
  /** Parsed locale files by code; a missing entry means the file does not exist. */
  files: Readonly<Record<string, unknown>>
  plurals?: Readonly<Record<string, Record<string, number>>>
  domain?: string
  domainKeys?: readonly string[]
  productName?: string
  sameAllowed?: ReadonlySet<string>
  copyThreshold?: number
}

/** Keys of the inventory that are also the group of another key. */
function collisions(keys: readonly string[]): string[] {
  const set = new Set(keys)
  const out: string[] = []
  for (const key of keys) {
    const parts = key.split('.')
    for (let i = 1; i < parts.length; i++) {
      const group = parts.slice(0, i).join('.')
      if (set.has(group)) out.push(`${group} is a text and also the group of ${key}`)
    }
  }
  return out
}

/** Errors the build's message compiler reports for a tree, as "key: message". */
export function compileErrors(tree: Tree): string[] {
  const errors: string[] = []
  generateJSON(JSON.stringify(tree), {
    type: 'bare',
    env: 'production',
    jit: true,
    strictMessage: true,
    onError: (message: string, extra?: { path?: string }) => {
      errors.push(`${extra?.path ?? '?'}: ${message}`)
    },
  })
  return errors
}

/** "@" and "|" outside their literal placeholders (and outside plural separators). */
function bareSpecials(text: string, plural: boolean): string[] {
  let rest = text.replace(LITERAL, '')
  if (plural) rest = rest.split(' | ').join('')
  return [...new Set(rest.match(/[@|]/g) ?? [])]
}

function hasLetters(text: string): boolean {
  return /\p{L}/u.test(text.replace(LITERAL, '').replace(NAMED, ''))
}

/** Runs every check; each entry is one named check with its problems (none when it passes). */
export function checkCatalogues(input: CatalogueInput): CheckResult[] {
  const plurals = input.plurals ?? PLURAL_FORMS
  const domain = input.domain ?? WEB_DOMAIN
  const domainKeys = input.domainKeys ?? DOMAIN_KEYS
  const product = input.productName ?? PRODUCT_NAME
  const sameAllowed = input.sameAllowed ?? SAME_AS_ENGLISH_ALLOWED
  const threshold = input.copyThreshold ?? COPY_THRESHOLD
  const inventory = input.inventory
  const inventorySet = new Set(inventory)
  const results: CheckResult[] = []
  const add = (name: string, problems: string[]) => results.push({ name, problems })

  const dupes = inventory.filter((k, i) => inventory.indexOf(k) !== i)
  add('inventory: keys are unique and no key is both a text and a group', [
    ...dupes.map((k) => `${k} is listed twice`),
    ...collisions(inventory),
  ])

  const baseCode = input.codes[0] ?? 'en'
  const english = flatten(input.files[baseCode] ?? {}).texts

  for (const code of input.codes) {
    const file = input.files[code]
    const label = (check: string) => `${code}: ${check}`
    if (file === undefined) {
      add(label('catalogue file exists'), [`no catalogue for ${code}`])
      continue
    }
    const { texts, invalid } = flatten(file)
    const missing = inventory.filter((k) => !texts.has(k))
    const extra = [...texts.keys()].filter((k) => !inventorySet.has(k))
    add(label('keys equal the inventory'), [
      ...missing.map((k) => `missing ${k}`),
      ...extra.map((k) => `extra ${k}`),
      ...invalid.map((k) => `${k} is neither a text nor a group`),
    ])

    const placeholderProblems: string[] = []
    for (const [key, text] of texts) {
      if (!inventorySet.has(key)) continue
      const mine = placeholders(text)
      const unknown = [...mine].filter((p) => !PLACEHOLDER_NAMES.has(p))
      if (unknown.length) placeholderProblems.push(`${key}: unknown placeholder ${unknown.map((p) => `{${p}}`).join(', ')}`)
      const base = english.get(key)
      if (code !== baseCode && base !== undefined && !sameSet(mine, placeholders(base))) {
        placeholderProblems.push(`${key}: has ${describeSet(mine)}, English has ${describeSet(placeholders(base))}`)
      }
    }
    add(label('placeholders match English'), placeholderProblems)

    const pluralProblems: string[] = []
    for (const [key, text] of texts) {
      const want = plurals[key]?.[code] ?? 1
      const got = text.split(' | ').length
      if (got !== want) {
        pluralProblems.push(
          plurals[key] ? `${key}: ${got} plural forms, want ${want}` : `${key}: " | " in a text without plural forms`,
        )
      }
    }
    add(label('plural forms as tabled'), pluralProblems)

    const { [SOURCE_MEMBER]: _stamps, ...messages } = file as Record<string, unknown>
    add(label('every text compiles'), compileErrors(messages as Tree))

    const specials: string[] = []
    for (const [key, text] of texts) {
      const bare = bareSpecials(text, key in plurals)
      if (bare.length) specials.push(`${key}: bare ${bare.map((c) => `"${c}"`).join(' and ')} (write {'${bare[0]}'})`)
    }
    add(label('"@" and "|" only as literals'), specials)

    const names: string[] = []
    for (const [key, base] of english) {
      const text = texts.get(key)
      if (text === undefined) continue
      if (base.includes(product) && !text.includes(product)) names.push(`${key}: lacks the product name "${product}"`)
    }
    for (const key of domainKeys) {
      const text = texts.get(key)
      if (text !== undefined && !text.includes(domain)) names.push(`${key}: lacks the domain ${domain}`)
    }
    add(label('product name and domain present'), names)

    if (code === baseCode) continue

    let same = 0
    let counted = 0
    const copies: string[] = []
    for (const [key, text] of texts) {
      const base = english.get(key)
      if (base === undefined) continue
      counted++
      if (text === base && !sameAllowed.has(key) && hasLetters(text)) {
        same++
        copies.push(key)
      }
    }
    const share = counted ? same / counted : 0
    add(
      label(`at most ${Math.round(threshold * 100)} % of texts copied from English`),
      share > threshold
        ? [`${same} of ${counted} texts (${(share * 100).toFixed(1)} %) equal English: ${copies.slice(0, 40).join(', ')}${copies.length > 40 ? ', …' : ''}`]
        : [],
    )

    const sources = (file as Record<string, unknown>)[SOURCE_MEMBER]
    const stamped = sources && typeof sources === 'object' ? (sources as Record<string, unknown>) : {}
    const stale: string[] = []
    for (const key of inventory) {
      const base = english.get(key)
      if (base === undefined || !texts.has(key)) continue
      const hash = stamped[key]
      if (hash === undefined) stale.push(`${key}: not stamped`)
      else if (hash !== sourceHash(base)) stale.push(`${key}: stale, English changed to "${base}"`)
    }
    for (const key of Object.keys(stamped)) if (!inventorySet.has(key)) stale.push(`${key}: stamp for a key not in the inventory`)
    add(label('translations match the current English'), stale)
  }
  return results
}

export interface SourceUse {
  file: string
  key: string
  /** The key's static start, when the rest is computed. */
  prefix: boolean
}

/**
 * Finds catalogue keys written literally in source code: single-quoted and template literals
 * whose text (or whose static start before a computed part) is a dotted path under a namespace.
 */
export function scanSource(file: string, code: string, namespaces: ReadonlySet<string>): SourceUse[] {
  const uses: SourceUse[] = []
  const literal = /'((?:[^'\\\n]|\\.)*)'|`((?:[^`\\]|\\.)*)`/g
  for (const m of code.matchAll(literal)) {
    const quoted = m[1]
    const template = m[2]
    let text = quoted ?? template ?? ''
    let prefix = false
    if (template !== undefined && template.includes('${')) {
      text = template.slice(0, template.indexOf('${'))
      prefix = true
    }
    if (!/^[A-Za-z][A-Za-z0-9]*\.[A-Za-z0-9_.]*$/.test(text)) continue
    if (!namespaces.has(text.slice(0, text.indexOf('.')))) continue
    if (text.endsWith('.')) prefix = true
    if (!prefix && !/^[A-Za-z][A-Za-z0-9]*(\.[A-Za-z0-9_]+)+$/.test(text)) continue
    uses.push({ file, key: text, prefix })
  }
  return uses
}

export interface UsageReport {
  unknown: string[]
  unused: string[]
}

/** Compares the keys found in the sources with the inventory. */
export function usage(inventory: readonly string[], uses: readonly SourceUse[]): UsageReport {
  const set = new Set(inventory)
  const used = new Set<string>()
  const unknown: string[] = []
  for (const use of uses) {
    if (!use.prefix && set.has(use.key)) {
      used.add(use.key)
      continue
    }
    // A computed key, or a group named in full: every key under it counts as used.
    const start = use.prefix ? use.key : use.key + '.'
    const under = inventory.filter((k) => k.startsWith(start))
    if (under.length) under.forEach((k) => used.add(k))
    else unknown.push(`${use.file}: ${use.key}${use.prefix ? '…' : ''}`)
  }
  return { unknown: [...new Set(unknown)], unused: inventory.filter((k) => !used.has(k)) }
}
