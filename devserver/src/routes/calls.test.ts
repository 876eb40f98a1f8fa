import { AccessToken, TokenVerifier } from 'livekit-server-sdk'
import { afterEach, describe, expect, it } from 'vitest'

import type { TokenGrant } from '../../../web/src/net/apiTypes'
import { control, startServer } from '../contract/harness.ts'
import type { RunningServer } from '../server.ts'

const media = { url: 'wss://media.example.test', apiKey: 'APIkey1', apiSecret: 'a-secret-of-the-media-server-0123456789' }
const callId = 'c4ll-1d_0123456789ab'

let server: RunningServer | undefined

afterEach(async () => {
  await server?.close()
  server = undefined
})

async function start(withMedia = true) {
  server = await startServer(withMedia ? { media } : {})
  const s = server
  const account = async (email: string) =>
    (await control<{ devices: TokenGrant[] }>(s, 'POST', '/__test/accounts', { email, devices: 1 })).devices[0]!
  const token = async (grant: TokenGrant | null, body: unknown) => {
    const res = await fetch(s.url + '/v1/calls/token', {
      method: 'POST',
      headers: {
        ...(grant ? { authorization: 'Bearer ' + grant.access_token } : {}),
        'content-type': 'application/json',
      },
      body: JSON.stringify(body),
    })
    return { status: res.status, body: (await res.json()) as Record<string, unknown> }
  }
  return { account, token }
}

const verify = (jwt: unknown, secret = media.apiSecret) =>
  new TokenVerifier(media.apiKey, secret).verify(jwt as string)

describe('POST /v1/calls/token', () => {
  it('puts both sides of a direct call in one room, each under its own identity', async () => {
    const { account, token } = await start()
    const ann = await account('ann@quvo.test')
    const ben = await account('ben@quvo.test')
    const a = await token(ann, { conv: 'u:' + ben.user.id, call_id: callId })
    const b = await token(ben, { conv: 'u:' + ann.user.id, call_id: callId })
    expect(a.status).toBe(200)
    expect(a.body).toMatchObject({
      url: media.url,
      identity: `${ann.user.id}:${ann.device_id}`,
      max_participants: 8,
    })
    expect(b.body.identity).toBe(`${ben.user.id}:${ben.device_id}`)
    const [ca, cb] = await Promise.all([verify(a.body.token), verify(b.body.token)])
    expect(ca.sub).toBe(a.body.identity)
    expect(ca.video).toMatchObject({ roomJoin: true, canPublish: true, canSubscribe: true })
    expect(ca.video?.room).toBe(cb.video?.room)
    expect(ca.video?.room).toContain(callId)
    expect((ca.exp ?? 0) - (ca.nbf ?? ca.iat ?? 0)).toBeLessThanOrEqual(3_600)
    // another call between the same two people is another room
    const other = await token(ann, { conv: 'u:' + ben.user.id, call_id: callId.replace('c4ll', 'c5ll') })
    expect((await verify(other.body.token)).video?.room).not.toBe(ca.video?.room)
    await expect(verify(a.body.token, 'another-secret-of-sufficient-length-xyz')).rejects.toThrow()
  })

  it('refuses whoever is not a party, and bad requests', async () => {
    const { account, token } = await start()
    const ann = await account('ann@quvo.test')
    const ben = await account('ben@quvo.test')
    const cases: [string, TokenGrant | null, unknown, number, string][] = [
      ['no bearer', null, { conv: 'u:' + ben.user.id, call_id: callId }, 401, ''],
      ['a call with oneself', ann, { conv: 'u:' + ann.user.id, call_id: callId }, 403, 'forbidden'],
      ['an unknown user', ann, { conv: 'u:nobody', call_id: callId }, 403, 'forbidden'],
      ['a group the server knows nothing of', ann, { conv: 'g:some-group', call_id: callId }, 403, 'forbidden'],
      ['no conversation', ann, { call_id: callId }, 400, 'bad_request'],
      ['a short call id', ann, { conv: 'u:' + ben.user.id, call_id: 'abc' }, 400, 'bad_request'],
      ['a call id with a slash', ann, { conv: 'u:' + ben.user.id, call_id: '../../0123456789abcdef' }, 400, 'bad_request'],
      ['an unknown media kind', ann, { conv: 'u:' + ben.user.id, call_id: callId, media: 'hologram' }, 400, 'bad_request'],
    ]
    for (const [name, grant, body, status, code] of cases) {
      const res = await token(grant, body)
      expect([name, res.status], name).toEqual([name, status])
      if (code) expect((res.body.error as { code: string }).code, name).toBe(code)
      expect(res.body.token, name).toBeUndefined()
    }
  })

  it('answers that calls are unavailable when no media server is configured', async () => {
    const { account, token } = await start(false)
    const ann = await account('ann@quvo.test')
    const ben = await account('ben@quvo.test')
    const res = await token(ann, { conv: 'u:' + ben.user.id, call_id: callId })
    expect(res.status).toBe(501)
    expect((res.body.error as { code: string }).code).toBe('calls_unavailable')
  })
})

describe('call tokens for the loopback media room', () => {
  it('admits the holder of a minted token to the room it names, and nobody with a forged one', async () => {
    const { WebSocket } = await import('ws')
    const { SignalResponse } = await import('@livekit/protocol')
    server = await startServer({ loopbackMedia: true })
    const s = server
    const grant = async (email: string) =>
      (await control<{ devices: TokenGrant[] }>(s, 'POST', '/__test/accounts', { email, devices: 1 })).devices[0]!
    const ann = await grant('ann@quvo.test')
    const ben = await grant('ben@quvo.test')
    const res = await fetch(s.url + '/v1/calls/token', {
      method: 'POST',
      headers: { authorization: 'Bearer ' + ann.access_token, 'content-type': 'application/json' },
      body: JSON.stringify({ conv: 'u:' + ben.user.id, call_id: callId }),
    })
    const body = (await res.json()) as { url: string; token: string; identity: string }
    expect(body.url).toBe(s.url.replace('http:', 'ws:'))
    const join = (jwt: string) =>
      new Promise<{ code?: number; identity?: string }>((resolve) => {
        const ws = new WebSocket(`${body.url}/rtc/v1?access_token=${jwt}`)
        ws.on('message', (data) => {
          const m = SignalResponse.fromBinary(new Uint8Array(data as Buffer))
          if (m.message.case === 'join') resolve({ identity: m.message.value.participant?.identity })
          ws.close()
        })
        ws.on('close', (code) => resolve({ code }))
      })
    expect(await join(body.token)).toEqual({ identity: body.identity })
    const forged = new AccessToken('loopback', 'a-guessed-secret-0123456789abcdef', { identity: 'x:y' })
    forged.addGrant({ roomJoin: true, room: 'any' })
    expect(await join(await forged.toJwt())).toEqual({ code: 4401 })
  })
})
