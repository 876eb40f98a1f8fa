// Runs in Chromium (web/scripts/chatBench.ts builds and drives it): times the chat store over a
// sealed local database and leaves the figures in window.__bench.
import { createPinia, setActivePinia } from 'pinia'

import { useChatStore } from '../src/messaging/chatStore'
import type { Message } from '../src/messaging/records'
import { setStoreClient } from '../src/messaging/storeClient'
import { fakeStoreClient } from '../src/messaging/testing/fakeStoreClient'
import { LocalDb, type MessageRecord } from '../src/security/localDb'

const OPEN_N = 10_000
const SEARCH_N = 20_000
const EVENTS_N = 1_000
const EVENT_CHATS = 10

let seq = 0
function message(conv: string, ts: number): Message {
  seq++
  return {
    id: 'B' + String(seq).padStart(12, '0'),
    conv_id: conv,
    sender_user: conv.slice(2),
    sender_device: 'd1',
    type: 'text',
    body: { text: `message ${seq} about the ${seq % 7 === 0 ? 'harbour' : 'weather'} today` },
    ts,
    status: 'read',
  }
}

async function seed(db: LocalDb, conv: string, n: number): Promise<void> {
  const t0 = Date.now() - n * 1_000
  for (let i = 0; i < n; i += 500) {
    const batch: Promise<void>[] = []
    for (let j = i; j < Math.min(n, i + 500); j++) batch.push(db.putMessage(message(conv, t0 + j * 1_000) as unknown as MessageRecord))
    await Promise.all(batch)
  }
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

async function run(): Promise<Record<string, number>> {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'chat-bench-' + Date.now())
  let client = fakeStoreClient({ db })
  setStoreClient(client)
  await seed(db, 'u:bob', OPEN_N)
  await seed(db, 'u:carol', SEARCH_N - OPEN_N)

  const figures: Record<string, number> = {}
  const opens: number[] = []
  for (let round = 0; round < 3; round++) {
    // a store of its own each round, listening to a client of its own
    client = fakeStoreClient({ db })
    setStoreClient(client)
    setActivePinia(createPinia())
    const chat = useChatStore()
    await chat.init()
    const t = performance.now()
    await chat.open('u:bob')
    opens.push(performance.now() - t)
    if (chat.messages['u:bob']!.length !== OPEN_N) throw new Error('not all messages loaded')
    chat.close()
  }
  figures.open_10000_ms = median(opens)

  const chat = useChatStore()
  let t = performance.now()
  const first = await chat.searchMessages('harbour')
  figures.search_first_20000_ms = performance.now() - t
  const cached: number[] = []
  for (let i = 0; i < 5; i++) {
    t = performance.now()
    await chat.searchMessages('harbour')
    cached.push(performance.now() - t)
  }
  figures.search_cached_20000_ms = median(cached)
  figures.search_hits = first.length

  await chat.flushNow()
  let writes = 0
  const put = db.putConversation.bind(db)
  db.putConversation = (c) => {
    writes++
    return put(c)
  }
  const now = Date.now()
  t = performance.now()
  for (let i = 0; i < EVENTS_N; i++) client.fire('message', message('u:peer' + (i % EVENT_CHATS), now + i), true)
  figures.events_1000_ms = performance.now() - t
  await new Promise((r) => setTimeout(r, 200))
  await chat.flushNow()
  figures.event_chats = EVENT_CHATS
  figures.event_writes = writes

  // new messages stored and then announced, as the engine does, until every row is stored too
  const stored = Date.now() + 10_000
  const rounds: number[] = []
  for (let round = 0; round < 3; round++) {
    t = performance.now()
    const writes: Promise<void>[] = []
    for (let i = 0; i < EVENTS_N; i++) {
      const m = { ...message('u:peer' + (i % EVENT_CHATS), stored + round * EVENTS_N + i), status: 'received' as const }
      writes.push(db.putMessage(m as unknown as MessageRecord, { fresh: true }).then(() => client.fire('message', m, true)))
    }
    await Promise.all(writes)
    await chat.flushNow()
    rounds.push(performance.now() - t)
  }
  figures.stored_1000_ms = median(rounds)
  return figures
}

;(window as unknown as { __bench: Promise<Record<string, number>> }).__bench = run()
