import { describe, expect, it } from 'vitest'

import { ID_ALPHABET, newId } from './ids'

const SHAPE = new RegExp(`^[${ID_ALPHABET}]{26}$`)

describe('newId', () => {
  // Reference encoding through the platform's base-32 digits mapped onto the id alphabet.
  const timeDigits = (t: number) =>
    [...t.toString(32).padStart(10, '0')].map((c) => ID_ALPHABET.charAt(parseInt(c, 32))).join('')

  it.each([
    ['time 0', 0, '0000000000'],
    ['one digit', 31, '000000000Z'],
    ['a carry', 32, '0000000010'],
    ['the largest time', 2 ** 50 - 1, 'ZZZZZZZZZZ'],
    ['a real date', Date.UTC(2026, 11, 18), timeDigits(Date.UTC(2026, 11, 18))],
  ])('encodes %s in the first ten characters', (_name, time, want) => {
    const id = newId(time)
    expect(id).toMatch(SHAPE)
    expect(id.slice(0, 10)).toBe(want)
    expect(id.slice(0, 10)).toBe(timeDigits(time))
  })

  it('keeps the time prefix and varies the random part within one millisecond', () => {
    const ids = Array.from({ length: 50 }, () => newId(1_700_000_000_000))
    expect(new Set(ids.map((id) => id.slice(0, 10))).size).toBe(1)
    expect(new Set(ids.map((id) => id.slice(10))).size).toBe(50)
  })

  it('sorts ids of different milliseconds by time as plain texts', () => {
    const times = [5, 31, 32, 1_000, 1_699_999_999_999, 1_700_000_000_000, 2 ** 49]
    const ids = times.map((t) => newId(t))
    expect([...ids].reverse().sort()).toEqual(ids)
  })

  it.each([-1, 1.5, 2 ** 50, Number.NaN])('refuses time %s', (time) => {
    expect(() => newId(time)).toThrow(RangeError)
  })
})
