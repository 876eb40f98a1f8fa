import { Secret, TOTP } from 'otpauth'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { ApiError } from '../../../web/src/net/apiError'
import type { SignInStep, TokenGrant } from '../../../web/src/net/apiTypes'
import type { RunningServer } from '../server.ts'
import { client, control, device, mailedCode, proof, signUp, socketFor, SoftPasskey, startServer } from './harness.ts'

let server: RunningServer

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  await server.close()
})

async function refusal(promise: Promise<unknown>): Promise<ApiError> {
  const err = await promise.then(
    () => null,
    (e: unknown) => e,
  )
  expect(err).toBeInstanceOf(ApiError)
  return err as ApiError
}

async function startEmail(email: string) {
  const c = client(server)
  await c.api.emailStart(email, 'en', await proof(c.api))
  return c
}

async function seed(body: Record<string, unknown>) {
  return control<{ user: { id: string }; devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', body)
}

describe('e-mail code sign-up', () => {
  it('signs a new account up end to end and the tokens work', async () => {
    const c = await startEmail('new@quvo.test')
    const mail = await control<{ code: string; purpose: string }>(server, 'GET', '/__test/mail?email=new@quvo.test')
    expect(mail.code).toMatch(/^[0-9]{6}$/)
    const step = (await c.api.emailVerify('new@quvo.test', mail.code, device)) as SignInStep
    expect(step).toEqual({ ticket: expect.any(String), next: 'profile' })
    expect(c.api.getTokens()).toBeNull()
    const grant = await c.api.emailProfile(step.ticket, 'Ada', device, 'ada_lovelace')
    expect(grant).toMatchObject({ user: { display_name: 'Ada', username: 'ada_lovelace' }, expires_in: 900 })
    expect(c.api.accessToken).toBe(grant.access_token)
    await expect(c.api.meProfile()).resolves.toEqual({ user: grant.user })
    await expect(c.api.devices()).resolves.toEqual({
      devices: [expect.objectContaining({ id: grant.device_id, name: device.name, platform: 'web' })],
    })
    c.api.stop()
  })

  it.each([
    ['a missing proof', async () => '', 'pow_required'],
    ['a wrong counter', async (api: ReturnType<typeof client>['api']) => (await api.challenge()).challenge + ':1', 'pow_invalid'],
    ['an unknown challenge', async () => 'made-up:0', 'pow_invalid'],
    ['a leading zero', async (api: ReturnType<typeof client>['api']) => (await proof(api)).replace(/:(\d+)$/, ':0$1'), 'pow_invalid'],
  ])('refuses %s', async (_name, makePow, code) => {
    const c = client(server)
    const err = await refusal(c.api.emailStart('p@quvo.test', 'en', await makePow(c.api)))
    expect(err.code).toBe(code)
  })

  it('accepts a proof once only and not after its challenge expired', async () => {
    const c = client(server)
    const pow = await proof(c.api)
    await c.api.emailStart('once@quvo.test', 'en', pow)
    expect((await refusal(c.api.emailStart('once@quvo.test', 'en', pow))).code).toBe('pow_invalid')
    const late = await proof(c.api)
    await control(server, 'POST', '/__test/clock', { advance_ms: 6 * 60_000 })
    expect((await refusal(c.api.emailStart('once@quvo.test', 'en', late))).code).toBe('pow_invalid')
  })

  it('needs no work when the challenge asks for none', async () => {
    await control(server, 'PUT', '/__test/config', { powBits: 0 })
    const c = client(server)
    const challenge = await c.api.challenge()
    expect(challenge.bits).toBe(0)
    await c.api.emailStart('free@quvo.test', 'en', challenge.challenge + ':0')
  })

  it('refuses wrong, exhausted and expired codes', async () => {
    const c = await startEmail('codes@quvo.test')
    const code = await mailedCode(server, 'codes@quvo.test')
    const wrong = code === '000000' ? '111111' : '000000'
    for (let i = 0; i < 5; i++) {
      expect((await refusal(c.api.emailVerify('codes@quvo.test', wrong, device))).code).toBe('invalid_code')
    }
    // five tries used: even the right code fails until a new one is sent
    expect((await refusal(c.api.emailVerify('codes@quvo.test', code, device))).code).toBe('invalid_code')
    await c.api.emailStart('codes@quvo.test', 'en', await proof(c.api))
    const fresh = await mailedCode(server, 'codes@quvo.test')
    await control(server, 'POST', '/__test/clock', { advance_ms: 11 * 60_000 })
    expect((await refusal(c.api.emailVerify('codes@quvo.test', fresh, device))).code).toBe('invalid_code')
  })

  it('refuses a reused code and a bad profile', async () => {
    const c = await startEmail('prof@quvo.test')
    const code = await mailedCode(server, 'prof@quvo.test')
    const step = (await c.api.emailVerify('prof@quvo.test', code, device)) as SignInStep
    expect((await refusal(c.api.emailVerify('prof@quvo.test', code, device))).code).toBe('invalid_code')
    const bad = await refusal(c.api.emailProfile(step.ticket, '\u200b', device))
    expect(bad).toMatchObject({ code: 'invalid_display_name', reason: 'invisible' })
    expect((await refusal(c.api.emailProfile(step.ticket, 'Ok', device, '9abcde'))).reason).toBe('start')
    await c.api.emailProfile(step.ticket, 'Ok', device)
    expect((await refusal(c.api.emailProfile(step.ticket, 'Ok', device))).code).toBe('invalid_ticket')
    c.api.stop()
  })
})

describe('password step', () => {
  it('asks for the password with its hint, refuses a wrong one, demands proof of work after three', async () => {
    await seed({ email: 'pw@quvo.test', password: 'correct horse', hint: 'stable' })
    const c = await startEmail('pw@quvo.test')
    const step = (await c.api.emailVerify('pw@quvo.test', await mailedCode(server, 'pw@quvo.test'), device)) as SignInStep
    expect(step).toEqual({ ticket: expect.any(String), next: 'password', hint: 'stable' })
    for (let i = 0; i < 3; i++) {
      expect((await refusal(c.api.emailPassword(step.ticket, 'wrong', device))).code).toBe('invalid_credentials')
    }
    expect((await refusal(c.api.emailPassword(step.ticket, 'correct horse', device))).code).toBe('pow_required')
    const grant = await c.api.emailPassword(step.ticket, 'correct horse', device, undefined, await proof(c.api))
    expect(grant.access_token).toBe(c.api.accessToken)
    c.api.stop()
  })

  it('resets a forgotten password with a mailed code and signs every device out', async () => {
    const seeded = await seed({ email: 'reset@quvo.test', password: 'old password', devices: 1 })
    const c = client(server)
    await c.api.requestEmailCode('reset@quvo.test', 'reset', await proof(c.api))
    const code = await mailedCode(server, 'reset@quvo.test')
    await expect(c.api.resetPassword('reset@quvo.test', code, 'short')).rejects.toMatchObject({
      code: 'weak_password',
      reason: 'short',
    })
    const wrong = code === '000000' ? '111111' : '000000'
    expect((await refusal(c.api.resetPassword('reset@quvo.test', wrong, 'new password'))).code).toBe('invalid_code')
    await c.api.resetPassword('reset@quvo.test', code, 'new password')
    const old = client(server)
    old.api.setTokens(old.api.fromResponse(seeded.devices[0]))
    expect((await refusal(old.api.devices())).code).toBe('device_revoked')
    expect(old.lost).toEqual(['revoked'])
    await expect(c.api.login('reset@quvo.test', 'new password', 'Node')).resolves.toHaveProperty('access_token')
    c.api.stop()
  })
})

describe('one-time code step', () => {
  const secret = new Secret({ size: 20 }).base32
  const totp = new TOTP({ secret: Secret.fromBase32(secret), digits: 6, period: 30, algorithm: 'SHA1' })

  it('accepts a TOTP code once, then recovery codes once each', async () => {
    await seed({ email: 'otp@quvo.test', password: 'also set', totp_secret: secret, recovery_codes: ['ABCD-EFGH-IJKL-MNOP'] })
    const signIn = async () => {
      const c = await startEmail('otp@quvo.test')
      const step = (await c.api.emailVerify('otp@quvo.test', await mailedCode(server, 'otp@quvo.test'), device)) as SignInStep
      // with both factors set, the one further step is the one-time code
      expect(step.next).toBe('totp')
      return { c, ticket: step.ticket }
    }
    const first = await signIn()
    expect((await refusal(first.c.api.emailTOTP(first.ticket, '000000' === totp.generate() ? '111111' : '000000', device))).code).toBe('invalid_totp')
    const code = totp.generate()
    await first.c.api.emailTOTP(first.ticket, code, device)
    const second = await signIn()
    expect((await refusal(second.c.api.emailTOTP(second.ticket, code, device))).code).toBe('invalid_totp')
    await second.c.api.emailTOTP(second.ticket, 'abcdefghijklmnop'.toUpperCase(), device)
    const third = await signIn()
    expect((await refusal(third.c.api.emailTOTP(third.ticket, 'ABCD-EFGH-IJKL-MNOP', device))).code).toBe('invalid_totp')
    for (const s of [first, second, third]) s.c.api.stop()
  })

  it('sets TOTP up through the account endpoints and then asks for it', async () => {
    const me = await signUp(server, 'setup@quvo.test')
    const setup = await me.api.totpSetup()
    expect(setup.uri).toMatch(/^otpauth:\/\/totp\//)
    const mine = new TOTP({ secret: Secret.fromBase32(setup.secret) })
    expect((await refusal(me.api.totpEnable('000000' === mine.generate() ? '111111' : '000000'))).code).toBe('invalid_totp')
    const { recovery_codes } = await me.api.totpEnable(mine.generate())
    expect(recovery_codes).toHaveLength(10)
    const c = await startEmail('setup@quvo.test')
    const step = (await c.api.emailVerify('setup@quvo.test', await mailedCode(server, 'setup@quvo.test'), device)) as SignInStep
    expect(step.next).toBe('totp')
    await c.api.emailTOTP(step.ticket, recovery_codes[0]!, device)
    me.api.stop()
    c.api.stop()
  })
})

describe('device limit', () => {
  it('refuses at the limit with the device list, keeps the code, and replaces the chosen device', async () => {
    const seeded = await seed({ email: 'full@quvo.test', devices: 2, max_devices: 2 })
    const old = client(server)
    old.api.setTokens(old.api.fromResponse(seeded.devices[0]))
    const oldSocket = socketFor(server, old.api)
    oldSocket.socket.start()
    await oldSocket.waitState('open')

    const c = await startEmail('full@quvo.test')
    const code = await mailedCode(server, 'full@quvo.test')
    const err = await refusal(c.api.emailVerify('full@quvo.test', code, device))
    expect(err.code).toBe('too_many_devices')
    expect(err.data.max_devices).toBe(2)
    expect((err.data.devices as { id: string }[]).map((d) => d.id).sort()).toEqual(
      seeded.devices.map((d) => d.device_id).sort(),
    )
    expect((await refusal(c.api.emailVerify('full@quvo.test', code, device, 'not-mine'))).code).toBe('bad_replace_device')
    const grant = (await c.api.emailVerify('full@quvo.test', code, device, seeded.devices[0]!.device_id)) as TokenGrant
    expect(grant.access_token).toBeTruthy()

    const revoked = await oldSocket.waitFrame((f) => f.t === 'event')
    expect(revoked.d).toEqual({ kind: 'device_revoked', device_id: seeded.devices[0]!.device_id })
    await oldSocket.waitState('closed')
    expect((await refusal(old.api.devices())).code).toBe('device_revoked')
    oldSocket.socket.stop()
    c.api.stop()
  })

  it('checks the limit only after the password passed', async () => {
    const seeded = await seed({ email: 'fullpw@quvo.test', password: 'the password', devices: 1, max_devices: 1 })
    const c = await startEmail('fullpw@quvo.test')
    const step = (await c.api.emailVerify('fullpw@quvo.test', await mailedCode(server, 'fullpw@quvo.test'), device)) as SignInStep
    const target = seeded.devices[0]!.device_id
    expect((await refusal(c.api.emailPassword(step.ticket, 'wrong', device, target))).code).toBe('invalid_credentials')
    const still = client(server)
    still.api.setTokens(still.api.fromResponse(seeded.devices[0]))
    await expect(still.api.devices()).resolves.toBeDefined()
    expect((await refusal(c.api.emailPassword(step.ticket, 'the password', device))).code).toBe('too_many_devices')
    await c.api.emailPassword(step.ticket, 'the password', device, target)
    expect((await refusal(still.api.devices())).code).toBe('device_revoked')
    c.api.stop()
    still.api.stop()
  })
})

describe('passkeys', () => {
  it('registers a passkey and signs in with it; refuses a bad signature and a used state', async () => {
    const origin = 'http://localhost:5173'
    const me = await signUp(server, 'pk@quvo.test', 'Key User')
    const key = new SoftPasskey(origin, 'localhost')
    const reg = await me.api.passkeyRegisterBegin({})
    const passkey = await me.api.passkeyRegisterFinish(reg.state, key.register(reg.options as { challenge: string }), 'Laptop')
    expect(passkey).toMatchObject({ id: key.id, name: 'Laptop' })
    await expect(me.api.passkeys()).resolves.toHaveLength(1)

    const c = client(server)
    await expect(c.api.authPolicy()).resolves.toEqual({ passkeys: true })
    const begin = await c.api.passkeyLoginBegin()
    expect(begin.options).toMatchObject({ allowCredentials: [], rpId: 'localhost' })
    const opts = begin.options as { challenge: string }
    expect((await refusal(c.api.passkeyLoginFinish(begin.state, key.assert(opts, true), device))).code).toBe('passkey_failed')
    const grant = await c.api.passkeyLoginFinish(begin.state, key.assert(opts), device)
    expect(grant.user.id).toBe(me.grant.user.id)
    expect((await refusal(c.api.passkeyLoginFinish(begin.state, key.assert(opts), device))).code).toBe('invalid_state')

    // only known transport names are kept and handed back to the browser
    const second = new SoftPasskey(origin, 'localhost')
    const junk = await me.api.passkeyRegisterBegin({})
    const junkCredential = second.register(junk.options as { challenge: string })
    junkCredential.response.transports = ['usb', 'usb', 'x'.repeat(500), 'hybrid', 'Internal']
    await me.api.passkeyRegisterFinish(junk.state, junkCredential, 'Phone')
    const listed = await me.api.passkeyRegisterBegin({})
    const excluded = (listed.options as { excludeCredentials: { id: string; transports: string[] }[] }).excludeCredentials
    expect(excluded.find((e) => e.id === second.id)?.transports).toEqual(['usb', 'hybrid'])
    expect(excluded.find((e) => e.id === key.id)?.transports).toEqual(['internal'])

    const stranger = new SoftPasskey('http://evil.test', 'localhost')
    const again = await me.api.passkeyRegisterBegin({})
    const err = await refusal(me.api.passkeyRegisterFinish(again.state, stranger.register(again.options as { challenge: string }), 'X'))
    expect(err.code).toBe('passkey_failed')
    me.api.stop()
    c.api.stop()
  })
})

describe('concurrent uses of one code', () => {
  async function post(path: string, body: unknown): Promise<{ status: number; code?: string }> {
    const res = await fetch(server.url + path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    })
    const text = await res.text()
    return { status: res.status, code: text ? (JSON.parse(text) as { error?: { code: string } }).error?.code : undefined }
  }
  const sorted = (answers: { status: number; code?: string }[]) =>
    answers.map((a) => `${a.status} ${a.code ?? ''}`.trim()).sort()

  it('registers once: the others hear email_taken, and one account exists', async () => {
    await startEmail('race@quvo.test')
    const code = await mailedCode(server, 'race@quvo.test')
    const body = (n: number) => ({ email: 'race@quvo.test', code, display_name: 'R' + n, password: 'long enough', device })
    const answers = await Promise.all([1, 2, 3, 4].map((n) => post('/v1/auth/register', body(n))))
    expect(sorted(answers)).toEqual(['200', '409 email_taken', '409 email_taken', '409 email_taken'])
    const c = client(server)
    await expect(c.api.login('race@quvo.test', 'long enough', 'Node')).resolves.toHaveProperty('access_token')
    c.api.stop()
  })

  it('resets a password once: the others are refused and the winner’s password holds', async () => {
    await seed({ email: 'reset-race@quvo.test', password: 'old password' })
    const c = client(server)
    await c.api.requestEmailCode('reset-race@quvo.test', 'reset', await proof(c.api))
    const code = await mailedCode(server, 'reset-race@quvo.test')
    const passwords = ['first password', 'second password', 'third password']
    const answers = await Promise.all(
      passwords.map((p) => post('/v1/auth/password/reset', { email: 'reset-race@quvo.test', code, new_password: p })),
    )
    expect(sorted(answers)).toEqual(['204', '400 invalid_code', '400 invalid_code'])
    const winner = passwords[answers.findIndex((a) => a.status === 204)]!
    for (const p of passwords) {
      const signIn = c.api.login('reset-race@quvo.test', p, 'Node')
      if (p === winner) await expect(signIn).resolves.toHaveProperty('access_token')
      else await expect(signIn).rejects.toMatchObject({ code: 'invalid_credentials' })
    }
    c.api.stop()
  })
})

describe('other sign-in calls', () => {
  it('registers in one call with a mailed code, then logs out for good', async () => {
    const c = await startEmail('reg@quvo.test')
    const code = await mailedCode(server, 'reg@quvo.test')
    const answer = (await c.api.register({
      email: 'reg@quvo.test',
      code,
      display_name: 'Reg',
      password: 'long enough',
      device,
    })) as TokenGrant
    expect(answer.user.display_name).toBe('Reg')
    expect((await refusal(c.api.register({ email: 'reg@quvo.test', code, display_name: 'Again', device }))).code).toBe(
      'invalid_code',
    )
    const signedIn = client(server)
    await signedIn.api.login('reg@quvo.test', 'long enough', 'Node')
    expect((await refusal(signedIn.api.login('reg@quvo.test', 'wrong', 'Node'))).code).toBe('invalid_credentials')
    const token = signedIn.api.accessToken
    await signedIn.api.logout()
    expect(signedIn.api.getTokens()).toBeNull()
    const res = await fetch(server.url + '/v1/devices', { headers: { authorization: 'Bearer ' + token } })
    expect(res.status).toBe(401)
    expect(((await res.json()) as { error: { code: string } }).error.code).toBe('device_revoked')
    await c.api.login('reg@quvo.test', 'long enough', 'Node')
    expect((await refusal(c.api.revokeDevice('no-such-device'))).status).toBe(404)
    c.api.stop()
  })
})
