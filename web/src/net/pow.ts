import type { PowChallenge } from './apiTypes'
import { POW_TIMEOUT_MS, searchPowOnPage } from './powSearch'

/** What the solver needs of a worker; the platform's Worker has it. */
export interface PowWorker {
  postMessage(message: { challenge: string; bits: number }): void
  terminate(): void
  onmessage: ((event: MessageEvent) => void) | null
  onerror: ((event: ErrorEvent) => void) | null
}

/** A new proof-of-work worker, or null where the page cannot start workers. */
export function startPowWorker(): PowWorker | null {
  if (typeof Worker === 'undefined') return null
  try {
    return new Worker(new URL('./powWorker.ts', import.meta.url), { type: 'module', name: 'pow' })
  } catch {
    return null
  }
}

function inWorker(worker: PowWorker, challenge: PowChallenge): Promise<number> {
  return new Promise((resolve, reject) => {
    const end = (settle: () => void) => {
      clearTimeout(timer)
      worker.onmessage = null
      worker.onerror = null
      worker.terminate()
      settle()
    }
    const timer = setTimeout(() => end(() => reject(new Error('pow_timeout'))), POW_TIMEOUT_MS)
    worker.onmessage = (event) => {
      const answer: unknown = event.data
      const nonce = (answer as { nonce?: unknown } | null)?.nonce
      const error = (answer as { error?: unknown } | null)?.error
      if (typeof nonce === 'number') end(() => resolve(nonce))
      else end(() => reject(new Error(typeof error === 'string' && error ? error : 'pow_failed')))
    }
    worker.onerror = (event) => {
      event.preventDefault?.()
      end(() => reject(new Error(event.message || 'pow_failed')))
    }
    worker.postMessage({ challenge: challenge.challenge, bits: challenge.bits })
  })
}

/** The proof "challenge:counter" for a challenge: in a worker where one starts, else on the page. */
export async function solvePow(
  challenge: PowChallenge,
  startWorker: () => PowWorker | null = startPowWorker,
): Promise<string> {
  if (challenge.bits <= 0) return challenge.challenge + ':0'
  const worker = startWorker()
  const counter = worker
    ? await inWorker(worker, challenge)
    : await searchPowOnPage(challenge.challenge, challenge.bits)
  return challenge.challenge + ':' + counter
}
