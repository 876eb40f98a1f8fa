import { computed, type ComputedRef, toRaw } from 'vue'

export const CHUNK = 256

/**
 * A scan of a long reactive list kept per chunk of places: a full chunk is read again only when
 * one of its places or a record in it changes, so a list that grows re-reads only its last part.
 * The result holds one value per chunk, in list order.
 */
export function chunkedScan<T, R>(
  list: () => readonly T[],
  scan: (items: readonly T[], from: number, to: number) => R,
  o: { size?: number; context?: () => string } = {},
): ComputedRef<R[]> {
  const size = o.size ?? CHUNK
  let owner: readonly T[] | null = null
  let ownerContext = ''
  let chunks: ComputedRef<R>[] = []
  return computed(() => {
    const items = list()
    // what the scan reads besides the list (who I am) renews every chunk when it changes
    const context = o.context?.() ?? ''
    if (toRaw(items) !== owner || context !== ownerContext) {
      owner = toRaw(items)
      ownerContext = context
      chunks = []
    }
    const n = items.length
    const full = Math.floor(n / size)
    if (chunks.length > full) chunks.length = full
    while (chunks.length < full) {
      const from = chunks.length * size
      chunks.push(computed(() => scan(items, from, from + size)))
    }
    const out = chunks.map((c) => c.value)
    if (full * size < n) out.push(scan(items, full * size, n))
    return out
  })
}
