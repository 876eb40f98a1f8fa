import fc from 'fast-check'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { type ChatFilter, useChatStore } from './chatStore'
import { useHiddenStore } from './hiddenStore'
import { type Conversation, newConversation } from './records'
import { setStoreClient } from './storeClient'
import { fakeStoreClient } from './testing/fakeStoreClient'

type Store = ReturnType<typeof useChatStore>

// The list and totals as a full pass over the records would give them.
function reference(store: Store, hidden: string[]) {
  const all = Object.values(store.conversations).filter((c) => !hidden.includes(c.id))
  const only = store.filter
  const shown = all.filter(
    (c) =>
      only === 'all' ||
      (only === 'unread' && c.unread > 0) ||
      (only === 'mentions' && (c.mentions ?? 0) > 0) ||
      (only === 'groups' && c.kind === 'group'),
  )
  const rank = (c: Conversation) => (c.id === 'u:me' ? 0 : c.pinned ? 1 : 2)
  // a stable sort: equal keys keep the map's key order
  const ids = shown.sort((a, b) => rank(a) - rank(b) || b.last_ts - a.last_ts).map((c) => c.id)
  let unread = 0
  let mentions = 0
  for (const c of all) {
    mentions += c.mentions ?? 0
    if (!c.muted) unread += c.unread
  }
  return { ids, unread, mentions }
}

const ID = fc.constantFrom('u:me', 'u:a', 'u:b', 'u:c', 'g:d', 'g:e', 'u:f')
const step = fc.oneof(
  fc.record({
    op: fc.constant('set' as const),
    id: ID,
    last_ts: fc.integer({ min: 0, max: 2 }),
    pinned: fc.boolean(),
    unread: fc.integer({ min: 0, max: 3 }),
    mentions: fc.integer({ min: 0, max: 2 }),
    muted: fc.boolean(),
  }),
  fc.record({ op: fc.constant('replace' as const), id: ID, last_ts: fc.integer({ min: 0, max: 2 }), unread: fc.nat(3) }),
  fc.record({ op: fc.constant('delete' as const), id: ID }),
  fc.record({ op: fc.constant('filter' as const), to: fc.constantFrom<ChatFilter>('all', 'unread', 'mentions', 'groups') }),
  fc.record({ op: fc.constant('hide' as const), ids: fc.uniqueArray(ID, { maxLength: 2 }) }),
)

describe('list order and totals per changed record', () => {
  beforeEach(() => setStoreClient(fakeStoreClient()))
  afterEach(() => setStoreClient(null))

  it('equal a full pass after any run of changes, read after each one or after several', () => {
    fc.assert(
      fc.property(fc.array(fc.tuple(step, fc.boolean()), { minLength: 1, maxLength: 40 }), (steps) => {
        setActivePinia(createPinia())
        const store = useChatStore()
        const hiddenStore = useHiddenStore()
        let hidden: string[] = []
        for (const [s, read] of steps) {
          if (s.op === 'set') {
            const { op: _op, id, ...fields } = s
            const c = store.conversations[id]
            if (c) Object.assign(c, fields)
            else store.conversations[id] = { ...newConversation(id, 0), ...fields }
          } else if (s.op === 'replace') {
            store.conversations[s.id] = { ...newConversation(s.id, 0), last_ts: s.last_ts, unread: s.unread }
          } else if (s.op === 'delete') {
            delete store.conversations[s.id]
          } else if (s.op === 'filter') {
            store.filter = s.to
          } else {
            hidden = s.ids.filter((id) => id !== 'u:me')
            hiddenStore.state = { secret: { salt: 's', iter: 1, hash: 'h' }, convs: hidden }
          }
          if (!read) continue
          const want = reference(store, hidden)
          expect(store.sorted.map((c) => c.id)).toEqual(want.ids)
          expect([store.totalUnread, store.totalMentions]).toEqual([want.unread, want.mentions])
        }
        const want = reference(store, hidden)
        expect(store.sorted.map((c) => c.id)).toEqual(want.ids)
        expect([store.totalUnread, store.totalMentions]).toEqual([want.unread, want.mentions])
      }),
      { numRuns: 500 },
    )
  })

  it('hands out the records themselves, so rows follow later edits', () => {
    setActivePinia(createPinia())
    const store = useChatStore()
    store.conversations['u:a'] = { ...newConversation('u:a', 0), last_ts: 1 }
    store.conversations['u:b'] = { ...newConversation('u:b', 0), last_ts: 2 }
    const [first] = store.sorted
    expect(first).toBe(store.conversations['u:b'])
    store.conversations['u:a']!.last_ts = 3
    expect(store.sorted[0]).toBe(store.conversations['u:a'])
    // a key removed and set again goes to the end of the map, behind its equals
    store.conversations['u:c'] = { ...newConversation('u:c', 0), last_ts: 3 }
    delete store.conversations['u:a']
    store.conversations['u:a'] = { ...newConversation('u:a', 0), last_ts: 3 }
    expect(store.sorted.map((c) => c.id)).toEqual(['u:c', 'u:a', 'u:b'])
  })
})
