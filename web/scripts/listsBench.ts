// Prints how fast synced lists merge and chunk and how fast the search palette builds its
// results: `npm run bench:lists -w web`.
import { performance } from 'node:perf_hooks'

import { searchResults } from '../src/chat/searchResults.ts'
import { chunkDelta, emptyState, mergeDelta } from '../src/contacts/listsModel.ts'

const uuid = (i: number) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0')

function best(run: () => void, rounds = 7): number {
  let min = Infinity
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now()
    run()
    min = Math.min(min, performance.now() - t0)
  }
  return min
}

const notes = Array.from({ length: 5_000 }, (_, i) => ({
  user: uuid(i), ts: 1_800_000_000_000 + i, note: 'Name ' + i, tags: ['work', 'Team ' + (i % 7)], memo: 'met at the fair '.repeat(4),
}))
const folders = Array.from({ length: 5_000 }, (_, i) => ({
  id: 'f' + i, ts: 1, name: 'Folder ' + i, order: i, include: ['groups'], exclude: [], chats: ['u:' + uuid(i)], excluded: [],
}))
const mutes = Array.from({ length: 5_000 }, (_, i) => ({ conv: 'g:' + uuid(i), mode: 'mentions', ts: 1 }))

const merge = best(() => mergeDelta(emptyState(), { folders, contacts: notes, mutes }))
const chunks = chunkDelta({ contacts: notes })
const chunk = best(() => chunkDelta({ contacts: notes }))

const convs = Array.from({ length: 2_000 }, (_, i) => ({ id: (i % 3 ? 'u:' : 'g:') + uuid(i), kind: (i % 3 ? 'direct' : 'group') as 'direct' | 'group' }))
const titles = new Map(convs.map((c, i) => [c.id, 'Chat ' + i + (i % 10 ? '' : ' ab')]))
const contacts = Array.from({ length: 2_000 }, (_, i) => ({ id: uuid(10_000 + i), username: 'user' + i, display_name: 'Person ' + i }))
const messages = Array.from({ length: 50 }, (_, i) => ({ id: 'm' + i, conv_id: convs[i]!.id, text: 'about ' + i }))
const search = best(() =>
  searchResults({
    text: 'ab', t: (k) => k, link: null, userQuery: null, hiddenMatch: false, hiddenConvs: [], isHidden: () => false,
    convs, titleOf: (c) => titles.get(c) ?? '', contacts, groups: [], hits: { text: 'ab', messages },
  }),
)

console.log(`merge a delta of 5,000 folders, 5,000 notes and 5,000 mutes: ${merge.toFixed(1)} ms (goal < 50 ms per 5,000)`)
console.log(`chunk 5,000 notes: ${chunk.toFixed(1)} ms into ${chunks.length} chunks (goal < 50 ms)`)
console.log(`palette results for 2 characters over 2,000 chats, 2,000 contacts and 50 hits: ${search.toFixed(2)} ms (the message scan is the chat store's)`)
