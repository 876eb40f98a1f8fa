import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { control, startServer } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

let server: RunningServer

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  await server.close()
})

async function get(grant: TokenGrant | null) {
  const res = await fetch(server.url + '/v1/announcements', {
    headers: grant ? { authorization: 'Bearer ' + grant.access_token } : {},
  })
  return { status: res.status, body: (await res.json()) as Record<string, unknown> }
}

describe('announcements', () => {
  it('serves the list a test set, to signed-in callers only, and refuses malformed entries', async () => {
    const grant = (await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email: 'a@quvo.test', devices: 1 }))
      .devices[0]!
    expect(await get(grant)).toEqual({ status: 200, body: { announcements: [] } })
    const list = [{ id: 'a1', title: 'Maintenance', body: 'Tonight' }]
    await control(server, 'PUT', '/__test/announcements', { announcements: list })
    expect(await get(grant)).toEqual({ status: 200, body: { announcements: list } })
    expect((await get(null)).status).toBe(401)
    await expect(
      control(server, 'PUT', '/__test/announcements', { announcements: [{ id: 'x', title: 't'.repeat(201), body: '' }] }),
    ).rejects.toThrow()
  })
})
