export type BootTimeoutCode = 'crypto_load_failed' | 'setup_timeout'

/** A session start that ran out of time, or whose crypto module failed to load (`cause`). */
export class BootTimeoutError extends Error {
  readonly code: BootTimeoutCode

  constructor(code: BootTimeoutCode, cause?: unknown) {
    super(code, cause === undefined ? undefined : { cause })
    this.code = code
  }
}

/**
 * Races `operation` against a timer of `ms` that rejects with `BootTimeoutError` (`code`). With
 * `wrap`, a failure of the operation itself becomes the same error with the failure as `cause`.
 */
export async function withTimeLimit<T>(
  operation: Promise<T>,
  ms: number,
  code: BootTimeoutCode,
  wrap: boolean,
): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new BootTimeoutError(code)), ms)
  })
  const guarded = wrap
    ? operation.catch((e: unknown) => {
        throw new BootTimeoutError(code, e)
      })
    : operation
  try {
    return await Promise.race([guarded, limit])
  } finally {
    clearTimeout(timer)
  }
}
