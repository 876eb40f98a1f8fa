import 'fake-indexeddb/auto'

import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { ArchiveImporter } from '../../../web/src/contacts/transfer/archive'
import { importKey, newKeyBytes, type TransferRecord } from '../../../web/src/contacts/transfer/code'
import { receiveArchive, sendArchive, waitForJoin } from '../../../web/src/contacts/transfer/loops'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { LocalDb } from '../../../web/src/security/localDb'
import type { RunningServer } from '../server.ts'
import { client, control, startServer } from './harness.ts'

let server: RunningServer

beforeEach(async () => {
  server = await startServer()
})
afterEach(async () => {
  await server.close()
})

async function devices(n: number) {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email: 'ann@quvo.test', devices: n })
  return {
    user: out.user.id,
    devs: out.devices.map((g) => {
      const c = client(server)
      c.api.setTokens(c.api.fromResponse(g))
      return { api: c.api, id: g.device_id }
    }),
  }
}

async function* records(user: string, device: string, n: number): AsyncGenerator<TransferRecord> {
  yield { t: 'meta', v: 1, kind: 'migrate', user, device, created: 1, since: 0, convs: 1, msgs: n }
  yield { t: 'conv', id: 'u:bob', title: 'Bob', last_ts: n, pinned: true, muted: false }
  for (let i = 0; i < n; i++) {
    yield { t: 'msg', id: `m${i}`, conv: 'u:bob', sender: 'bob', sender_device: 'b', type: 'text', body: { text: `${i} ${'z'.repeat(900)}` }, ts: i + 1, status: 'received' }
  }
  yield { t: 'end', msgs: n }
}

describe('transfer through the relay', () => {
  it('moves an archive of several chunks through a small window', async () => {
    await control(server, 'PUT', '/__test/transfer-limits', { window: 2 })
    const { user, devs: [a, b] } = await devices(2)
    const { id: sid } = await a!.api.createTransfer('migrate')
    const key = await importKey(newKeyBytes())
    const dbKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
    const db = await LocalDb.open(dbKey, 'relay-contract')
    const importer = new ArchiveImporter(db, user, a!.id, { kind: 'migrate' })
    const sending = waitForJoin(a!.api, sid).then(() => sendArchive(a!.api, sid, key, records(user, a!.id, 1_500)))
    const joined = (await b!.api.joinTransfer(sid)) as { from_device: string }
    expect(joined.from_device).toBe(a!.id)
    await receiveArchive(b!.api, sid, key, importer, { joined: true })
    const sent = await sending
    expect(sent.chunks).toBeGreaterThan(4)
    expect(importer.progress).toEqual({ total: 1_500, done: 1_500, imported: 1_500 })
    expect(await db.countMessages()).toBe(1_500)
    expect(await a!.api.transferStatus(sid)).toMatchObject({ state: 'done' })
    db.close()
  }, 60_000)
})
