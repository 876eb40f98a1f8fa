import { describe, expect, it } from 'vitest'

import {
  addCodeToSave,
  groupsOfFour,
  hiddenCodeError,
  hintOk,
  isSixDigits,
  isTotpCode,
  lockFormError,
  normalizeTotpCode,
  notifyHint,
  passwordFormError,
  recoveryFileText,
  safeDate,
  turnNotifyOn,
  usernameInput,
  usernameWaitUntil,
  utcLabel,
} from './meRules'

describe('zone line', () => {
  it.each([
    [0, 'UTC'],
    [330, 'UTC+5:30'],
    [345, 'UTC+5:45'],
    [-180, 'UTC\u22123'],
    [-570, 'UTC\u22129:30'],
    [840, 'UTC+14'],
  ])('%d minutes → %s', (min, text) => {
    expect(utcLabel(min)).toBe(text)
  })

  it('cuts keys into groups of four', () => {
    expect(groupsOfFour('abcdEFGH12+/x')).toBe('abcd EFGH 12+/ x')
    expect(groupsOfFour('')).toBe('')
  })
})

describe('app-lock forms', () => {
  it.each([
    ['enable', 'abc', 'abc', 'tooShort'],
    ['enable', '\u{1F600}\u{1F600}\u{1F600}', '\u{1F600}\u{1F600}\u{1F600}', 'tooShort'],
    ['enable', 'abcd', 'abce', 'mismatch'],
    ['enable', 'abcd', 'abcd', ''],
    ['change', '12', '12', 'tooShort'],
    ['disable', '', '', ''],
  ] as const)('%s %j/%j → %j', (form, next, confirm, error) => {
    expect(lockFormError(form, next, confirm)).toBe(error)
  })
})

describe('notification permission', () => {
  it.each([
    ['default', 'granted', true, 'granted', 1],
    ['default', 'denied', false, 'denied', 1],
    ['default', 'default', false, 'default', 1],
    ['denied', 'granted', false, 'denied', 0],
    ['granted', 'denied', true, 'granted', 0],
    ['unsupported', 'granted', false, 'unsupported', 0],
  ] as const)('%s, answering %s → on %s', async (before, answer, on, after, asks) => {
    let asked = 0
    const res = await turnNotifyOn(before, async () => {
      asked++
      return answer
    })
    expect(res).toEqual({ on, permission: after })
    expect(asked).toBe(asks)
  })

  it('names the hint by permission', () => {
    expect(notifyHint('unsupported')).toBe('notify.unsupported')
    expect(notifyHint('denied')).toBe('notify.denied')
    expect(notifyHint('default')).toBe('notify.enableHint')
  })
})

describe('user-name line', () => {
  it.each([
    ['@Alice_', '', 'alice_', 'nameErrors.invalid_username_underscore', true],
    ['alice', '', 'alice', 'profile2.usernameOk', undefined],
    ['  @Bob ', '', 'bob', 'nameErrors.invalid_username_length', true],
    ['9lives', '', '9lives', 'nameErrors.invalid_username_start', true],
    ['', 'alice', '', 'profile2.usernameEmpty', undefined],
    ['', '', '', null, undefined],
    ['@ALICE', 'alice', 'alice', null, undefined],
  ])('%j (now %j) → %j', (typed, current, value, key, error) => {
    const res = usernameInput(typed, current)
    expect(res.value).toBe(value)
    expect(res.line?.key ?? null).toBe(key)
    expect(res.line?.error).toBe(error)
  })

  it('shows the waiting time only while it lies ahead and a user name exists', () => {
    const now = 1_700_000_000_000
    expect(usernameWaitUntil(1_700_000_100, true, now)).toBe(1_700_000_100_000)
    expect(usernameWaitUntil(1_600_000_000, true, now)).toBeNull()
    expect(usernameWaitUntil(1_700_000_100, false, now)).toBeNull()
    expect(usernameWaitUntil(0, true, now)).toBeNull()
  })
})

describe('form limits', () => {
  it.each([
    ['1234567', '1234567', 'nameErrors.weak_password_short'],
    ['\u{1F512}'.repeat(7), '\u{1F512}'.repeat(7), 'nameErrors.weak_password_short'],
    ['12345678', '12345678', ''],
    ['\u{1F512}'.repeat(8), '\u{1F512}'.repeat(8), ''],
    ['12345678', '12345679', 'security.mismatch'],
  ])('password %j/%j → %j', (next, repeat, error) => {
    expect(passwordFormError(next, repeat)).toBe(error)
  })

  it('allows a hint of 64 characters, not 65', () => {
    expect(hintOk('h'.repeat(64))).toBe(true)
    expect(hintOk('h'.repeat(65))).toBe(false)
  })

  it.each([
    ['abc', 'media.hidden.codeInvalid'],
    ['abcd', ''],
    ['a'.repeat(32), ''],
    ['a'.repeat(33), 'media.hidden.codeInvalid'],
  ])('hidden code of %j → %j', (code, error) => {
    expect(hiddenCodeError(code, code)).toBe(error)
  })

  it('refuses different hidden codes', () => {
    expect(hiddenCodeError('abcd', 'abce')).toBe('media.hidden.codeMismatch')
  })

  it.each([
    ['12a4', null],
    ['', ''],
    ['0042', '0042'],
    ['123', null],
    ['12345', null],
  ])('add code %j → %j', (text, saved) => {
    expect(addCodeToSave(text)).toBe(saved)
  })
})

describe('codes', () => {
  it.each([
    ['123 456', true, true],
    ['12345', false, false],
    ['1234567', false, false],
    ['abcd-efgh-2345-6789', false, true],
    ['ABCDEFGH23456789', false, true],
    ['abcd-efgh-2345', false, false],
  ])('%j: turns on %s, passes the code check %s', (code, six, check) => {
    expect(isSixDigits(code)).toBe(six)
    expect(isTotpCode(code)).toBe(check)
  })

  it('sends recovery codes upper-cased without spaces', () => {
    expect(normalizeTotpCode(' abcd-efgh-2345-6789 ')).toBe('ABCD-EFGH-2345-6789')
    expect(normalizeTotpCode('123 456')).toBe('123456')
  })

  it('writes the recovery-code file byte for byte', () => {
    const bytes = new TextEncoder().encode(recoveryFileText('a@quvo.test', ['AAAA1111BBBB2222', 'CCCC3333DDDD4444']))
    expect(new TextDecoder().decode(bytes)).toBe(
      'Quvo recovery codes\na@quvo.test\n\nAAAA1111BBBB2222\nCCCC3333DDDD4444\n',
    )
  })

})

describe('dates', () => {
  it.each([[null], [''], ['not a date'], [Number.NaN]])('shows nothing for %j', (value) => {
    expect(safeDate(value, 'en', { dateStyle: 'medium' })).toBe('')
  })

  it('formats a good date in the locale', () => {
    expect(safeDate('2026-03-04T10:00:00Z', 'en', { year: 'numeric', timeZone: 'UTC' })).toBe('2026')
  })
})
