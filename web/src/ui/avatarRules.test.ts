import { describe, expect, it } from 'vitest'

import { AVATAR_PALETTES, avatarColor, avatarColorIndex, avatarHash, initials, sniffImageType } from './avatar'

describe('initials', () => {
  it.each([
    ['Mia Park', 'MP'],
    ['mia park', 'MP'],
    ['mia', 'm'],
    ['Mia 9th', 'M9'],
    ['Mia (x)', 'M'],
    ['Élan Vert', 'É'],
    ['  Mia   Park  Lee ', 'MP'],
    ['', '?'],
    ['   ', '?'],
    ['𝒜lice Smith', '𝒜'],
    ['Mia 𝒜lice', 'M𝒜'],
    ['😀 party', '😀'],
    ['李 小龙', '李'],
    ['محمد علي', 'م'],
    ['a\tb', 'AB'],
  ])('%j → %j', (name, expected) => {
    expect(initials(name)).toBe(expected)
  })
})

describe('avatar colour', () => {
  // h = (h × 31 + unit) mod 2^32 over UTF-16 units, computed independently
  it.each([
    ['?', 63, 3],
    ['ab', 3105, 3],
    ['u_7f3a9c', 2129266929, 3],
    ['g_team-42', 3729638422, 4],
    ['用户_测试_😀'.repeat(8), 361258304, 2],
    ['مرحبا بالعالم', 473847412, 4],
  ])('%s hashes to %i, entry %i', (text, hash, index) => {
    expect(avatarHash(text)).toBe(hash)
    expect(avatarColorIndex(text)).toBe(index)
  })

  it('takes the id before the name, then "?", the same entry in both themes', () => {
    expect(avatarColorIndex('u_7f3a9c', 'Mia Park')).toBe(3)
    expect(avatarColorIndex('', 'Mia Park')).toBe(avatarHash('Mia Park') % 6)
    expect(avatarColorIndex('', '')).toBe(3)
    expect(avatarColor('g_team-42', '', AVATAR_PALETTES.dark)).toBe('#2a2a30')
    expect(avatarColor('g_team-42', '', AVATAR_PALETTES.light)).toBe('#e4e4e8')
    expect(avatarColorIndex('u_7f3a9c', '', ['a', 'b'])).toBe(2129266929 % 2)
  })
})

describe('sniffImageType', () => {
  const webp = [82, 73, 70, 70, 0, 0, 0, 0, 87, 69, 66, 80]
  it.each([
    ['png', [137, 80, 78, 71], 'image/png'],
    ['webp', webp, 'image/webp'],
    ['RIFF that is not webp', [82, 73, 70, 70, 0, 0, 0, 0, 65, 86, 73, 32], 'image/jpeg'],
    ['jpeg', [255, 216, 255], 'image/jpeg'],
    ['html posing as a picture', [...new TextEncoder().encode('<svg onload=x>')], 'image/jpeg'],
    ['one byte', [137], 'image/jpeg'],
  ])('%s', (_name, bytes, type) => {
    expect(sniffImageType(new Uint8Array(bytes))).toBe(type)
  })
})
