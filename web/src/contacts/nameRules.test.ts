import { describe, expect, it } from 'vitest'

import { checkDisplayName, checkUsername, normalizeUsername } from './nameRules'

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
  ])('%j → %j', (name, reason) => expect(checkUsername(name)).toBe(reason))

  it('normalises by trimming, dropping one "@" and lower-casing', () => {
    expect(normalizeUsername('  @@Ada ')).toBe('@ada')
  })
})
