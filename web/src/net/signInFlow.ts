import { computed, reactive } from 'vue'

import { i18n } from '../app/i18n'
import { checkDisplayName, checkUsername, normalizeUsername } from '../contacts/nameRules'
import { isApiError } from './apiError'
import type { DeviceDescriptor, DeviceInfo, Json, PowChallenge, SignInStep, TokenGrant } from './apiTypes'
import { solvePow } from './pow'
import { isTotpCode, normalizeTotpCode } from './totpCode'
import {
  conditionalMediationAvailable,
  credentialToJson,
  isUserCancel,
  passkeyErrorText,
  passkeysSupported,
  requestOptionsFromJson,
} from './webauthn'

export type SignInStepName = 'email' | 'code' | 'password' | 'totp' | 'reset' | 'profile' | 'devices'
export type SignInMethod = 'code' | 'password' | 'totp' | 'passkey'
/** A field to focus: a code box by its index, or a named field. */
export type FocusTarget = number | 'email' | 'password' | 'totp' | 'resetCode' | 'name'

type SignInAnswer = TokenGrant | SignInStep

/** The sign-in calls of the REST client that the wizard makes. */
export interface SignInApi {
  challenge(): Promise<PowChallenge>
  emailStart(email: string, locale: string, pow: string): Promise<void>
  emailVerify(email: string, code: string, device: DeviceDescriptor, replaceDeviceId?: string): Promise<SignInAnswer>
  emailPassword(
    ticket: string,
    password: string,
    device: DeviceDescriptor,
    replaceDeviceId?: string,
    pow?: string,
  ): Promise<TokenGrant>
  emailTOTP(ticket: string, code: string, device: DeviceDescriptor, replaceDeviceId?: string, pow?: string): Promise<TokenGrant>
  emailProfile(ticket: string, displayName: string, device: DeviceDescriptor, username?: string): Promise<TokenGrant>
  passkeyLoginBegin(): Promise<{ options: Json; state: string }>
  passkeyLoginFinish(state: string, credential: unknown, device: DeviceDescriptor, replaceDeviceId?: string): Promise<TokenGrant>
  authPolicy(): Promise<{ passkeys: boolean }>
  requestEmailCode(email: string, purpose: string, pow?: string): Promise<void>
  resetPassword(email: string, code: string, newPassword: string): Promise<void>
}

export interface SignInDeps {
  api: SignInApi
  /** The `auth` store's signIn: fresh local storage, one sign-in call, the session started on tokens. */
  signIn: <T>(flow: () => Promise<T>) => Promise<T>
  device: () => DeviceDescriptor
  locale: () => string
  /** Leaves the wizard once signed in. */
  finish: () => void
  focus: (target: FocusTarget) => void
  solvePow?: (challenge: PowChallenge) => Promise<string>
  getCredential?: (options: CredentialRequestOptions) => Promise<unknown>
  passkeysSupported?: () => boolean
  conditionalMediationAvailable?: () => Promise<boolean>
}

export const CODE_LENGTH = 6
export const RESEND_SECONDS = 60
export const DEFAULT_MAX_DEVICES = 10
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

/** The step's number on the three-dot indicator. */
export function stepNumber(step: SignInStepName): number {
  return step === 'email' ? 1 : step === 'code' ? 2 : 3
}

/** Where to go once signed in: a path on this site from `next`, else the chats. */
export function finishTarget(next: unknown): string {
  // "//host" and "/\host" would leave the site.
  if (typeof next === 'string' && /^\/(?![/\\])/.test(next)) return next
  return '/chats'
}

const emptyDigits = () => Array.from({ length: CODE_LENGTH }, () => '')
const codeOf = (error: unknown) => (isApiError(error) ? error.code : '')

/** The sign-in wizard's state and actions; the view renders it and forwards input. */
export function createSignInFlow(deps: SignInDeps, initial: { email?: string; resetDone?: boolean } = {}) {
  const t = i18n.global.t
  const solve = deps.solvePow ?? solvePow
  const getCredential =
    deps.getCredential ?? ((options: CredentialRequestOptions) => navigator.credentials.get(options))
  const supported = deps.passkeysSupported ?? passkeysSupported
  const conditionalAvailable = deps.conditionalMediationAvailable ?? conditionalMediationAvailable

  const state = reactive({
    step: 'email' as SignInStepName,
    email: initial.email ?? '',
    digits: emptyDigits(),
    password: '',
    showPassword: false,
    hint: '',
    ticket: '',
    name: '',
    usernameShown: false,
    username: '',
    resetCode: '',
    newPassword: '',
    oneTimeCode: '',
    passkeysOffered: false,
    devices: [] as DeviceInfo[],
    maxDevices: DEFAULT_MAX_DEVICES,
    busy: false,
    busyText: '',
    error: '',
    info: initial.resetDone ? t('auth.resetDone') : '',
    resendIn: 0,
    lastMethod: 'code' as SignInMethod,
  })

  let countdown: ReturnType<typeof setInterval> | null = null
  let passkeyRequest: AbortController | null = null

  const code = computed(() => state.digits.join(''))
  const nameCheck = computed(() => checkDisplayName(state.name))
  const nameError = computed(() =>
    state.name !== '' && nameCheck.value.reason ? t(`nameErrors.invalid_display_name_${nameCheck.value.reason}`) : '',
  )
  const normalizedUsername = computed(() => normalizeUsername(state.username))
  const usernameError = computed(() => {
    if (!state.usernameShown || normalizedUsername.value === '') return ''
    const reason = checkUsername(normalizedUsername.value)
    return reason ? t(`nameErrors.invalid_username_${reason}`) : ''
  })
  const canSubmitEmail = computed(() => state.email.trim() !== '')
  const canSubmitTotp = computed(() => isTotpCode(state.oneTimeCode))
  const canSubmitReset = computed(() => state.resetCode !== '' && state.newPassword.length >= 8)
  const canSubmitProfile = computed(() => state.name.trim() !== '')

  function setStep(step: SignInStepName): void {
    state.step = step
    state.error = ''
  }

  interface RunOptions {
    /** Failures that show nothing. */
    quiet?: (error: unknown) => boolean
  }

  /** One action at a time: the busy text replaces the submit label; a failure shows in the step. */
  async function run(busyKey: string, work: () => Promise<void>, options: RunOptions = {}): Promise<void> {
    if (state.busy) return
    state.error = ''
    state.busy = true
    state.busyText = t(busyKey)
    try {
      await work()
    } catch (e) {
      if (!options.quiet?.(e)) state.error = passkeyErrorText(e)
    } finally {
      state.busy = false
      state.busyText = ''
    }
  }

  /** Runs a call with a fresh proof; a proof the server refuses on the first round is made once more. */
  async function withPow<T>(call: (pow: string) => Promise<T>): Promise<T> {
    const label = state.busyText
    for (let round = 0; ; round++) {
      state.busyText = t('auth.checking')
      const pow = await solve(await deps.api.challenge())
      state.busyText = label
      try {
        return await call(pow)
      } catch (e) {
        const code = codeOf(e)
        if (round > 0 || (code !== 'pow_invalid' && code !== 'pow_required')) throw e
      }
    }
  }

  /** A call that sends a proof only once the server asks for one. */
  async function powOnDemand<T>(call: (pow?: string) => Promise<T>): Promise<T> {
    try {
      return await call()
    } catch (e) {
      if (codeOf(e) !== 'pow_required') throw e
      return withPow(call)
    }
  }

  /** Takes the device step for `too_many_devices`; answers whether it did. */
  function deviceLimit(error: unknown): boolean {
    if (!isApiError(error) || error.code !== 'too_many_devices') return false
    const devices = error.data.devices
    const max = Number(error.data.max_devices)
    state.devices = Array.isArray(devices) ? (devices as DeviceInfo[]) : []
    state.maxDevices = error.data.max_devices !== undefined && Number.isFinite(max) ? max : DEFAULT_MAX_DEVICES
    setStep('devices')
    return true
  }

  function startCountdown(): void {
    if (countdown !== null) clearInterval(countdown)
    state.resendIn = RESEND_SECONDS
    countdown = setInterval(() => {
      state.resendIn = Math.max(0, state.resendIn - 1)
      if (state.resendIn === 0 && countdown !== null) {
        clearInterval(countdown)
        countdown = null
      }
    }, 1_000)
  }

  // ---- e-mail ----

  function submitEmail(resend = false): Promise<void> {
    if (state.busy) return Promise.resolve()
    if (!EMAIL.test(state.email.trim())) {
      state.error = t('auth.emailInvalid')
      return Promise.resolve()
    }
    return run('auth.sending', async () => {
      const address = state.email.trim().toLowerCase()
      await withPow((pow) => deps.api.emailStart(address, deps.locale() || 'en', pow))
      state.email = address
      state.digits = emptyDigits()
      state.info = resend ? t('auth.resent') : ''
      startCountdown()
      setStep('code')
      deps.focus(0)
    })
  }

  // ---- code ----

  /** Input into code box `index`: one digit moves on, several fill the boxes from the first. */
  function inputDigits(index: number, text: string): void {
    const digits = text.replace(/\D/g, '')
    if (digits.length > 1) {
      const first = digits.slice(0, CODE_LENGTH)
      state.digits = Array.from({ length: CODE_LENGTH }, (_, i) => first[i] ?? '')
      deps.focus(Math.min(first.length, CODE_LENGTH - 1))
      if (first.length === CODE_LENGTH) void verify()
      return
    }
    state.digits[index] = digits
    if (digits === '') return
    if (index < CODE_LENGTH - 1) deps.focus(index + 1)
    if (state.digits.every((d) => d !== '')) void verify()
  }

  /** Keys in code box `index` that move between boxes; answers whether the key was used. */
  function codeKey(index: number, key: string): boolean {
    if (key === 'Backspace' && state.digits[index] === '' && index > 0) {
      state.digits[index - 1] = ''
      deps.focus(index - 1)
      return true
    }
    if (key === 'ArrowLeft' && index > 0) {
      deps.focus(index - 1)
      return true
    }
    if (key === 'ArrowRight' && index < CODE_LENGTH - 1) {
      deps.focus(index + 1)
      return true
    }
    return false
  }

  function afterAnswer(answer: SignInAnswer): void {
    if ('access_token' in answer && answer.access_token) {
      deps.finish()
      return
    }
    const step = answer as SignInStep
    state.ticket = step.ticket
    if (step.next === 'password') {
      state.hint = typeof step.hint === 'string' ? step.hint : ''
      state.password = ''
      setStep('password')
      deps.focus('password')
    } else if (step.next === 'totp') {
      state.oneTimeCode = ''
      setStep('totp')
      deps.focus('totp')
    } else {
      setStep('profile')
      deps.focus('name')
    }
  }

  function verify(replaceDeviceId?: string): Promise<void> {
    if (code.value.length !== CODE_LENGTH || state.busy) return Promise.resolve()
    state.lastMethod = 'code'
    return run('auth.verifying', async () => {
      try {
        const answer = await deps.signIn(() =>
          deps.api.emailVerify(state.email, code.value, deps.device(), replaceDeviceId),
        )
        afterAnswer(answer)
      } catch (e) {
        if (deviceLimit(e)) return
        if (codeOf(e) === 'invalid_code') {
          state.digits = emptyDigits()
          deps.focus(0)
        }
        throw e
      }
    })
  }

  // ---- password and reset ----

  function submitPassword(replaceDeviceId?: string): Promise<void> {
    if (state.password === '' || state.busy) return Promise.resolve()
    state.lastMethod = 'password'
    return run('auth.verifying', async () => {
      try {
        await powOnDemand((pow) =>
          deps.signIn(() =>
            deps.api.emailPassword(state.ticket, state.password, deps.device(), replaceDeviceId, pow),
          ),
        )
        deps.finish()
      } catch (e) {
        if (!deviceLimit(e)) throw e
      }
    })
  }

  function forgotPassword(): Promise<void> {
    return run('auth.sending', async () => {
      await withPow((pow) => deps.api.requestEmailCode(state.email, 'reset', pow))
      state.info = t('auth.forgotSent', { email: state.email })
      state.resetCode = ''
      state.newPassword = ''
      setStep('reset')
      deps.focus('resetCode')
    })
  }

  function submitReset(): Promise<void> {
    if (!canSubmitReset.value) return Promise.resolve()
    return run('auth.verifying', async () => {
      await deps.api.resetPassword(state.email, state.resetCode.replace(/\D/g, ''), state.newPassword)
      state.newPassword = ''
      state.password = ''
      setStep('email')
      state.info = t('auth.resetDone')
    })
  }

  // ---- one-time code ----

  function submitTotp(replaceDeviceId?: string): Promise<void> {
    if (state.busy || (replaceDeviceId === undefined && !isTotpCode(state.oneTimeCode))) return Promise.resolve()
    state.lastMethod = 'totp'
    return run('auth.verifying', async () => {
      const code = normalizeTotpCode(state.oneTimeCode)
      try {
        await powOnDemand((pow) =>
          deps.signIn(() => deps.api.emailTOTP(state.ticket, code, deps.device(), replaceDeviceId, pow)),
        )
        deps.finish()
      } catch (e) {
        if (deviceLimit(e)) return
        if (codeOf(e) === 'invalid_totp') state.oneTimeCode = ''
        throw e
      }
    })
  }

  /** Typing in the one-time-code field: six digits submit at once. */
  function inputTotp(text: string): void {
    state.oneTimeCode = text.slice(0, 24)
    if (/^\s*\d{6}\s*$/.test(state.oneTimeCode)) void submitTotp()
  }

  // ---- profile ----

  function submitProfile(): Promise<void> {
    if (!canSubmitProfile.value || state.busy) return Promise.resolve()
    const checked = nameCheck.value
    if (checked.reason || checked.name === '' || usernameError.value) {
      state.error =
        (checked.reason ? t(`nameErrors.invalid_display_name_${checked.reason}`) : '') ||
        usernameError.value ||
        t('nameErrors.invalid_display_name_length')
      return Promise.resolve()
    }
    const username = state.usernameShown && normalizedUsername.value !== '' ? normalizedUsername.value : undefined
    return run('auth.verifying', async () => {
      await deps.signIn(() => deps.api.emailProfile(state.ticket, checked.name, deps.device(), username))
      deps.finish()
    })
  }

  // ---- passkey ----

  async function requestCredential(conditional: boolean): Promise<{ state: string; credential: unknown } | null> {
    passkeyRequest?.abort()
    const request = new AbortController()
    passkeyRequest = request
    const begun = await deps.api.passkeyLoginBegin()
    const options: CredentialRequestOptions = {
      publicKey: requestOptionsFromJson(begun.options),
      signal: request.signal,
    }
    if (conditional) options.mediation = 'conditional'
    const credential = await getCredential(options)
    if (passkeyRequest === request) passkeyRequest = null
    return credential ? { state: begun.state, credential } : null
  }

  async function passkeyFinish(got: { state: string; credential: unknown }, replaceDeviceId?: string): Promise<void> {
    state.lastMethod = 'passkey'
    state.busyText = t('auth.verifying')
    try {
      const json = credentialToJson(got.credential as Parameters<typeof credentialToJson>[0])
      await deps.signIn(() => deps.api.passkeyLoginFinish(got.state, json, deps.device(), replaceDeviceId))
      deps.finish()
    } catch (e) {
      if (!deviceLimit(e)) throw e
    }
  }

  /** The passkey button, and the repeat after a device was picked. */
  function passkeySignIn(replaceDeviceId?: string): Promise<void> {
    return run(
      'passkey2fa.passkeyWaiting',
      async () => {
        const got = await requestCredential(false)
        if (got) await passkeyFinish(got, replaceDeviceId)
      },
      { quiet: isUserCancel },
    )
  }

  /** Offers passkeys in the address field's autofill; every failure is ignored. */
  async function passkeyConditional(): Promise<void> {
    try {
      const got = await requestCredential(true)
      if (got) await run('auth.verifying', () => passkeyFinish(got), { quiet: () => true })
    } catch {
      // the autofill offer simply ends
    }
  }

  // ---- devices and navigation ----

  function chooseDevice(id: string): Promise<void> {
    switch (state.lastMethod) {
      case 'passkey':
        setStep('email')
        return passkeySignIn(id)
      case 'totp':
        setStep('totp')
        return submitTotp(id)
      case 'password':
        setStep('password')
        return submitPassword(id)
      default:
        setStep('code')
        return verify(id)
    }
  }

  function back(): void {
    state.error = ''
    state.info = ''
    switch (state.step) {
      case 'reset':
        setStep('password')
        return
      case 'devices':
        setStep(state.lastMethod === 'passkey' ? 'email' : state.lastMethod)
        return
      case 'email':
        return
      default:
        setStep('email')
        deps.focus('email')
    }
  }

  /** Runs when the view shows: focus, and the passkey offer where the server allows it. */
  async function start(): Promise<void> {
    deps.focus('email')
    if (!supported()) return
    const policy = await deps.api.authPolicy().catch(() => null)
    state.passkeysOffered = policy?.passkeys === true
    if (state.passkeysOffered && (await conditionalAvailable())) void passkeyConditional()
  }

  /** Runs when the view goes away. */
  function dispose(): void {
    passkeyRequest?.abort()
    passkeyRequest = null
    if (countdown !== null) clearInterval(countdown)
    countdown = null
  }

  return {
    state,
    code,
    nameError,
    usernameError,
    canSubmitEmail,
    canSubmitTotp,
    canSubmitReset,
    canSubmitProfile,
    submitEmail,
    inputDigits,
    codeKey,
    verify,
    submitPassword,
    forgotPassword,
    submitReset,
    submitTotp,
    inputTotp,
    submitProfile,
    passkeySignIn,
    chooseDevice,
    back,
    start,
    dispose,
  }
}

export type SignInFlow = ReturnType<typeof createSignInFlow>
