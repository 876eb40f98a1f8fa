import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { ApiClient, type AuthLostReason } from './apiClient'
import { ApiError } from './apiError'
import type { AuthTokens } from './apiTypes'

interface Call {
  method: string
  url: string
  headers: Record<string, string>
  body: unknown
}

type Reply = { status: number; body?: unknown; text?: string; statusText?: string } | 'network'
type Handler = (call: Call) => Reply | Promise<Reply>

function fakeFetch(handler: Handler) {
  const calls: Call[] = []
  const impl = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const call: Call = {
      method: init?.method ?? 'GET',
      url: String(input),
      headers: (init?.headers ?? {}) as Record<string, string>,
      body: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
    }
    calls.push(call)
    const reply = await handler(call)
    if (reply === 'network') throw new TypeError('fetch failed')
    const text = reply.text ?? (reply.body === undefined ? '' : JSON.stringify(reply.body))
    return new Response(reply.status === 204 ? null : text, {
      status: reply.status,
      statusText: reply.statusText ?? 'Status Text',
    })
  }
  return { impl: impl as typeof fetch, calls }
}

const grant = (n: number, expiresIn = 900) => ({
  access_token: 'a' + n,
  refresh_token: 'r' + n,
  expires_in: expiresIn,
  user: { id: 'u1', username: '', display_name: 'U' },
  device_id: 'd1',
})

function make(handler: Handler) {
  const f = fakeFetch(handler)
  const lost: AuthLostReason[] = []
  const seen: (AuthTokens | null)[] = []
  const api = new ApiClient({
    base: 'https://api.test//',
    fetch: f.impl,
    onAuthLost: (r) => lost.push(r),
    onTokens: (t) => seen.push(t),
  })
  return { api, calls: f.calls, lost, seen }
}

const tokens = (expiresAt: number): AuthTokens => ({ access: 'a0', refresh: 'r0', expiresAt })

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_000_000_000_000)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('ApiClient.raw', () => {
  it.each<[string, Reply, Partial<ApiError>]>([
    ['non-JSON 500', { status: 500, text: '<html>', statusText: 'Internal Server Error' }, {
      status: 500, code: 'http_500', message: 'Internal Server Error', data: {},
    }],
    ['error without code', { status: 400, body: { error: { message: 'm' } }, statusText: 'Bad Request' }, {
      status: 400, code: 'http_400', message: 'm',
    }],
    ['code without message', { status: 409, body: { error: { code: 'taken' } }, statusText: 'Conflict' }, {
      code: 'taken', message: 'Conflict',
    }],
    ['full error object', { status: 400, body: { error: { code: 'weak_password', message: 'x', reason: 'short' } } }, {
      code: 'weak_password', reason: 'short', data: { code: 'weak_password', message: 'x', reason: 'short' },
    }],
    ['no answer', 'network', { status: 0, code: 'network', message: 'network error' }],
  ])('turns %s into an ApiError', async (_name, reply, want) => {
    const { api } = make(() => reply)
    const err = await api.raw('GET', '/v1/x', undefined, false).catch((e: unknown) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ name: 'ApiError', ...want })
  })

  it('answers nothing for 204 and for empty or non-JSON 2xx bodies, also from pickers', async () => {
    const replies: Reply[] = [{ status: 204 }, { status: 200, text: '' }, { status: 200, text: 'ok' }]
    const { api } = make(() => replies.shift()!)
    await expect(api.raw('GET', '/v1/x', undefined, false)).resolves.toBeUndefined()
    await expect(api.raw('GET', '/v1/x', undefined, false)).resolves.toBeUndefined()
    const { api: api2 } = make(() => ({ status: 204 }))
    await expect(api2.keyCount()).resolves.toBeUndefined()
    await expect(api2.getTransferChunk('t', 1)).resolves.toBeNull()
  })

  it('sends Content-Type only with a body and the bearer only with auth and tokens', async () => {
    const { api, calls } = make(() => ({ status: 204 }))
    await api.raw('GET', '/v1/a', undefined, true)
    api.setTokens(tokens(Date.now() + 3_600_000))
    await api.raw('POST', '/v1/b', { x: 1 }, true)
    await api.raw('POST', '/v1/c', {}, false)
    expect(calls.map((c) => c.headers)).toEqual([
      {},
      { 'Content-Type': 'application/json', Authorization: 'Bearer a0' },
      { 'Content-Type': 'application/json' },
    ])
    expect(calls[0]!.url).toBe('https://api.test/v1/a')
    api.stop()
  })
})

describe('ApiClient renewal', () => {
  it('ten calls failing with 401 together cause one renewal and ten repeats', async () => {
    let access = 'server-expired-a0'
    const { api, calls } = make(async (c) => {
      if (c.url.endsWith('/v1/auth/refresh')) {
        await Promise.resolve()
        access = 'a1'
        return { status: 200, body: grant(1) }
      }
      return c.headers.Authorization === 'Bearer ' + access
        ? { status: 200, body: { ok: c.url } }
        : { status: 401, body: { error: { code: 'unauthorized', message: 'expired' } } }
    })
    api.setTokens(tokens(Date.now() + 3_600_000))
    const results = await Promise.all(Array.from({ length: 10 }, (_, i) => api.request('GET', `/v1/n/${i}`)))
    expect(results).toHaveLength(10)
    expect(calls.filter((c) => c.url.endsWith('/v1/auth/refresh'))).toHaveLength(1)
    expect(calls).toHaveLength(21)
    expect(api.accessToken).toBe('a1')
    api.stop()
  })

  it('repeats a call whose 401 came back after a finished renewal without renewing again', async () => {
    let access = 'server-expired-a0'
    let slow: () => void = () => {}
    const { api, calls } = make(async (c) => {
      if (c.url.endsWith('/v1/auth/refresh')) {
        access = 'a1'
        return { status: 200, body: grant(1) }
      }
      const ok = c.headers.Authorization === 'Bearer ' + access
      if (c.url.endsWith('/slow') && !ok) await new Promise<void>((r) => (slow = r))
      return ok ? { status: 200, body: {} } : { status: 401, body: { error: { code: 'unauthorized', message: 'x' } } }
    })
    api.setTokens(tokens(Date.now() + 3_600_000))
    const late = api.request('GET', '/v1/slow')
    await api.request('GET', '/v1/fast')
    slow()
    await late
    expect(calls.filter((c) => c.url.endsWith('/refresh'))).toHaveLength(1)
    api.stop()
  })

  it('passes a second 401 on a repeat through without renewing again', async () => {
    const { api, calls } = make((c) =>
      c.url.endsWith('/refresh')
        ? { status: 200, body: grant(1) }
        : { status: 401, body: { error: { code: 'unauthorized', message: 'no' } } },
    )
    api.setTokens(tokens(Date.now() + 3_600_000))
    await expect(api.request('GET', '/v1/me')).rejects.toMatchObject({ status: 401 })
    expect(calls.map((c) => c.url.replace('https://api.test', ''))).toEqual(['/v1/me', '/v1/auth/refresh', '/v1/me'])
    api.stop()
  })

  it('a 401 device_revoked clears tokens before the caller sees it, is never repeated, loses as "revoked"', async () => {
    const { api, calls, lost } = make(() => ({ status: 401, body: { error: { code: 'device_revoked', message: 'r' } } }))
    api.setTokens(tokens(Date.now() + 3_600_000))
    const err = await api.request('GET', '/v1/me').catch((e: unknown) => e)
    expect(err).toMatchObject({ code: 'device_revoked' })
    expect(api.getTokens()).toBeNull()
    expect(lost).toEqual(['revoked'])
    expect(calls).toHaveLength(1)
  })

  it.each<[string, Reply, AuthLostReason[], boolean]>([
    ['401 unauthorized', { status: 401, body: { error: { code: 'unauthorized', message: 'x' } } }, ['expired'], false],
    ['401 device_revoked', { status: 401, body: { error: { code: 'device_revoked', message: 'x' } } }, ['revoked'], false],
    ['503', { status: 503, text: '' }, [], true],
    ['no answer', 'network', [], true],
    ['a grant without a lifetime', { status: 200, body: { ...grant(1), expires_in: 'soon' } }, [], true],
  ])('a renewal answered with %s', async (_name, reply, wantLost, keeps) => {
    const { api, lost } = make(() => reply)
    api.setTokens(tokens(Date.now() + 30_000))
    await expect(api.refresh()).resolves.toBe(false)
    expect(lost).toEqual(wantLost)
    expect(api.getTokens() !== null).toBe(keeps)
    api.stop()
  })

  it('after a failed renewal the next call tries again', async () => {
    const replies: Reply[] = [{ status: 503 }, { status: 200, body: { ok: 1 } }, { status: 200, body: grant(1) }]
    const { api, calls } = make(() => replies.shift() ?? { status: 200, body: {} })
    api.setTokens(tokens(Date.now() + 30_000))
    await api.request('GET', '/v1/a')
    await api.request('GET', '/v1/b')
    expect(calls.map((c) => c.url.split('/').at(-1))).toEqual(['refresh', 'a', 'refresh', 'b'])
    api.stop()
  })

  it.each([
    ['exactly 60,000 ms left renews', 60_000, true],
    ['60,001 ms left is fresh', 60_001, false],
  ])('ensureFresh: %s', async (_name, left, renews) => {
    const { api, calls } = make(() => ({ status: 200, body: grant(1) }))
    api.setTokens(tokens(Date.now() + left))
    await expect(api.ensureFresh()).resolves.toBe(true)
    expect(calls.length).toBe(renews ? 1 : 0)
    api.stop()
  })

  it('arms the timer 60 s before expiry, at least 1 s, and renews when it fires', async () => {
    const { api, calls } = make(() => ({ status: 200, body: grant(1, 900) }))
    api.setTokens(tokens(Date.now() - 5_000))
    await vi.advanceTimersByTimeAsync(999)
    expect(calls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(840_000 - 1)
    expect(calls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toHaveLength(2)
    api.stop()
  })

  it('clamps a far expiry to the largest timer delay and never loops', async () => {
    const { api, calls } = make(() => ({ status: 200, body: grant(1, 10 ** 9) }))
    api.setTokens(tokens(Date.now() + 100 * 86_400_000))
    await vi.advanceTimersByTimeAsync(2_147_483_647)
    expect(calls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(100 * 86_400_000 - 60_000 - 2_147_483_647)
    expect(calls).toHaveLength(1)
    // the new grant lasts 10^9 s: nothing more for a long time
    await vi.advanceTimersByTimeAsync(30 * 86_400_000)
    expect(calls).toHaveLength(1)
    api.stop()
  })

  it('refuses a sign-in grant without a finite positive lifetime', async () => {
    for (const expiresIn of [0, -5, Number.NaN, null]) {
      const { api } = make(() => ({ status: 200, body: { ...grant(1), expires_in: expiresIn } }))
      await expect(api.login('e@x', 'pw', 'dev')).rejects.toMatchObject({ code: 'bad_response' })
      expect(api.getTokens()).toBeNull()
    }
  })

  it('logout clears the tokens also when the server cannot be reached', async () => {
    const { api, seen } = make(() => 'network')
    api.setTokens(tokens(Date.now() + 3_600_000))
    await expect(api.logout()).rejects.toMatchObject({ code: 'network' })
    expect(api.getTokens()).toBeNull()
    expect(seen.at(-1)).toBeNull()
  })
})

describe('ApiClient endpoints', () => {
  it('leaves optional members out and encodes path segments and the query', async () => {
    const { api, calls } = make(() => ({ status: 200, body: grant(1) }))
    const device = { name: 'D', platform: 'web' as const }
    await api.emailPassword('t', 'pw', device)
    await api.emailTOTP('t', '123456', device, 'dev/1', 'c:5')
    await api.getUser('a/b?c#d%e')
    await api.searchUsers('x y&z')
    await api.putTransferChunk('s', 7, 'QQ==')
    await api.sendRequest('u', 'hi', { add_code: '', source: 'qr' })
    expect(calls[0]!.body).toEqual({ ticket: 't', password: 'pw', device })
    expect(calls[1]!.body).toEqual({ ticket: 't', code: '123456', device, replace_device_id: 'dev/1', pow: 'c:5' })
    expect(calls[2]!.url).toBe('https://api.test/v1/users/a%2Fb%3Fc%23d%25e')
    expect(calls[3]!.url).toBe('https://api.test/v1/users/search?q=x%20y%26z')
    expect(calls[4]!.url).toBe('https://api.test/v1/transfer/s/chunks/7')
    expect(calls[5]!.body).toEqual({ user_id: 'u', note: 'hi', source: 'qr' })
    api.stop()
  })

  it('emailVerify stores tokens only for a grant', async () => {
    const replies: Reply[] = [{ status: 200, body: { ticket: 'tk', next: 'password' } }, { status: 200, body: grant(1) }]
    const { api } = make(() => replies.shift()!)
    const device = { name: 'D', platform: 'web' as const }
    await expect(api.emailVerify('e', '123456', device)).resolves.toEqual({ ticket: 'tk', next: 'password' })
    expect(api.getTokens()).toBeNull()
    await api.emailVerify('e', '123456', device)
    expect(api.accessToken).toBe('a1')
    api.stop()
  })

  it.each<[string, unknown, string[] | null]>([
    ['user_ids', { user_ids: ['a', 'b'] }, ['a', 'b']],
    ['mixed blocks', { blocks: ['a', { user_id: 'b' }, { user: { id: 'c' } }, { id: 'd' }, {}] }, ['a', 'b', 'c', 'd']],
    ['nothing', undefined, []],
  ])('blocks reads %s', async (_name, body, want) => {
    const { api } = make(() => (body === undefined ? { status: 204 } : { status: 200, body }))
    await expect(api.blocks()).resolves.toEqual(want)
  })

  it.each([404, 405])('blocks answers null for %i', async (status) => {
    const { api } = make(() => ({ status }))
    await expect(api.blocks()).resolves.toBeNull()
  })

  it('announcements normalises entries and turns 404/405/501 into none', async () => {
    const long = 'x'.repeat(300)
    const { api } = make(() => ({
      status: 200,
      body: { announcements: [{ id: 0, title: long }, { id: '', title: 't' }, 'junk', { id: 'a', body: 'b' }] },
    }))
    await expect(api.announcements()).resolves.toEqual([
      { id: '0', title: 'x'.repeat(200), body: '' },
      { id: 'a', title: '', body: 'b' },
    ])
    for (const status of [404, 405, 501]) {
      const { api: a } = make(() => ({ status }))
      await expect(a.announcements()).resolves.toEqual([])
    }
    const { api: a500 } = make(() => ({ status: 500 }))
    await expect(a500.announcements()).rejects.toMatchObject({ code: 'http_500' })
  })

  it('attachmentsEnabled is false only for 501', async () => {
    for (const [reply, want] of [[{ status: 501 }, false], [{ status: 500 }, true], ['network', true], [{ status: 204 }, true]] as const) {
      const { api } = make(() => reply)
      await expect(api.attachmentsEnabled()).resolves.toBe(want)
    }
  })

  it('addMembers keeps the text entries of pending; links that do not normalise are refused', async () => {
    const replies: Reply[] = [
      { status: 200, body: { pending: ['a', 3, 'b'] } },
      { status: 200, body: {} },
      { status: 200, body: { link: { id: 'l', token: 'short', uses: 2 } } },
      { status: 200, body: { link: 'nope' } },
    ]
    const { api } = make(() => replies.shift()!)
    await expect(api.addMembers('g', ['a'])).resolves.toEqual({ pending: ['a', 'b'] })
    await expect(api.addMembers('g', ['a'])).resolves.toEqual({})
    const link = await api.createGroupLink('g', { expires_in: 60, max_uses: null, require_approval: false })
    expect(link).toMatchObject({ id: 'l', uses: 2, max_uses: null, require_approval: false, created_by: null })
    expect(link.token).toBeUndefined()
    await expect(api.resetGroupLink('g', 'l')).rejects.toThrow('bad link response')
  })

  it('joinRequests accepts the answer shapes', async () => {
    const list = [
      { request_id: 7, user: { id: 'u1', username: 'n' }, invited_by: 'i', via_link: true },
      { id: 'x' },
      'junk',
      { id: 'r2', user_id: 'u2', via_link: 'yes', inviter: { id: 'j' } },
    ]
    for (const body of [list, { requests: list }, { join_requests: list }]) {
      const { api } = make(() => ({ status: 200, body }))
      await expect(api.joinRequests('g')).resolves.toEqual([
        { id: '7', user_id: 'u1', inviter_id: 'i', via_link: true, user: { id: 'u1', username: 'n', display_name: '' } },
        { id: 'r2', user_id: 'u2', inviter_id: 'j' },
      ])
    }
  })
})
