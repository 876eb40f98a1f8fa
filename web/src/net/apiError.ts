/** A failed REST call. `status` is 0 when no answer arrived. */
export class ApiError extends Error {
  override readonly name = 'ApiError'

  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly data: Record<string, unknown> = {},
  ) {
    super(message)
  }

  /** The server's sub-code (`data.reason`), or the empty text. */
  get reason(): string {
    return typeof this.data.reason === 'string' ? this.data.reason : ''
  }
}

export function isApiError(err: unknown): err is ApiError {
  return err instanceof ApiError
}
