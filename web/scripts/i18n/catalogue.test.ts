import { describe, expect, it } from 'vitest'

import {
  SOURCE_MEMBER,
  checkCatalogues,
  flatten,
  scanSource,
  sourceHash,
  usage,
  type CatalogueInput,
  type Tree,
} from './catalogue'
import { stamp } from './stamp'
import { catalogueSources } from './viteSources'

// A miniature catalogue: one plural key, a product text, a domain text, a literal "@" and a group.
const INVENTORY = ['a.hello', 'a.count', 'a.product', 'a.link', 'a.mail', 'b.g.x', 'b.g.y']
const PLURALS = { 'a.count': { en: 2, xx: 3 } }
const EN: Tree = {
  a: {
    hello: 'Hello {name}',
    count: '{n} chat | {n} chats',
    product: 'Open Quvo',
    link: 'Paste a link like quvo.app/u/name',
    mail: "you{'@'}example.com",
  },
  b: { g: { x: 'First', y: 'Second' } },
}
const XX_TEXTS: Tree = {
  a: {
    hello: 'Hallo {name}',
    count: '{n} Chat | {n} Chats | {n} Chatten',
    product: 'Quvo öffnen',
    link: 'Einen Link wie quvo.app/u/name einfügen',
    mail: "du{'@'}beispiel.de",
  },
  b: { g: { x: 'Erste', y: 'Zweite' } },
}

function stamped(tree: Tree): Tree {
  const english = flatten(EN).texts
  return { ...tree, [SOURCE_MEMBER]: Object.fromEntries([...english].map(([k, t]) => [k, sourceHash(t)])) }
}

function run(xx: unknown, overrides: Partial<CatalogueInput> = {}) {
  const results = checkCatalogues({
    inventory: INVENTORY,
    codes: ['en', 'xx'],
    files: { en: EN, xx },
    plurals: PLURALS,
    domainKeys: ['a.link'],
    sameAllowed: new Set(['a.mail']),
    copyThreshold: 0.2,
    ...overrides,
  })
  return Object.fromEntries(results.filter((r) => r.problems.length).map((r) => [r.name, r.problems]))
}

/** Deep copy of the good translation with one text replaced. */
function withText(key: string, text: string | undefined): Tree {
  const tree = structuredClone(XX_TEXTS)
  const parts = key.split('.')
  const last = parts.pop()!
  let node = tree
  for (const p of parts) node = node[p] as Tree
  if (text === undefined) delete node[last]
  else node[last] = text
  return stamped(tree)
}

describe('catalogue checker', () => {
  it('passes a complete, stamped translation', () => {
    expect(run(stamped(XX_TEXTS))).toEqual({})
  })

  it.each([
    ['a missing key', withText('b.g.y', undefined), 'xx: keys equal the inventory', 'missing b.g.y'],
    ['an extra key', withText('a.extra', 'Mehr'), 'xx: keys equal the inventory', 'extra a.extra'],
    ['a text where a group belongs', withText('b.g', 'Gruppe'), 'xx: keys equal the inventory', 'missing b.g.x'],
    ['a renamed placeholder', withText('a.hello', 'Hallo {user}'), 'xx: placeholders match English', '{user}'],
    ['a lost placeholder', withText('a.hello', 'Hallo'), 'xx: placeholders match English', 'English has {name}'],
    ['a wrong plural count', withText('a.count', '{n} Chat | {n} Chats'), 'xx: plural forms as tabled', 'a.count: 2 plural forms, want 3'],
    ['" | " outside a plural key', withText('b.g.x', 'Eins | Zwei'), ['xx: plural forms as tabled', 'xx: "@" and "|" only as literals'], 'b.g.x'],
    ['a bare "@"', withText('a.mail', 'du@beispiel.de'), ['xx: every text compiles', 'xx: "@" and "|" only as literals'], 'a.mail: bare "@"'],
    ['a bare "|"', withText('b.g.x', 'Erste|Zweite'), 'xx: "@" and "|" only as literals', 'b.g.x: bare "|"'],
    ['a text that does not compile', withText('b.g.x', 'Erste {name'), 'xx: every text compiles', 'b.g.x: Unterminated'],
    ['HTML in a text', withText('b.g.x', '<b>Erste</b>'), 'xx: every text compiles', 'b.g.x'],
    ['a dropped product name', withText('a.product', 'Öffnen'), 'xx: product name and domain present', 'a.product'],
    ['a dropped domain', withText('a.link', 'Einen Link einfügen'), 'xx: product name and domain present', 'a.link'],
  ])('fails on %s', (_what, xx, checks, problem) => {
    const failed = run(xx)
    const names = typeof checks === 'string' ? [checks] : checks
    expect(Object.keys(failed)).toEqual(names)
    expect(failed[names[names.length - 1]!]!.join('\n')).toContain(problem)
  })

  it('names stale and unstamped translations', () => {
    const xx = stamped(XX_TEXTS) as Record<string, Record<string, string>>
    xx[SOURCE_MEMBER]!['a.hello'] = sourceHash('Hi {name}')
    delete xx[SOURCE_MEMBER]!['b.g.x']
    const failed = run(xx)
    expect(failed).toEqual({
      'xx: translations match the current English': ['a.hello: stale, English changed to "Hello {name}"', 'b.g.x: not stamped'],
    })
  })

  it('fails a locale whose texts are mostly copied from English, but not one that keeps allowed ones', () => {
    const copied = stamped({ ...XX_TEXTS, b: { g: { x: 'First', y: 'Second' } } })
    expect(Object.keys(run(copied))).toEqual(['xx: at most 20 % of texts copied from English'])
    const allowedOnly = stamped({ ...XX_TEXTS, a: { ...(XX_TEXTS.a as Tree), mail: "you{'@'}example.com" } })
    expect(run(allowedOnly)).toEqual({})
  })

  it('reports a missing locale file and checks English itself', () => {
    const failed = run(undefined, { files: { en: { ...EN, a: { ...(EN.a as Tree), link: 'Paste a link' } } } })
    expect(failed).toEqual({
      'en: product name and domain present': ['a.link: lacks the domain quvo.app'],
      'xx: catalogue file exists': ['no catalogue for xx'],
    })
  })

  it('flags an inventory key that is also a group', () => {
    const failed = run(stamped(XX_TEXTS), { inventory: [...INVENTORY, 'b.g'] })
    expect(failed['inventory: keys are unique and no key is both a text and a group']).toEqual([
      'b.g is a text and also the group of b.g.x',
      'b.g is a text and also the group of b.g.y',
    ])
  })
})

describe('source scan', () => {
  const namespaces = new Set(['a', 'b', 'nav'])
  const code = `
    t('a.hello'); te('b.g.y')
    const k = \`b.g.\${which}\`
    t('a.nope'); t(\`nav.\${x}\`)
    const file = 'a.json'; const other = 'quvo.locale'; const attr = "a.product"
  `

  it('finds literal and computed keys and lists the unused ones', () => {
    const uses = scanSource('x.vue', code, namespaces)
    expect(uses.map((u) => u.key + (u.prefix ? '…' : ''))).toEqual(['a.hello', 'b.g.y', 'b.g.…', 'a.nope', 'nav.…', 'a.json'])
    const { unknown, unused } = usage(INVENTORY, uses)
    expect(unknown).toEqual(['x.vue: a.nope', 'x.vue: nav.…', 'x.vue: a.json'])
    expect(unused).toEqual(['a.count', 'a.product', 'a.link', 'a.mail'])
  })
})

describe('stamping', () => {
  const english = flatten(EN).texts

  it('stamps new translations, keeps stale stamps until named, and orders the file', () => {
    const old = stamped(XX_TEXTS) as Record<string, unknown>
    const sources = old[SOURCE_MEMBER] as Record<string, string>
    sources['a.hello'] = sourceHash('Hi {name}')
    delete sources['b.g.x']
    const reordered = { b: old.b, a: old.a, [SOURCE_MEMBER]: sources }

    const fresh = stamp(INVENTORY, english, reordered, 'new')
    expect(fresh.stamped).toEqual(['b.g.x'])
    expect(fresh.stale).toEqual(['a.hello'])
    expect(Object.keys(fresh.file)).toEqual(['a', 'b', SOURCE_MEMBER])

    const named = stamp(INVENTORY, english, fresh.file, ['a.hello'])
    expect(named.stamped).toEqual(['a.hello'])
    expect(named.stale).toEqual([])
    expect(run(named.file)).toEqual({})
  })

  it('stamps every text with --all, leaves missing texts unstamped and keeps extra ones', () => {
    const partial = structuredClone(XX_TEXTS)
    delete (partial.b as Tree).g
    ;(partial.a as Tree).extra = 'Mehr'
    const { file, stamped: keys } = stamp(INVENTORY, english, partial, 'all')
    expect(keys).toEqual(['a.hello', 'a.count', 'a.product', 'a.link', 'a.mail'])
    expect(Object.keys(file[SOURCE_MEMBER] as object)).toEqual(keys)
    // A key outside the inventory stays where it was, for the checker to name.
    expect(Object.keys(file.a as object)).toEqual(['hello', 'count', 'product', 'link', 'mail', 'extra'])
  })
})

describe('build plugin', () => {
  it('drops the hashes from locale files only', () => {
    const plugin = catalogueSources()
    const transform = plugin.transform as (code: string, id: string) => { code: string } | undefined
    const file = JSON.stringify({ a: { hello: 'Hallo' }, [SOURCE_MEMBER]: { 'a.hello': '12345678' } })
    expect(JSON.parse(transform(file, '/w/web/src/locales/de.json')!.code)).toEqual({ a: { hello: 'Hallo' } })
    expect(transform(file, '/w/web/src/other/data.json')).toBeUndefined()
  })
})
