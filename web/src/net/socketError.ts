/** A failed socket request: "offline", "timeout", "disconnected" or the code of the server's error frame. */
export class SocketError extends Error {
  override readonly name = 'SocketError'

  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message)
  }
}
