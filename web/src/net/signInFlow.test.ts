import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'

import { ApiError } from './apiError'
import type { DeviceInfo, TokenGrant } from './apiTypes'
import {
  createSignInFlow,
  finishTarget,
  stepNumber,
  type FocusTarget,
  type SignInApi,
  type SignInDeps,
} from './signInFlow'

const DEVICE = { name: 'Chrome on Linux (Web)', platform: 'web' as const }
const GRANT: TokenGrant = {
  access_token: 'a',
  refresh_token: 'r',
  expires_in: 600,
  user: { id: 'u1', username: '', display_name: 'Ada' },
  device_id: 'd1',
}
const OLD_DEVICE: DeviceInfo = { id: 'd0', name: 'Old laptop', platform: 'web', created_at: '', last_seen_at: '' }
const refuse = (code: string, data: Record<string, unknown> = {}) => new ApiError(400, code, 'server text', { code, ...data })

function fakeApi() {
  return {
    challenge: vi.fn<SignInApi['challenge']>(async () => ({ challenge: 'ch', bits: 8 })),
    emailStart: vi.fn<SignInApi['emailStart']>(async () => {}),
    emailVerify: vi.fn<SignInApi['emailVerify']>(async () => GRANT),
    emailPassword: vi.fn<SignInApi['emailPassword']>(async () => GRANT),
    emailTOTP: vi.fn<SignInApi['emailTOTP']>(async () => GRANT),
    emailProfile: vi.fn<SignInApi['emailProfile']>(async () => GRANT),
    passkeyLoginBegin: vi.fn<SignInApi['passkeyLoginBegin']>(async () => ({ options: { challenge: 'AQI' }, state: 'st' })),
    passkeyLoginFinish: vi.fn<SignInApi['passkeyLoginFinish']>(async () => GRANT),
    authPolicy: vi.fn<SignInApi['authPolicy']>(async () => ({ passkeys: true })),
    requestEmailCode: vi.fn<SignInApi['requestEmailCode']>(async () => {}),
    resetPassword: vi.fn<SignInApi['resetPassword']>(async () => {}),
  }
}

let api: ReturnType<typeof fakeApi>
let deps: SignInDeps & { finish: Mock<() => void>; focus: Mock<(target: FocusTarget) => void> }
let proofs: number

beforeEach(() => {
  vi.useFakeTimers()
  api = fakeApi()
  proofs = 0
  deps = {
    api,
    signIn: vi.fn((flow) => flow()),
    device: () => DEVICE,
    locale: () => 'de',
    finish: vi.fn<() => void>(),
    focus: vi.fn<(target: FocusTarget) => void>(),
    solvePow: vi.fn(async (c) => `${c.challenge}:${++proofs}`),
    getCredential: vi.fn(async () => ({
      id: 'cred',
      rawId: new Uint8Array([1]).buffer,
      type: 'public-key',
      response: { clientDataJSON: new Uint8Array([2]).buffer },
      toJSON: () => ({ id: 'cred' }),
    })),
    passkeysSupported: () => true,
    conditionalMediationAvailable: async () => false,
  }
})
afterEach(() => {
  vi.useRealTimers()
})

type Flow = ReturnType<typeof createSignInFlow>

/** A flow that has reached the code step for ada@example.com with six digits typed. */
async function atCode(): Promise<Flow> {
  const flow = createSignInFlow(deps, { email: '  Ada@Example.COM ' })
  await flow.submitEmail()
  flow.state.digits = '123456'.split('')
  return flow
}

async function atStep(next: 'password' | 'totp' | 'profile'): Promise<Flow> {
  api.emailVerify.mockResolvedValueOnce({ ticket: 'tk', next, hint: 'pet' })
  const flow = await atCode()
  await flow.verify()
  expect(flow.state.step).toBe(next)
  return flow
}

describe('steps', () => {
  it('sends the normalised address with a proof and moves to the code step', async () => {
    const flow = await atCode()
    expect(api.emailStart).toHaveBeenCalledWith('ada@example.com', 'de', 'ch:1')
    expect(flow.state).toMatchObject({ step: 'code', email: 'ada@example.com', resendIn: 60, error: '' })
    expect(deps.focus).toHaveBeenLastCalledWith(0)
    await vi.advanceTimersByTimeAsync(59_000)
    expect(flow.state.resendIn).toBe(1)
    await vi.advanceTimersByTimeAsync(5_000)
    expect(flow.state.resendIn).toBe(0)
  })

  it.each([
    ['a grant', GRANT, null, true],
    ['next password', { ticket: 'tk', next: 'password', hint: 'pet' }, 'password', false],
    ['next totp', { ticket: 'tk', next: 'totp' }, 'totp', false],
    ['any other next', { ticket: 'tk', next: 'name' }, 'profile', false],
  ])('after the code, %s leads on', async (_name, answer, step, finished) => {
    api.emailVerify.mockResolvedValueOnce(answer)
    const flow = await atCode()
    await flow.verify()
    expect(api.emailVerify).toHaveBeenCalledWith('ada@example.com', '123456', DEVICE, undefined)
    expect(deps.signIn).toHaveBeenCalledTimes(1)
    expect(deps.finish).toHaveBeenCalledTimes(finished ? 1 : 0)
    if (step) expect(flow.state).toMatchObject({ step, ticket: 'tk' })
    if (step === 'password') expect(flow.state.hint).toBe('pet')
  })

  it.each([
    ['password', (f: Flow) => ((f.state.password = 'hunter22'), f.submitPassword()), () => api.emailPassword, ['tk', 'hunter22', DEVICE, undefined, undefined]],
    ['totp', (f: Flow) => ((f.state.oneTimeCode = ' 123456 '), f.submitTotp()), () => api.emailTOTP, ['tk', '123456', DEVICE, undefined, undefined]],
    ['profile', (f: Flow) => ((f.state.name = '  Ada  L '), f.submitProfile()), () => api.emailProfile, ['tk', 'Ada L', DEVICE, undefined]],
  ] as const)('the %s step signs in through the auth store and finishes', async (step, act, call, args) => {
    const flow = await atStep(step)
    await act(flow)
    expect(call()).toHaveBeenCalledWith(...args)
    expect(deps.signIn).toHaveBeenCalledTimes(2)
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })

  it('sends a recovery code upper-cased with its dashes', async () => {
    const flow = await atStep('totp')
    flow.inputTotp('abcd-efgh-2345-6789')
    expect(flow.canSubmitTotp.value).toBe(true)
    await flow.submitTotp()
    expect(api.emailTOTP).toHaveBeenCalledWith('tk', 'ABCD-EFGH-2345-6789', DEVICE, undefined, undefined)
  })

  it('submits six typed digits of a one-time code at once', async () => {
    const flow = await atStep('totp')
    flow.inputTotp(' 654321')
    await vi.advanceTimersByTimeAsync(0)
    expect(api.emailTOTP).toHaveBeenCalledWith('tk', '654321', DEVICE, undefined, undefined)
  })

  it('sends a shown user name normalised, and none when its field is hidden', async () => {
    const flow = await atStep('profile')
    flow.state.name = 'Ada'
    flow.state.username = '@Ada_99'
    await flow.submitProfile()
    expect(api.emailProfile).toHaveBeenLastCalledWith('tk', 'Ada', DEVICE, undefined)
    flow.state.usernameShown = true
    await flow.submitProfile()
    expect(api.emailProfile).toHaveBeenLastCalledWith('tk', 'Ada', DEVICE, 'ada_99')
  })

  it('resets a forgotten password with a mailed code and returns to the e-mail step', async () => {
    const flow = await atStep('password')
    await flow.forgotPassword()
    expect(api.requestEmailCode).toHaveBeenCalledWith('ada@example.com', 'reset', 'ch:2')
    expect(flow.state).toMatchObject({ step: 'reset', info: 'We sent a reset code to ada@example.com.' })
    flow.state.resetCode = '12-34 56'
    flow.state.newPassword = 'short'
    expect(flow.canSubmitReset.value).toBe(false)
    flow.state.newPassword = 'long enough'
    await flow.submitReset()
    expect(api.resetPassword).toHaveBeenCalledWith('ada@example.com', '123456', 'long enough')
    expect(flow.state).toMatchObject({
      step: 'email',
      info: 'Password reset. All devices were signed out — sign in again.',
    })
  })

  it.each([
    ['code', 'email'],
    ['password', 'email'],
    ['totp', 'email'],
    ['profile', 'email'],
    ['reset', 'password'],
  ] as const)('goes back from %s to %s', async (from, to) => {
    const flow = createSignInFlow(deps)
    flow.state.step = from
    flow.state.error = 'x'
    flow.state.info = 'y'
    flow.back()
    expect(flow.state).toMatchObject({ step: to, error: '', info: '' })
  })

  it.each([
    ['email', 1],
    ['code', 2],
    ['password', 3],
    ['devices', 3],
  ] as const)('numbers the %s step %i of 3', (step, n) => expect(stepNumber(step)).toBe(n))
})

describe('refusals', () => {
  it('refuses a malformed address without calling the server', async () => {
    const flow = createSignInFlow(deps, { email: 'ada@example' })
    await flow.submitEmail()
    expect(flow.state.error).toBe('Enter a valid email address.')
    expect(api.challenge).not.toHaveBeenCalled()
  })

  it('empties the boxes on a wrong code and shows why', async () => {
    api.emailVerify.mockRejectedValueOnce(refuse('invalid_code'))
    const flow = await atCode()
    await flow.verify()
    expect(flow.state).toMatchObject({ step: 'code', digits: ['', '', '', '', '', ''] })
    expect(flow.state.error).toBe('The code is wrong or expired. Request a new one.')
    expect(deps.focus).toHaveBeenLastCalledWith(0)
    expect(flow.state.busy).toBe(false)
  })

  it.each([
    ['once', 1, ''],
    ['twice', 2, 'pow_invalid'],
  ])('makes a new proof when the first is refused (%s)', async (_name, refusals, shownCode) => {
    for (let i = 0; i < refusals; i++) api.emailStart.mockRejectedValueOnce(refuse('pow_invalid'))
    const flow = await atCode().catch(() => null)
    expect(api.challenge).toHaveBeenCalledTimes(2)
    expect(api.emailStart.mock.calls.map((c) => c[2])).toEqual(['ch:1', 'ch:2'])
    expect(flow?.state.step).toBe(shownCode ? 'email' : 'code')
    if (shownCode) expect(flow?.state.error).not.toBe('')
  })

  it('shows a failed proof-of-work search with the generic text', async () => {
    deps.solvePow = vi.fn(async () => Promise.reject(new Error('pow_timeout')))
    const flow = await atCode()
    expect(flow.state).toMatchObject({ step: 'email', error: 'Something went wrong. Please try again.' })
    expect(api.emailStart).not.toHaveBeenCalled()
  })

  it('sends the password without a proof until the server asks for one', async () => {
    const flow = await atStep('password')
    api.emailPassword.mockRejectedValueOnce(refuse('pow_required'))
    flow.state.password = 'hunter22'
    await flow.submitPassword()
    expect(api.emailPassword.mock.calls.map((c) => c[4])).toEqual([undefined, 'ch:2'])
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })

  it('empties the one-time-code field on a wrong code', async () => {
    const flow = await atStep('totp')
    api.emailTOTP.mockRejectedValueOnce(refuse('invalid_totp'))
    flow.state.oneTimeCode = '111111'
    await flow.submitTotp()
    expect(flow.state).toMatchObject({ step: 'totp', oneTimeCode: '', error: 'The code is wrong. Try again.' })
  })

  it('shows other failures and keeps the step and its fields', async () => {
    const flow = await atStep('password')
    api.emailPassword.mockRejectedValueOnce(refuse('invalid_credentials'))
    flow.state.password = 'wrong'
    await flow.submitPassword()
    expect(flow.state).toMatchObject({ step: 'password', password: 'wrong', error: 'Wrong email or password.' })
  })

  it('refuses a profile whose name breaks the rules, naming the reason', async () => {
    const flow = await atStep('profile')
    flow.state.name = 'a\u200bb'
    expect(flow.nameError.value).not.toBe('')
    await flow.submitProfile()
    expect(flow.state.error).toBe(flow.nameError.value)
    flow.state.name = 'Ada'
    flow.state.usernameShown = true
    flow.state.username = '9lives'
    await flow.submitProfile()
    expect(flow.state.error).toBe('Username must start with a letter.')
    expect(api.emailProfile).not.toHaveBeenCalled()
  })
})

describe('device limit', () => {
  const limit = (data: Record<string, unknown>) => refuse('too_many_devices', data)

  it.each([
    ['with a maximum', { devices: [OLD_DEVICE], max_devices: 5 }, 5],
    ['without a maximum', { devices: [OLD_DEVICE] }, 10],
  ])('shows the devices %s', async (_name, data, max) => {
    api.emailVerify.mockRejectedValueOnce(limit(data))
    const flow = await atCode()
    await flow.verify()
    expect(flow.state).toMatchObject({ step: 'devices', devices: [OLD_DEVICE], maxDevices: max, error: '' })
  })

  it('repeats the code with the same six digits and the picked device', async () => {
    api.emailVerify.mockRejectedValueOnce(limit({ devices: [OLD_DEVICE] }))
    const flow = await atCode()
    await flow.verify()
    await flow.chooseDevice('d0')
    expect(api.emailVerify.mock.calls).toEqual([
      ['ada@example.com', '123456', DEVICE, undefined],
      ['ada@example.com', '123456', DEVICE, 'd0'],
    ])
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['password', (f: Flow) => ((f.state.password = 'pw'), f.submitPassword()), () => api.emailPassword, 3],
    ['totp', (f: Flow) => ((f.state.oneTimeCode = '123456'), f.submitTotp()), () => api.emailTOTP, 3],
  ] as const)('repeats the %s step with the picked device', async (step, act, call, at) => {
    const flow = await atStep(step)
    call().mockRejectedValueOnce(limit({ devices: [OLD_DEVICE] }))
    await act(flow)
    expect(flow.state.step).toBe('devices')
    await flow.chooseDevice('d0')
    expect(call().mock.calls.map((c) => c[at])).toEqual([undefined, 'd0'])
    expect(flow.state.step).toBe(step)
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })

  it('repeats a passkey sign-in from the e-mail step, and goes back there', async () => {
    api.passkeyLoginFinish.mockRejectedValueOnce(limit({ devices: [OLD_DEVICE] }))
    const flow = createSignInFlow(deps)
    await flow.passkeySignIn()
    expect(flow.state.step).toBe('devices')
    flow.back()
    expect(flow.state.step).toBe('email')
    api.passkeyLoginFinish.mockRejectedValueOnce(limit({ devices: [OLD_DEVICE] }))
    await flow.passkeySignIn()
    await flow.chooseDevice('d0')
    expect(api.passkeyLoginFinish.mock.calls.map((c) => c[3])).toEqual([undefined, undefined, 'd0'])
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })
})

describe('code boxes', () => {
  it('fills all six boxes from a pasted code with a space in the middle, and verifies', async () => {
    const flow = await atCode()
    flow.state.digits = ['', '', '', '', '', '']
    flow.inputDigits(3, '123 456')
    expect(flow.state.digits).toEqual(['1', '2', '3', '4', '5', '6'])
    expect(deps.focus).toHaveBeenLastCalledWith(5)
    await vi.advanceTimersByTimeAsync(0)
    expect(api.emailVerify).toHaveBeenCalledWith('ada@example.com', '123456', DEVICE, undefined)
  })

  it('moves on after one digit, back on backspace in an empty box, and verifies when full', async () => {
    const flow = await atCode()
    flow.state.digits = ['1', '2', '', '', '', '']
    flow.inputDigits(2, 'x3')
    expect(flow.state.digits[2]).toBe('3')
    expect(deps.focus).toHaveBeenLastCalledWith(3)
    expect(flow.codeKey(3, 'Backspace')).toBe(true)
    expect(flow.state.digits).toEqual(['1', '2', '', '', '', ''])
    expect(deps.focus).toHaveBeenLastCalledWith(2)
    flow.inputDigits(1, '12')
    expect(flow.state.digits).toEqual(['1', '2', '', '', '', ''])
    expect(api.emailVerify).not.toHaveBeenCalled()
    for (const [i, d] of ['3', '4', '5', '6'].entries()) flow.inputDigits(i + 2, d)
    await vi.advanceTimersByTimeAsync(0)
    expect(api.emailVerify).toHaveBeenCalledTimes(1)
  })
})

describe('passkeys', () => {
  it('signs in with the credential as JSON', async () => {
    const flow = createSignInFlow(deps)
    await flow.passkeySignIn()
    const options = vi.mocked(deps.getCredential!).mock.calls[0]![0]
    expect(options.publicKey?.challenge).toEqual(new Uint8Array([1, 2]))
    expect(options.mediation).toBeUndefined()
    expect(api.passkeyLoginFinish).toHaveBeenCalledWith('st', { id: 'cred' }, DEVICE, undefined)
    expect(deps.finish).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['a closed prompt shows nothing', Object.assign(new Error('closed'), { name: 'NotAllowedError' }), ''],
    ['another failure is shown', new Error('boom'), 'Something went wrong. Please try again.'],
  ])('%s', async (_name, failure, shown) => {
    deps.getCredential = vi.fn(async () => Promise.reject(failure))
    const flow = createSignInFlow(deps)
    await flow.passkeySignIn()
    expect(flow.state).toMatchObject({ error: shown, busy: false })
  })

  it('offers passkeys in autofill when the server allows them, ignoring failures', async () => {
    deps.conditionalMediationAvailable = async () => true
    deps.getCredential = vi.fn(async () => Promise.reject(new Error('boom')))
    const flow = createSignInFlow(deps)
    await flow.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(flow.state.passkeysOffered).toBe(true)
    expect(vi.mocked(deps.getCredential).mock.calls[0]![0].mediation).toBe('conditional')
    expect(flow.state.error).toBe('')
  })

  it.each([
    ['the server refuses', async () => ({ passkeys: false }), true],
    ['the policy fails', async () => Promise.reject(refuse('http_500')), true],
    ['the platform has none', async () => ({ passkeys: true }), false],
  ])('offers no passkeys when %s', async (_name, policy, platform) => {
    api.authPolicy.mockImplementation(policy)
    deps.passkeysSupported = () => platform
    const flow = createSignInFlow(deps)
    await flow.start()
    expect(flow.state.passkeysOffered).toBe(false)
  })

  it('aborts a running request when the view goes away', async () => {
    let signal: AbortSignal | undefined
    deps.getCredential = vi.fn((options: CredentialRequestOptions) => {
      signal = options.signal
      return new Promise(() => {})
    })
    const flow = createSignInFlow(deps)
    void flow.passkeySignIn()
    await vi.advanceTimersByTimeAsync(0)
    flow.dispose()
    expect(signal?.aborted).toBe(true)
  })
})

describe('finish target', () => {
  it.each([
    ['/chats/u%3Aabc', '/chats/u%3Aabc'],
    ['/', '/'],
    ['https://evil.example/x', '/chats'],
    ['//evil.example/x', '/chats'],
    ['/\\evil.example', '/chats'],
    [undefined, '/chats'],
    [['/x'], '/chats'],
  ])('%j → %s', (next, want) => expect(finishTarget(next)).toBe(want))
})
