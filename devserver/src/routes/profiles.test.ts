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

async function account(email: string): Promise<TokenGrant> {
  return (await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices: 1 })).devices[0]!
}

async function call(grant: TokenGrant, method: string, path: string, body?: unknown) {
  const res = await fetch(server.url + path, {
    method,
    headers: { authorization: 'Bearer ' + grant.access_token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return { status: res.status, body: (await res.json()) as Record<string, unknown> }
}

const copy = (version: number, extra: Record<string, unknown> = {}) => ({ version, kid: 'kid' + version, data: 'blob' + version, ...extra })

describe('profile routes', () => {
  it('keeps the latest copy, accepts only the next version and serves it to other users', async () => {
    const alice = await account('alice@quvo.test')
    const bob = await account('bob@quvo.test')
    expect((await call(alice, 'GET', '/v1/me/profile')).body).toEqual({ version: 0 })
    expect(await call(alice, 'PUT', '/v1/me/profile', copy(1, { avatar_file_id: 'file-1' }))).toEqual({
      status: 200,
      body: { version: 1 },
    })
    for (const stale of [1, 3]) {
      const refused = await call(alice, 'PUT', '/v1/me/profile', copy(stale))
      expect(refused.status).toBe(409)
      expect(refused.body.error).toMatchObject({ code: 'version_conflict', version: 1 })
    }
    expect((await call(alice, 'PUT', '/v1/me/profile', copy(2))).body).toEqual({ version: 2 })
    expect((await call(alice, 'GET', '/v1/me/profile')).body).toEqual(copy(2))
    expect((await call(bob, 'GET', `/v1/users/${alice.user.id}/profile`)).body).toEqual(copy(2))
    expect((await call(alice, 'GET', `/v1/users/${bob.user.id}/profile`)).body).toEqual({ version: 0 })
  })

  it.each([
    ['no version', { kid: 'k', data: 'd' }],
    ['version 0', copy(0)],
    ['a fractional version', copy(1.5)],
    ['no kid', { version: 1, data: 'd' }],
    ['an empty blob', copy(1, { data: '' })],
    ['a bad avatar id', copy(1, { avatar_file_id: '../x' })],
    ['a blob too large', copy(1, { data: 'x'.repeat(5_000) })],
  ])('refuses a copy with %s', async (_name, body) => {
    const alice = await account('alice@quvo.test')
    expect((await call(alice, 'PUT', '/v1/me/profile', body)).status).toBe(400)
    expect((await call(alice, 'GET', '/v1/me/profile')).body).toEqual({ version: 0 })
  })

  it('answers 404 for an unknown user and 401 without a token', async () => {
    const alice = await account('alice@quvo.test')
    expect((await call(alice, 'GET', '/v1/users/nobody/profile')).status).toBe(404)
    expect((await fetch(server.url + '/v1/me/profile')).status).toBe(401)
  })
})
