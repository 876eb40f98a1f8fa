import { describe, expect, it } from 'vitest'

import { missingKeys, safetyDigits, safetyNumber, safetyRows } from './safety'

const A = 'Kb0t2f8e+YpKQq1bC2ZtQk3yTq2YwS1n0w8sV3h5cW0'
const B = 'ZzQ1zX9yq0pLr4bM7tN2cD8vF6gH3jK5lP0oI9uY1eA'

describe('safety numbers', () => {
  it('match a fixed vector under a test label, whichever side computes them', () => {
    const want = '59656 51265 31043 49936 50751 37546 08199 61847 50731 12696 18624 04755'
    expect(safetyNumber(A, B, 'test.safety.v1:')).toBe(want)
    expect(safetyNumber(B, A, 'test.safety.v1:')).toBe(want)
  })

  it('differ between labels and between key pairs, and keep 12 groups of 5 digits', () => {
    const n = safetyNumber(A, B)
    expect(n).toMatch(/^\d{5}( \d{5}){11}$/)
    expect(n).toBe(safetyNumber(B, A))
    expect(n).not.toBe(safetyNumber(A, B, 'test.safety.v1:'))
    expect(n).not.toBe(safetyNumber(A, A + 'x'))
  })

  it.each([
    [0xff, '65535'],
    [0x00, '00000'],
  ])('a digest of bytes %d gives groups %s', (byte, group) => {
    expect(safetyDigits(new Uint8Array(32).fill(byte))).toBe(Array(12).fill(group).join(' '))
  })

  it('one row per listed peer device with a key record, never my own device', () => {
    const rec = (device_id: string, ed25519: string) => ({ user_id: 'bob', device_id, curve25519: 'c', ed25519 })
    const records = [rec('B1', A), rec('B2', B), rec('OLD', 'gone'), rec('ME', 'mine')]
    const rows = safetyRows(['B1', 'B2', 'B3', 'ME'], records, 'ME', 'mykey')
    expect(rows.map((r) => [r.device_id, r.number])).toEqual([
      ['B1', safetyNumber('mykey', A)],
      ['B2', safetyNumber('mykey', B)],
    ])
    expect(missingKeys(['B1', 'B2', 'B3', 'ME'], records, 'ME')).toBe(true)
    expect(missingKeys(['B1', 'ME'], records, 'ME')).toBe(false)
    // a device pinned from a first message has no Ed25519 key until it is claimed
    expect(missingKeys(['B1', 'B4'], [...records, rec('B4', '')], 'ME')).toBe(true)
  })
})
