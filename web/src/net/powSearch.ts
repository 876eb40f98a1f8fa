// The proof-of-work search, shared by the worker and the page-thread fallback.
import { sha256Words } from './sha256'

/** Counters tried before a search gives up. */
export const MAX_COUNTER = 2 ** 30
/** How long a search may run, in a worker or on the page. */
export const POW_TIMEOUT_MS = 120_000
// The page-thread search yields after this many counters so the page stays responsive.
const SLICE = 20_000

/** Leading zero bits of a digest given as big-endian 32-bit words. */
export function leadingZeroBits(words: Uint32Array): number {
  let n = 0
  for (const word of words) {
    if (word !== 0) return n + Math.clz32(word)
    n += 32
  }
  return n
}

/** A search over counters from `from` on; `next` answers the first that qualifies below `to`, else -1. */
function searcher(challenge: string, bits: number) {
  const prefix = new TextEncoder().encode(challenge + ':')
  // The prefix stays; only the counter's digits are rewritten per try (2^30 has 10 digits).
  const message = new Uint8Array(prefix.length + 16)
  message.set(prefix)
  const digest = new Uint32Array(8)
  return (from: number, to: number): number => {
    for (let counter = from; counter < to; counter++) {
      let length = prefix.length
      const digits = String(counter)
      for (let i = 0; i < digits.length; i++) message[length++] = digits.charCodeAt(i)
      sha256Words(message.subarray(0, length), digest)
      if (leadingZeroBits(digest) >= bits) return counter
    }
    return -1
  }
}

/** The first counter whose proof has at least `bits` leading zero bits; fails with "pow_unsolved". */
export function searchPow(challenge: string, bits: number, limit: number = MAX_COUNTER): number {
  if (bits <= 0) return 0
  const found = searcher(challenge, bits)(0, limit)
  if (found < 0) throw new Error('pow_unsolved')
  return found
}

/** The same search on the page, in slices, under the time limit. */
export async function searchPowOnPage(
  challenge: string,
  bits: number,
  now: () => number = Date.now,
  limit: number = MAX_COUNTER,
): Promise<number> {
  if (bits <= 0) return 0
  const next = searcher(challenge, bits)
  const deadline = now() + POW_TIMEOUT_MS
  for (let from = 0; from < limit; from += SLICE) {
    const found = next(from, Math.min(limit, from + SLICE))
    if (found >= 0) return found
    if (now() >= deadline) throw new Error('pow_timeout')
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
  throw new Error('pow_unsolved')
}
