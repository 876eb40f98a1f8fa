import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { control, signUp, socketFor, startServer } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

let server: RunningServer

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  await server.close()
})

async function account(email: string, extra: Record<string, unknown> = {}): Promise<TokenGrant> {
  return (await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices: 1, ...extra }))
    .devices[0]!
}

async function call(grant: TokenGrant, method: string, path: string, body?: unknown) {
  const res = await fetch(server.url + path, {
    method,
    headers: { authorization: 'Bearer ' + grant.access_token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const raw = await res.text()
  return { status: res.status, body: (raw ? JSON.parse(raw) : {}) as Record<string, any> }
}

describe('account routes', () => {
  it('renames the display name by the name rules and answers the whole account', async () => {
    const alice = await account('alice@quvo.test')
    const renamed = await call(alice, 'PATCH', '/v1/me', { display_name: '  Alice Ng ' })
    expect(renamed.status).toBe(200)
    expect(renamed.body.user).toMatchObject({ display_name: 'Alice Ng', username: '' })
    expect(renamed.body.username_next_change_at).toBeUndefined()
    expect((await call(alice, 'GET', '/v1/me')).body.user.display_name).toBe('Alice Ng')
  })

  it.each([
    [{ display_name: '' }, 400, 'invalid_display_name', 'length'],
    [{ display_name: 'x'.repeat(33) }, 400, 'invalid_display_name', 'length'],
    [{ display_name: 'a\u200bb' }, 400, 'invalid_display_name', 'invisible'],
    [{ username: 'ab' }, 400, 'invalid_username', 'length'],
    [{ username: 'alice!' }, 400, 'invalid_username', 'chars'],
    [{ username: '9alice' }, 400, 'invalid_username', 'start'],
    [{ username: 'ali__ce' }, 400, 'invalid_username', 'underscore'],
    [{ display_name: 'A', username: 'alice' }, 400, 'bad_request', undefined],
    [{}, 400, 'bad_request', undefined],
    [{ display_name: 5 }, 400, 'bad_request', undefined],
  ])('refuses %j', async (body, status, code, reason) => {
    const alice = await account('alice@quvo.test')
    const res = await call(alice, 'PATCH', '/v1/me', body)
    expect(res.status).toBe(status)
    expect(res.body.error).toMatchObject({ code, ...(reason ? { reason } : {}) })
    expect((await call(alice, 'GET', '/v1/me')).body.user).toMatchObject({ display_name: 'alice', username: '' })
  })

  it('changes the user name once in 30 days, refuses a taken one, and tells when it may change next', async () => {
    await control(server, 'PUT', '/__test/config', { accessTtlSeconds: 60 * 86_400 })
    await account('bob@quvo.test', { username: 'bobby' })
    const alice = await account('alice@quvo.test')
    expect((await call(alice, 'PATCH', '/v1/me', { username: 'bobby' })).body.error.code).toBe('username_taken')
    const changed = await call(alice, 'PATCH', '/v1/me', { username: 'Alice_1' })
    expect(changed.body.user.username).toBe('alice_1')
    const next = changed.body.username_next_change_at as number
    expect(next).toBeGreaterThan(Date.now() / 1000 + 29 * 86_400)
    expect((await call(alice, 'GET', '/v1/me')).body.username_next_change_at).toBe(next)

    const again = await call(alice, 'PATCH', '/v1/me', { username: 'alice_2' })
    expect(again.status).toBe(429)
    expect(again.body.error).toMatchObject({ code: 'username_change_too_soon', retry_after: next })
    expect((await call(alice, 'PATCH', '/v1/me', { username: 'alice_1' })).status).toBe(200)

    await control(server, 'POST', '/__test/clock', { advance_ms: 30 * 86_400_000 + 1_000 })
    expect((await call(alice, 'GET', '/v1/me')).body.username_next_change_at).toBeUndefined()
    expect((await call(alice, 'PATCH', '/v1/me', { username: 'alice_2' })).body.user.username).toBe('alice_2')
  })

  it('keeps a contact link whose token form survives a user name and changes only on reset', async () => {
    const alice = await account('alice@quvo.test', { username: 'alice' })
    const link = (await call(alice, 'GET', '/v1/me/contact-link')).body
    expect(link.url).toBe('https://quvo.test/u/alice')
    expect(link.token_url).toMatch(/^https:\/\/quvo\.test\/c\/[A-Za-z0-9_-]{24}$/)
    expect((await call(alice, 'GET', '/v1/me/contact-link')).body).toEqual(link)
    const reset = (await call(alice, 'POST', '/v1/me/contact-link/reset')).body
    expect(reset.url).toBe(link.url)
    expect(reset.token_url).not.toBe(link.token_url)

    const bob = await account('bob@quvo.test')
    const bobLink = (await call(bob, 'GET', '/v1/me/contact-link')).body
    expect(bobLink.url).toBe(bobLink.token_url)
  })

  it('sets the account lifetime to one of the offered choices, shown in the security summary', async () => {
    const alice = await account('alice@quvo.test')
    expect((await call(alice, 'GET', '/v1/me/security')).body.account_ttl_days).toBe(180)
    for (const days of [30, 90, 365]) {
      expect((await call(alice, 'PUT', '/v1/me/settings', { account_ttl_days: days })).status).toBe(204)
      expect((await call(alice, 'GET', '/v1/me/security')).body.account_ttl_days).toBe(days)
    }
    for (const bad of [0, 31, 180.5, '90', null]) {
      const res = await call(alice, 'PUT', '/v1/me/settings', { account_ttl_days: bad })
      expect(res.body.error.code).toBe('invalid_ttl')
    }
    expect((await call(alice, 'GET', '/v1/me/security')).body.account_ttl_days).toBe(365)
  })

  it.each(['admin', 'Support', 'quvo_team'])('refuses the reserved user name %j', async (name) => {
    const alice = await account('alice@quvo.test')
    const res = await call(alice, 'PATCH', '/v1/me', { username: name })
    expect(res.body.error.code).toBe('username_reserved')
    expect((await call(alice, 'GET', '/v1/me')).body.user.username).toBe('')
  })

  it('deletes an account with a two-step password only with that password, closing its sockets', async () => {
    const alice = await signUp(server, 'alice@quvo.test')
    await alice.api.setTwoStepPassword({ new_password: 'pass word 1' })
    const probe = socketFor(server, alice.api)
    probe.socket.start()
    await probe.waitState('open')
    for (const body of [{}, { password: '' }, { password: 'wrong word' }]) {
      const res = await call(alice.grant, 'DELETE', '/v1/me', body)
      expect(res.body.error.code).toBe('invalid_credentials')
    }
    expect((await call(alice.grant, 'GET', '/v1/me')).status).toBe(200)

    expect((await call(alice.grant, 'DELETE', '/v1/me', { password: 'pass word 1' })).status).toBe(204)
    const told = await probe.waitFrame((f) => f.t === 'event')
    expect(told.d).toMatchObject({ kind: 'device_revoked' })
    await probe.waitState('closed')
    probe.socket.stop()
    expect((await call(alice.grant, 'GET', '/v1/me')).status).toBe(401)
    // the address is free again and nothing of the old account comes back
    const again = await account('alice@quvo.test')
    expect((await call(again, 'GET', '/v1/me/security')).body).toMatchObject({ two_step: false, totp: false })
  }, 20_000)

  it('deletes an account without a password with an empty body or an empty password', async () => {
    for (const body of [{}, { password: '' }]) {
      const bob = await account('bob@quvo.test', { username: 'bobby' })
      const carol = await account('carol@quvo.test')
      const bobId = (await call(bob, 'GET', '/v1/me')).body.user.id as string
      expect((await call(carol, 'POST', '/v1/blocks/' + bobId)).status).toBeLessThan(300)
      expect((await call(carol, 'GET', '/v1/blocks')).body.user_ids).toContain(bobId)
      expect((await call(bob, 'DELETE', '/v1/me', body)).status).toBe(204)
      expect((await call(carol, 'GET', '/v1/blocks')).body.user_ids).not.toContain(bobId)
      expect((await call(carol, 'GET', '/v1/users/by-username/bobby')).status).toBe(404)
      await call(carol, 'DELETE', '/v1/me')
    }
  })

  it('needs a signed-in caller', async () => {
    for (const [method, path] of [
      ['PATCH', '/v1/me'],
      ['GET', '/v1/me/contact-link'],
      ['POST', '/v1/me/contact-link/reset'],
      ['PUT', '/v1/me/settings'],
      ['DELETE', '/v1/me'],
    ] as const) {
      expect((await fetch(server.url + path, { method })).status).toBe(401)
    }
  })
})
