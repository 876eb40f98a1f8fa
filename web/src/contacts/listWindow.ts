// Drawing only the part of a long list that is in view: items stacked in order, each with its
// own height, and the band of pixels that shows.

/** Start of each item and, last, the total height. */
export function offsetsOf(heights: readonly number[]): number[] {
  const out = new Array<number>(heights.length + 1)
  out[0] = 0
  for (let i = 0; i < heights.length; i++) out[i + 1] = out[i]! + heights[i]!
  return out
}

/** The first item that ends after `y` (binary search over the offsets). */
function firstEndingAfter(offsets: readonly number[], y: number): number {
  let lo = 0
  let hi = offsets.length - 1
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (offsets[mid + 1]! > y) hi = mid
    else lo = mid + 1
  }
  return lo
}

/** The items [first, last) that meet the band [from, to), with the heights above and below them. */
export function windowOf(offsets: readonly number[], from: number, to: number): { first: number; last: number; before: number; after: number } {
  const n = offsets.length - 1
  const total = offsets[n]!
  if (n === 0) return { first: 0, last: 0, before: 0, after: 0 }
  const first = Math.min(firstEndingAfter(offsets, Math.max(0, from)), n - 1)
  let last = firstEndingAfter(offsets, Math.max(from, to) - 1) + 1
  last = Math.min(Math.max(last, first + 1), n)
  return { first, last, before: offsets[first]!, after: total - offsets[last]! }
}
