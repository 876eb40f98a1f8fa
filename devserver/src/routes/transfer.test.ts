import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { ApiClient } from '../../../web/src/net/apiClient'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { client, control, startServer } from '../contract/harness.ts'
import { openDb } from '../db/open.ts'
import type { Db } from '../db/open.ts'
import type { RunningServer } from '../server.ts'

let server: RunningServer
let db: Db

beforeEach(async () => {
  db = openDb()
  server = await startServer({ db })
})
afterEach(async () => {
  await server.close()
})

interface Dev {
  api: ApiClient
  id: string
}

async function account(email: string, devices: number): Promise<{ user: string; devs: Dev[] }> {
  const out = await control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices })
  const devs = out.devices.map((g) => {
    const c = client(server)
    c.api.setTokens(c.api.fromResponse(g))
    return { api: c.api, id: g.device_id }
  })
  return { user: out.user.id, devs }
}

async function refusal(p: Promise<unknown>): Promise<string> {
  try {
    await p
    return 'ok'
  } catch (err) {
    return (err as { code: string }).code
  }
}

const B64 = (n: number) => Buffer.alloc(n, 7).toString('base64')
const limits = (body: Record<string, number>) => control(server, 'PUT', '/__test/transfer-limits', body)
const advance = (ms: number) => control(server, 'POST', '/__test/clock', { advance_ms: ms })

describe('/v1/transfer', () => {
  it('carries chunks from the creator to the one device that joined, then finishes', async () => {
    const { devs: [a, b, c] } = await account('ann@quvo.test', 3)
    const { id: sid } = await a!.api.createTransfer('migrate')
    expect(sid).toMatch(/^[A-Za-z0-9_-]{22}$/)
    expect(await a!.api.transferStatus(sid)).toMatchObject({ state: 'waiting', kind: 'migrate' })
    expect(await refusal(a!.api.joinTransfer(sid))).toBe('forbidden')
    expect(await b!.api.joinTransfer(sid)).toEqual({ kind: 'migrate', from_device: a!.id })
    expect(await refusal(c!.api.joinTransfer(sid))).toBe('already_joined')
    expect(await a!.api.transferStatus(sid)).toMatchObject({ state: 'joined' })

    expect(await b!.api.getTransferChunk(sid, 0)).toBeNull()
    await a!.api.putTransferChunk(sid, 0, B64(30))
    await a!.api.putTransferChunk(sid, 0, B64(30)) // a retry after a lost answer
    expect(await refusal(a!.api.putTransferChunk(sid, 0, B64(31)))).toBe('bad_index')
    expect(await refusal(a!.api.putTransferChunk(sid, 2, B64(30)))).toBe('bad_index')
    expect(await refusal(b!.api.putTransferChunk(sid, 1, B64(30)))).toBe('forbidden')
    expect(await refusal(c!.api.getTransferChunk(sid, 0))).toBe('forbidden')
    expect(await b!.api.getTransferChunk(sid, 0)).toBe(B64(30))
    await b!.api.finishTransfer(sid)
    expect(await a!.api.transferStatus(sid)).toMatchObject({ state: 'done' })
  })

  it('refuses bad ids, indexes and data, and other accounts', async () => {
    const { devs: [a, b] } = await account('ann@quvo.test', 2)
    const { devs: [m] } = await account('mal@quvo.test', 1)
    const { id: sid } = await a!.api.createTransfer('migrate')
    expect(await refusal(m!.api.transferStatus(sid))).toBe('not_found')
    expect(await refusal(m!.api.joinTransfer(sid))).toBe('not_found')
    await b!.api.joinTransfer(sid)
    for (const [what, call] of [
      ['short id', () => a!.api.transferStatus(sid.slice(1))],
      ['index -1', () => a!.api.request('PUT', `/v1/transfer/${sid}/chunks/-1`, { data: B64(30) })],
      ['index 01', () => a!.api.request('PUT', `/v1/transfer/${sid}/chunks/01`, { data: B64(30) })],
      ['index x', () => b!.api.request('GET', `/v1/transfer/${sid}/chunks/x`)],
      ['non-Base64 data', () => a!.api.putTransferChunk(sid, 0, 'not base64!')],
      ['unpadded data', () => a!.api.putTransferChunk(sid, 0, 'QQ')],
      ['empty data', () => a!.api.putTransferChunk(sid, 0, '')],
      ['oversize data', () => a!.api.putTransferChunk(sid, 0, B64(264_100))],
      ['unknown kind', () => a!.api.createTransfer('everything')],
    ] as const) {
      expect([what, await refusal(call())]).toEqual([what, 'bad_request'])
    }
  })

  it('answers window_full while the reader lags and transfer_too_large past the byte limit', async () => {
    await limits({ window: 2, maxBytes: 200 })
    const { devs: [a, b] } = await account('ann@quvo.test', 2)
    const { id: sid } = await a!.api.createTransfer('migrate')
    await b!.api.joinTransfer(sid)
    await a!.api.putTransferChunk(sid, 0, B64(60))
    await a!.api.putTransferChunk(sid, 1, B64(60))
    expect(await refusal(a!.api.putTransferChunk(sid, 2, B64(60)))).toBe('window_full')
    await b!.api.getTransferChunk(sid, 0)
    expect(await refusal(a!.api.putTransferChunk(sid, 2, B64(60)))).toBe('transfer_too_large')
    await a!.api.putTransferChunk(sid, 2, B64(3))
  })

  it('a history transfer admits only its target device', async () => {
    const { devs: [a, b, c] } = await account('ann@quvo.test', 3)
    const { devs: [m] } = await account('mal@quvo.test', 1)
    expect(await refusal(a!.api.createTransfer('history'))).toBe('bad_request')
    expect(await refusal(a!.api.createTransfer('history', a!.id))).toBe('forbidden')
    expect(await refusal(a!.api.createTransfer('history', m!.id))).toBe('forbidden')
    const { id: sid } = await a!.api.createTransfer('history', c!.id)
    expect(await refusal(b!.api.joinTransfer(sid))).toBe('forbidden')
    expect(await c!.api.joinTransfer(sid)).toEqual({ kind: 'history', from_device: a!.id })
  })

  it('after DELETE answers transfer_cancelled, and 404 once idle on the server clock', async () => {
    const { devs: [a, b] } = await account('ann@quvo.test', 2)
    const { id: sid } = await a!.api.createTransfer('migrate')
    await b!.api.joinTransfer(sid)
    await a!.api.cancelTransfer(sid)
    expect(await a!.api.transferStatus(sid)).toMatchObject({ state: 'cancelled' })
    expect(await refusal(b!.api.getTransferChunk(sid, 0))).toBe('transfer_cancelled')
    expect(await refusal(a!.api.putTransferChunk(sid, 0, B64(3)))).toBe('transfer_cancelled')
    await advance(10 * 60_000 + 1)
    expect(await refusal(a!.api.transferStatus(sid))).toBe('not_found')

    await limits({ idleMs: 5_000 })
    const { id: idle } = await a!.api.createTransfer('migrate')
    await advance(4_000)
    await a!.api.transferStatus(idle)
    await advance(4_000)
    expect(await a!.api.transferStatus(idle)).toMatchObject({ state: 'waiting' })
    await advance(5_001)
    expect(await refusal(b!.api.joinTransfer(idle))).toBe('not_found')
  })
})

describe('/v1/me/history-primary', () => {
  it('defaults to the most recently active device at least a day old, and follows a mark', async () => {
    const { devs: [a, b, c] } = await account('ann@quvo.test', 3)
    const at = (id: string, created: number, seen: number) =>
      db.prepare('UPDATE devices SET created_at = ?, last_seen_at = ? WHERE id = ?').run(created, seen, id)
    const now = Date.now()
    const primary = async () => (await a!.api.historyPrimary()) as { marked: string | null; effective: string }
    at(a!.id, now - 3 * 86_400_000, now - 5_000)
    at(b!.id, now - 2 * 86_400_000, now - 9_000)
    at(c!.id, now - 3_600_000, now + 60_000)
    // a's own calls refresh its last_seen_at, so b is made the most recent old device
    at(b!.id, now - 2 * 86_400_000, now + 120_000)
    expect(await primary()).toEqual({ marked: null, effective: b!.id })
    expect(await a!.api.setHistoryPrimary(c!.id)).toEqual({ marked: c!.id, effective: c!.id })
    expect(await refusal(a!.api.setHistoryPrimary('no-such-device'))).toBe('not_found')
    expect(await a!.api.setHistoryPrimary(null)).toMatchObject({ marked: null })
    // only young devices: the most recently active one
    const { devs: [x, y] } = await account('new@quvo.test', 2)
    at(x!.id, now, now)
    at(y!.id, now, now + 300_000)
    expect(await x!.api.historyPrimary()).toMatchObject({ effective: y!.id })
  })
})
