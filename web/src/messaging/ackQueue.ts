export const ACK_BATCH = 200
export const ACK_FRAME_MAX = 1_000

/**
 * Batches acknowledgements: at 200 queued ids they go at once, else after `delayMs`. Ids that
 * cannot be written because the socket is closed are dropped; the server delivers those again.
 */
export class AckQueue {
  private ids: string[] = []
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(
    private readonly write: (ids: string[]) => void,
    private readonly delayMs: number,
  ) {}

  add(qid: string): void {
    this.ids.push(qid)
    if (this.ids.length >= ACK_BATCH) this.flush()
    else this.timer ??= setTimeout(() => this.flush(), this.delayMs)
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    const batch = this.ids.splice(0, ACK_FRAME_MAX)
    if (batch.length) this.write(batch)
    if (this.ids.length) this.timer = setTimeout(() => this.flush(), this.delayMs)
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    this.ids = []
  }
}
