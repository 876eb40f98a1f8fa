export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** Equal-jitter exponential backoff: a whole number of ms between half of the step and the step. */
export function backoffDelay(
  attempt: number,
  base = 1_000,
  cap = 30_000,
  random: () => number = Math.random,
): number {
  const step = Math.min(cap, base * 2 ** attempt)
  return Math.round(step / 2 + (random() * step) / 2)
}
