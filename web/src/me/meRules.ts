// Pure rules of the Me pages: zone line, form checks, code checks, the recovery file.
import { checkUsername, normalizeUsername } from '../contacts/nameRules'
import { isTotpCode, normalizeTotpCode } from '../net/totpCode'

export const AUTO_LOCK_CHOICES = [0, 1, 5, 15, 30, 60] as const
export const TTL_CHOICES = [30, 90, 180, 365] as const
export const PASSCODE_MIN = 4
export const PASSWORD_MIN = 8
export const HINT_MAX = 64
export const HIDDEN_CODE_MIN = 4
export const HIDDEN_CODE_MAX = 32

const codePoints = (s: string): number => Array.from(s).length

/** "UTC" and the offset as hours with ":" minutes: UTC, UTC+5:30, UTC−3. */
export function utcLabel(offsetMinutes: number): string {
  const m = Math.round(offsetMinutes)
  if (!m) return 'UTC'
  const abs = Math.abs(m)
  const h = Math.floor(abs / 60)
  const min = abs % 60
  return 'UTC' + (m < 0 ? '\u2212' : '+') + h + (min ? ':' + String(min).padStart(2, '0') : '')
}

/** Base64 key text cut into groups of four characters. */
export function groupsOfFour(text: string): string {
  return (text.replace(/\s+/g, '').match(/.{1,4}/g) ?? []).join(' ')
}

export type LockForm = 'enable' | 'change' | 'disable'

/** The inline error of an app-lock form, or '' when it may be sent. */
export function lockFormError(form: LockForm, next: string, confirm: string): '' | 'tooShort' | 'mismatch' {
  if (form === 'disable') return ''
  if (codePoints(next) < PASSCODE_MIN) return 'tooShort'
  if (next !== confirm) return 'mismatch'
  return ''
}

export type NotifyPermission = 'default' | 'granted' | 'denied' | 'unsupported'

/** What the platform's notification permission is, read without asking. */
export function notifyPermission(): NotifyPermission {
  const N = (globalThis as { Notification?: { permission?: string } }).Notification
  if (!N || typeof N.permission !== 'string') return 'unsupported'
  return N.permission === 'granted' || N.permission === 'denied' ? N.permission : 'default'
}

/** The hint under the notification switch. */
export function notifyHint(permission: NotifyPermission): string {
  if (permission === 'unsupported') return 'notify.unsupported'
  if (permission === 'denied') return 'notify.denied'
  return 'notify.enableHint'
}

/**
 * Turning notifications on: asks only when not asked yet; the switch stays on only when granted.
 * `ask` is the platform's request.
 */
export async function turnNotifyOn(
  permission: NotifyPermission,
  ask: () => Promise<string>,
): Promise<{ on: boolean; permission: NotifyPermission }> {
  if (permission === 'unsupported') return { on: false, permission }
  if (permission === 'granted') return { on: true, permission }
  if (permission === 'denied') return { on: false, permission }
  const answer = await ask().catch(() => 'default')
  const now: NotifyPermission = answer === 'granted' || answer === 'denied' ? answer : 'default'
  return { on: now === 'granted', permission: now }
}

export interface Line {
  key: string
  params?: Record<string, string>
  error?: boolean
}

/** The user-name field after typing, and the live line under it. */
export function usernameInput(typed: string, current: string): { value: string; line: Line | null } {
  const value = normalizeUsername(typed)
  if (value === current) return { value, line: null }
  if (!value) return { value, line: current ? { key: 'profile2.usernameEmpty' } : null }
  const reason = checkUsername(value)
  if (reason) return { value, line: { key: `nameErrors.invalid_username_${reason}`, error: true } }
  return { value, line: { key: 'profile2.usernameOk', params: { name: '@' + value } } }
}

/** The two-step password form's inline error key, or ''. */
export function passwordFormError(next: string, repeat: string): string {
  if (codePoints(next) < PASSWORD_MIN) return 'nameErrors.weak_password_short'
  if (next !== repeat) return 'security.mismatch'
  return ''
}

export function hintOk(hint: string): boolean {
  return codePoints(hint.trim()) <= HINT_MAX
}

/** The hidden-chats code form's inline error key, or ''. */
export function hiddenCodeError(code: string, repeat: string): string {
  const n = codePoints(code)
  if (n < HIDDEN_CODE_MIN || n > HIDDEN_CODE_MAX) return 'media.hidden.codeInvalid'
  if (code !== repeat) return 'media.hidden.codeMismatch'
  return ''
}

/** An add code to save: four digits, or '' for none; null when invalid. */
export function addCodeToSave(text: string): string | null {
  const s = text.trim()
  if (!s) return ''
  return /^\d{4}$/.test(s) ? s : null
}

/** The authenticator code turns the app on only as exactly six digits. */
export function isSixDigits(text: string): boolean {
  return /^\d{6}$/.test(normalizeTotpCode(text))
}

export { isTotpCode, normalizeTotpCode }

/** The recovery-code file's text. */
export function recoveryFileText(email: string, codes: readonly string[]): string {
  return 'Quvo recovery codes\n' + email + '\n\n' + codes.map((c) => c + '\n').join('')
}

export const RECOVERY_FILE_NAME = 'quvo-recovery-codes.txt'


/** A date for display, or '' when the value is no date. */
export function safeDate(value: unknown, locale: string, options: Intl.DateTimeFormatOptions): string {
  if (value === null || value === undefined || value === '') return ''
  const d = typeof value === 'number' ? new Date(value) : new Date(String(value))
  if (Number.isNaN(d.getTime())) return ''
  try {
    return new Intl.DateTimeFormat(locale, options).format(d)
  } catch {
    return d.toISOString()
  }
}

/** Whether a user-name change is still refused: the server's seconds in the future. */
export function usernameWaitUntil(nextChangeAt: number, hasUsername: boolean, now = Date.now()): number | null {
  if (!hasUsername || !nextChangeAt) return null
  const at = nextChangeAt * 1000
  return at > now ? at : null
}

export interface SecurityInfo {
  two_step: boolean
  password_hint: string
  totp: boolean
  recovery_codes_left: number
  passkeys_enabled: boolean
  account_ttl_days: number
  email: string
}

/** The security record with its defaults: passkeys on and 180 days when absent. */
export function readSecurity(rec: Record<string, unknown> | null | undefined): SecurityInfo {
  const r = rec ?? {}
  const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d)
  return {
    two_step: r.two_step === true,
    password_hint: typeof r.password_hint === 'string' ? r.password_hint : '',
    totp: r.totp === true,
    recovery_codes_left: num(r.recovery_codes_left, 0),
    passkeys_enabled: r.passkeys_enabled !== false,
    account_ttl_days: num(r.account_ttl_days, 180),
    email: typeof r.email === 'string' ? r.email : '',
  }
}

/** The error code of a failed call, if it has one. */
export function errorCode(e: unknown): string {
  const code = (e as { code?: unknown } | null)?.code
  return typeof code === 'string' ? code : ''
}
