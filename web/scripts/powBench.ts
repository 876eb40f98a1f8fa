// Prints how fast the proof-of-work search hashes in Node: `npm run bench:pow -w web`.
import { performance } from 'node:perf_hooks'

import { searchPow } from '../src/net/powSearch.ts'

const TRIES = 2_000_000
const ROUNDS = 3

// 64 bits cannot be met in practice, so every round tries exactly TRIES counters.
try {
  searchPow('warm-up', 64, 100_000)
} catch {
  // warm-up only
}
for (let round = 1; round <= ROUNDS; round++) {
  const challenge = `bench-${round}-${Date.now()}`
  const started = performance.now()
  try {
    searchPow(challenge, 64, TRIES)
  } catch {
    // pow_unsolved is the expected end of a round
  }
  const seconds = (performance.now() - started) / 1_000
  console.log(`round ${round}: ${TRIES} hashes in ${seconds.toFixed(2)} s, ${Math.round(TRIES / seconds)} hashes/s`)
}
const typical = 2 ** 20
console.log(`a 20-bit challenge needs about ${typical} hashes on average`)
