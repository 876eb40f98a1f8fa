import { ApiError } from '../../../net/apiError'
import type { TransferRelay } from '../loops'

interface Session {
  state: 'waiting' | 'joined' | 'done' | 'cancelled'
  kind: string
  from: string
  chunks: Map<number, string>
  read: number
}

type Op = keyof TransferRelay

/** A relay in memory with the server's answers, and failures to inject per call. */
export class MemoryRelay implements TransferRelay {
  readonly sessions = new Map<string, Session>()
  readonly calls: { op: Op; sid: string; index?: number }[] = []
  private readonly faults = new Map<Op, unknown[]>()
  private n = 0

  constructor(
    public window = 4,
    public fromDevice = 'dev-old',
  ) {}

  create(kind = 'migrate', from = this.fromDevice): string {
    const sid = `sid${String(this.n++).padStart(19, '0')}`
    this.sessions.set(sid, { state: 'waiting', kind, from, chunks: new Map(), read: 0 })
    return sid
  }

  /** The next calls of `op` fail with these errors, in turn. */
  fail(op: Op, ...errors: unknown[]): void {
    this.faults.set(op, [...(this.faults.get(op) ?? []), ...errors])
  }

  count(op: Op): number {
    return this.calls.filter((c) => c.op === op).length
  }

  private enter(op: Op, sid: string, index?: number): Session {
    this.calls.push({ op, sid, index })
    const queued = this.faults.get(op)
    if (queued?.length) throw queued.shift()
    const s = this.sessions.get(sid)
    if (!s) throw new ApiError(404, 'not_found', 'no such transfer')
    if (s.state === 'cancelled' && op !== 'transferStatus') {
      throw new ApiError(410, 'transfer_cancelled', 'cancelled')
    }
    return s
  }

  async transferStatus(sid: string): Promise<unknown> {
    return { state: this.enter('transferStatus', sid).state }
  }

  async joinTransfer(sid: string): Promise<unknown> {
    const s = this.enter('joinTransfer', sid)
    if (s.state !== 'waiting') throw new ApiError(409, 'already_joined', 'joined')
    s.state = 'joined'
    return { kind: s.kind, from_device: s.from }
  }

  async putTransferChunk(sid: string, index: number, data: string): Promise<void> {
    const s = this.enter('putTransferChunk', sid, index)
    if (s.chunks.size - s.read >= this.window) throw new ApiError(429, 'window_full', 'full')
    s.chunks.set(index, data)
  }

  async getTransferChunk(sid: string, index: number): Promise<string | null> {
    const s = this.enter('getTransferChunk', sid, index)
    const data = s.chunks.get(index) ?? null
    if (data !== null) s.read = Math.max(s.read, index + 1)
    return data
  }

  async finishTransfer(sid: string): Promise<void> {
    this.enter('finishTransfer', sid).state = 'done'
  }

  async cancelTransfer(sid: string): Promise<void> {
    this.enter('cancelTransfer', sid).state = 'cancelled'
  }
}
