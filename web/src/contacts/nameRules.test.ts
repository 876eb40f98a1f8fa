import { describe, expect, it } from 'vitest'

import { checkDisplayName, checkGroupName, checkUsername, normalizeUsername } from './nameRules'

describe('display names', () => {
  it.each([
    ['  Ada   Lovelace ', 'Ada Lovelace', ''],
    ['', '', 'length'],
    ['   ', '', 'length'],
    ['x'.repeat(33), 'x'.repeat(33), 'length'],
    ['a\u200bb', '', 'invisible'],
    ['\u0301\u0301', '', 'invisible'],
    ['\u2764\ufe0f', '\u2764\ufe0f', ''],
    ['\ufe0f', '', 'invisible'],
    ['\u{1F468}\u200d\u{1F469}', '\u{1F468}\u200d\u{1F469}', ''],
    ['a\u200db', '', 'invisible'],
    ['\u3164', '', 'invisible'],
    ['\u2764\ufe0f\ufe0f', '', 'invisible'],
    ['\u{1F600}\u200d', '', 'invisible'],
    ['\u2764\ufe0f\u200d\u{1F525}', '\u2764\ufe0f\u200d\u{1F525}', ''],
    ['\u0645\u200c\u06cc', '\u0645\u200c\u06cc', ''],
    ['a\u0301\u200cb', 'a\u0301\u200cb', ''],
    ['a\u200c1', '', 'invisible'],
    ['a \u200cb', '', 'invisible'],
    ['x\u{1FFFE}', '', 'invisible'],
    ['x\ud800y', '', 'invisible'],
    ['a\u00adb', '', 'invisible'],
    ['x'.repeat(31) + '\u{1F600}', 'x'.repeat(31) + '\u{1F600}', ''],
    ['x'.repeat(32) + '\u{1F600}', 'x'.repeat(32) + '\u{1F600}', 'length'],
    ['e\u0301', 'e\u0301', ''],
    ['Ada\t\u3000Byron', 'Ada Byron', ''],
  ])('%j → %j (%s)', (text, name, reason) => {
    expect(checkDisplayName(text)).toEqual({ name, reason })
  })
})

describe('user names', () => {
  it.each([
    ['ada_99', ''],
    ['ada', 'length'],
    ['a'.repeat(33), 'length'],
    ['ada-99', 'chars'],
    ['9lives', 'start'],
    ['ada__b', 'underscore'],
    ['adab_', 'underscore'],
    ['Ada_9', 'chars'],
    ['9A__', 'length'],
    ['9A_b_', 'chars'],
    ['9a__b', 'start'],
    ['a'.repeat(32), ''],
  ])('%j → %j', (name, reason) => expect(checkUsername(name)).toBe(reason))

  it('normalises by trimming, dropping one "@" and lower-casing', () => {
    expect(normalizeUsername('  @@Ada ')).toBe('@ada')
  })
})

describe('group names', () => {
  it('allow 64 code points, not 65', () => {
    expect(checkGroupName('g'.repeat(64)).reason).toBe('')
    expect(checkGroupName('g'.repeat(65)).reason).toBe('length')
  })
})
