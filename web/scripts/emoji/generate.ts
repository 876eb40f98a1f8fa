import { readFileSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

import { buildCategories, type GroupsMeta, renderTable, type SourceEmoji } from './table'

export const TABLE_PATH = fileURLToPath(new URL('../../src/chat/emojiData.ts', import.meta.url))

/** The table as the pinned package makes it. */
export function generate(): string {
  const require = createRequire(import.meta.url)
  const data = require('emojibase-data/en/data.json') as SourceEmoji[]
  const meta = require('emojibase-data/meta/groups.json') as GroupsMeta
  const pkg = JSON.parse(readFileSync(require.resolve('emojibase-data/package.json'), 'utf8')) as { version: string }
  return renderTable(buildCategories(data, meta), `emojibase-data ${pkg.version}`)
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  writeFileSync(TABLE_PATH, generate())
  console.log(`wrote ${TABLE_PATH}`)
}
