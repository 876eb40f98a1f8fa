// Prints how fast a migrate moves 10,000 messages between two clients of one account through the
// stand-in's relay: messages per second, chunks and heap growth (goals 20 s, 50 MB).
// Run: npm run bench:transfer -w devserver
import 'fake-indexeddb/auto'

import { performance } from 'node:perf_hooks'

import { ArchiveImporter, writeArchive } from '../../web/src/contacts/transfer/archive'
import { importKey, newKeyBytes } from '../../web/src/contacts/transfer/code'
import { receiveArchive, sendArchive, waitForJoin } from '../../web/src/contacts/transfer/loops'
import { ApiClient } from '../../web/src/net/apiClient'
import type { TokenGrant } from '../../web/src/net/apiTypes'
import { LocalDb } from '../../web/src/security/localDb'
import { control } from '../src/contract/harness.ts'
import { createServer } from '../src/server.ts'

const MESSAGES = 10_000
const CONVERSATIONS = 50
const MB = 1024 * 1024

async function openDb(name: string): Promise<LocalDb> {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return LocalDb.open(k, name)
}

async function main(): Promise<void> {
  const server = await createServer({ testMode: true, config: { powBits: 8 } })
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email: 'bench@quvo.test', devices: 2 })
  const user = out.user.id
  const apis = out.devices.map((g) => {
    const api = new ApiClient({ base: server.url, onAuthLost: () => undefined })
    api.setTokens(api.fromResponse(g))
    return api
  })
  const [a, b] = [apis[0]!, apis[1]!]
  const [devA] = [out.devices[0]!.device_id]

  const src = await openDb('bench-src')
  const dst = await openDb('bench-dst')
  const now = Date.now()
  for (let c = 0; c < CONVERSATIONS; c++) {
    await src.putConversation({ id: `u:peer-${c}`, kind: 'direct', title: `Peer ${c}`, last_ts: now, unread: 0, pinned: false, muted: false, draft: '' })
  }
  const batch = []
  for (let i = 0; i < MESSAGES; i++) {
    const c = i % CONVERSATIONS
    batch.push({
      id: `msg-${i}`, conv_id: `u:peer-${c}`, sender_user: i % 2 ? user : `peer-${c}`, sender_device: 'd', type: 'text',
      body: { text: `message ${i} `.padEnd(120, 'lorem ipsum ') }, ts: now - (MESSAGES - i) * 1_000, status: i % 2 ? 'read' : 'received',
    })
    if (batch.length === 500) await src.putNewMessages(batch.splice(0))
  }

  global.gc?.()
  const heap0 = process.memoryUsage().heapUsed
  let heapPeak = heap0
  const sample = setInterval(() => (heapPeak = Math.max(heapPeak, process.memoryUsage().heapUsed)), 50)
  const t0 = performance.now()
  const { id: sid } = await a.createTransfer('migrate')
  const keyBytes = newKeyBytes()
  const key = await importKey(keyBytes)
  const sending = waitForJoin(a, sid).then(() =>
    sendArchive(a, sid, key, writeArchive(src, { kind: 'migrate', user, device: devA, since: 0, settings: { theme: 'dark' } })),
  )
  const joined = (await b.joinTransfer(sid)) as { from_device: string }
  const importer = new ArchiveImporter(dst, user, joined.from_device, { kind: 'migrate' })
  await receiveArchive(b, sid, key, importer, { joined: true })
  const sent = await sending
  const seconds = (performance.now() - t0) / 1000
  clearInterval(sample)
  const stored = await dst.countMessages()

  console.log(`messages moved              ${stored} of ${MESSAGES} (imported ${importer.progress.imported})`)
  console.log(`chunks                      ${sent.chunks}`)
  console.log(`time                        ${seconds.toFixed(2)} s   (goal 20 s; includes the 1 s join and done polls)`)
  console.log(`messages per second         ${Math.round(stored / seconds)}`)
  console.log(`heap growth (peak)          ${((heapPeak - heap0) / MB).toFixed(1)} MB   (goal 50 MB; both clients and the relay in one process)`)
  src.close()
  dst.close()
  a.stop()
  b.stop()
  await server.close()
}

void main()
