import { normaliseRecoveryKey } from './codec'

/** Two different group numbers a < b of 1-6: the first drawn from six, the second from five. */
export function pickGroups(random: () => number = Math.random): [number, number] {
  const first = 1 + Math.floor(random() * 6)
  const rest = [1, 2, 3, 4, 5, 6].filter((g) => g !== first)
  const second = rest[Math.floor(random() * 5)]!
  return first < second ? [first, second] : [second, first]
}

/** Whether a typed group (1-6) matches that group of the recovery key, forgiving as the key is. */
export function groupMatches(answer: string, key: string, group: number): boolean {
  const typed = normaliseRecoveryKey(answer.trim().padEnd(24, 'A'))
  const full = normaliseRecoveryKey(key)
  if (!typed || !full) return false
  return typed.slice(0, 4) === full.slice((group - 1) * 4, group * 4)
}
