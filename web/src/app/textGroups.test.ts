import { expect, it } from 'vitest'

import { groupBy4 } from './textGroups'

it.each([
  ['', ''],
  ['abc', 'abc'],
  ['abcd', 'abcd'],
  ['abcdefghi', 'abcd efgh i'],
])('groupBy4(%j) is %j', (text, want) => {
  expect(groupBy4(text)).toBe(want)
})

it('cuts a 43-character key into ten groups of four and one of three', () => {
  const groups = groupBy4('A'.repeat(43)).split(' ')
  expect(groups.map((g) => g.length)).toEqual([...Array(10).fill(4), 3])
})
