import type { InboundGroupSessionRecord, OlmSessionRecord } from './cryptoStore'

/** How long a direct session write waits for the held states before it to be written. */
export const HELD_WAIT_MS = 3_000

interface Version<R = OlmSessionRecord> {
  seq: number
  record: R
}

/** The latest states at or below a mark, to be written together. */
export interface HeldStates {
  olm: OlmSessionRecord[]
  groups: InboundGroupSessionRecord[]
}

/**
 * Olm session states taken in memory after a decryption, and room keys as they arrive, written
 * later together with the records of the deliveries they came with. Every state gets the next number (`mark`); a write
 * `through` a mark takes, for each session, its latest state at or below that mark, so a state
 * reaches the disk only with the deliveries up to it.
 */
export class HeldSessions {
  private seq = 0
  private writtenThrough = 0
  /** By device id, then session id: the states not yet written, oldest first. */
  private readonly byDevice = new Map<string, Map<string, Version[]>>()
  /** Inbound group sessions by session id, the same way. */
  private readonly groups = new Map<string, Version<InboundGroupSessionRecord>[]>()
  private waiters: { seq: number; done: () => void }[] = []

  /** The number of the latest state taken. */
  get mark(): number {
    return this.seq
  }

  get size(): number {
    let n = this.groups.size
    for (const sessions of this.byDevice.values()) n += sessions.size
    return n
  }

  hold(record: OlmSessionRecord): void {
    const seq = ++this.seq
    let sessions = this.byDevice.get(record.device_id)
    if (!sessions) this.byDevice.set(record.device_id, (sessions = new Map()))
    const versions = sessions.get(record.session_id)
    if (versions) versions.push({ seq, record })
    else sessions.set(record.session_id, [{ seq, record }])
  }

  holdGroup(record: InboundGroupSessionRecord): void {
    const seq = ++this.seq
    const versions = this.groups.get(record.session_id)
    if (versions) versions.push({ seq, record })
    else this.groups.set(record.session_id, [{ seq, record }])
  }

  /** The latest held record of an inbound group session. */
  latestGroup(sessionId: string): InboundGroupSessionRecord | undefined {
    return this.groups.get(sessionId)?.at(-1)?.record
  }

  /** The latest held state of each of a device's sessions. */
  latest(deviceId: string): OlmSessionRecord[] {
    const sessions = this.byDevice.get(deviceId)
    return sessions ? [...sessions.values()].map((v) => v[v.length - 1]!.record) : []
  }

  /** For each session, its latest state at or below `through`. */
  take(through: number): HeldStates {
    const out: HeldStates = { olm: [], groups: [] }
    if (through <= this.writtenThrough) return out
    for (const sessions of this.byDevice.values()) {
      for (const versions of sessions.values()) {
        const pick = atOrBelow(versions, through)
        if (pick) out.olm.push(pick)
      }
    }
    for (const versions of this.groups.values()) {
      const pick = atOrBelow(versions, through)
      if (pick) out.groups.push(pick)
    }
    return out
  }

  /** The states at or below `through` are stored: they are let go. */
  written(through: number): void {
    if (through <= this.writtenThrough) return
    this.writtenThrough = through
    for (const [device, sessions] of this.byDevice) {
      for (const [id, versions] of sessions) {
        const left = versions.filter((v) => v.seq > through)
        if (left.length) sessions.set(id, left)
        else sessions.delete(id)
      }
      if (!sessions.size) this.byDevice.delete(device)
    }
    for (const [id, versions] of this.groups) {
      const left = versions.filter((v) => v.seq > through)
      if (left.length) this.groups.set(id, left)
      else this.groups.delete(id)
    }
    const ready = this.waiters.filter((w) => w.seq <= through)
    this.waiters = this.waiters.filter((w) => w.seq > through)
    for (const w of ready) w.done()
  }

  /**
   * Settles once the held states of this session are written, or after `limitMs`; a write of the
   * session made after that replaces them, so they are dropped then.
   */
  async drain(deviceId: string, sessionId: string, limitMs = HELD_WAIT_MS): Promise<void> {
    await this.until(this.byDevice.get(deviceId)?.get(sessionId), limitMs)
    const sessions = this.byDevice.get(deviceId)
    sessions?.delete(sessionId)
    if (sessions && !sessions.size) this.byDevice.delete(deviceId)
  }

  /** As `drain`, for an inbound group session. */
  async drainGroup(sessionId: string, limitMs = HELD_WAIT_MS): Promise<void> {
    await this.until(this.groups.get(sessionId), limitMs)
    this.groups.delete(sessionId)
  }

  private async until(versions: Version<unknown>[] | undefined, limitMs: number): Promise<void> {
    if (versions?.length) {
      const seq = versions[versions.length - 1]!.seq
      let timer: ReturnType<typeof setTimeout> | undefined
      let waiter: { seq: number; done: () => void } | undefined
      await new Promise<void>((done) => {
        waiter = { seq, done }
        this.waiters.push(waiter)
        timer = setTimeout(done, limitMs)
      })
      clearTimeout(timer)
      this.waiters = this.waiters.filter((w) => w !== waiter)
    }
  }
}

function atOrBelow<R>(versions: Version<R>[], through: number): R | undefined {
  let pick: Version<R> | undefined
  for (const v of versions) if (v.seq <= through) pick = v
  return pick?.record
}
