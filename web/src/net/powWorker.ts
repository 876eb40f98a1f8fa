// Proof-of-work worker: one search per worker; {challenge, bits} in, {nonce} or {error} out.
import { searchPow } from './powSearch'

interface WorkerScope {
  onmessage: ((event: MessageEvent) => void) | null
  postMessage(message: unknown): void
}

const scope = self as unknown as WorkerScope

scope.onmessage = (event) => {
  const { challenge, bits } = (event.data ?? {}) as { challenge?: unknown; bits?: unknown }
  if (typeof challenge !== 'string' || typeof bits !== 'number') {
    scope.postMessage({ error: 'pow_failed' })
    return
  }
  try {
    scope.postMessage({ nonce: searchPow(challenge, bits) })
  } catch (e) {
    scope.postMessage({ error: e instanceof Error ? e.message : 'pow_failed' })
  }
}
