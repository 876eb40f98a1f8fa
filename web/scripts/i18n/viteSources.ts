import type { Plugin } from 'vite'

/** Member of a locale file that maps each key to the hash of the English text it translates. */
export const SOURCE_MEMBER = '_source'

/**
 * Drops the English hashes from locale files before the message compiler sees them, so the page
 * gets only the message tree.
 */
export function catalogueSources(): Plugin {
  return {
    name: 'quvo:catalogue-sources',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]src[\\/]locales[\\/][^\\/]+\.json$/.test(id) || !code.includes(`"${SOURCE_MEMBER}"`)) return
      const tree = JSON.parse(code) as Record<string, unknown>
      delete tree[SOURCE_MEMBER]
      return { code: JSON.stringify(tree), map: null }
    },
  }
}
