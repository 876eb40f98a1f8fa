import { describe, expect, it } from 'vitest'

import { offsetsOf, windowOf } from './listWindow'

describe('windowOf', () => {
  // a head of 32 px, three rows of 56 px, a head, two rows: 32 88 144 200 | 232 288 344
  const offsets = offsetsOf([32, 56, 56, 56, 32, 56, 56])

  it.each([
    ['the top', 0, 100, 0, 3],
    ['a band that starts inside an item', 40, 150, 1, 4],
    ['a band that ends on an item edge', 88, 144, 2, 3],
    ['the end', 300, 1_000, 6, 7],
    ['beyond the end', 5_000, 6_000, 6, 7],
    ['above the top', -200, 10, 0, 1],
    ['an empty band', 100, 100, 2, 3],
  ])('%s', (_what, from, to, first, last) => {
    const w = windowOf(offsets, from, to)
    expect([w.first, w.last]).toEqual([first, last])
    // the spacers and the drawn items always add up to the whole list
    expect(w.before).toBe(offsets[first])
    expect(w.before + (offsets[last]! - offsets[first]!) + w.after).toBe(344)
  })

  it('draws nothing of an empty list', () => {
    expect(windowOf(offsetsOf([]), 0, 500)).toEqual({ first: 0, last: 0, before: 0, after: 0 })
  })
})
