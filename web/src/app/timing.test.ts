import { describe, expect, it } from 'vitest'

import { backoffDelay } from './timing'

describe('backoffDelay', () => {
  it.each([
    [0, 500, 1_000],
    [1, 1_000, 2_000],
    [4, 8_000, 16_000],
    [5, 15_000, 30_000],
    [40, 15_000, 30_000],
  ])('attempt %i lies between %i and %i ms', (attempt, low, high) => {
    expect(backoffDelay(attempt, undefined, undefined, () => 0)).toBe(low)
    expect(backoffDelay(attempt, undefined, undefined, () => 0.999999)).toBe(high)
  })

  it('honours a smaller cap and gives whole milliseconds', () => {
    expect(backoffDelay(6, 1_000, 10_000, () => 0)).toBe(5_000)
    expect(backoffDelay(0, 1_000, 10_000, () => 0.3333)).toBe(667)
  })
})
