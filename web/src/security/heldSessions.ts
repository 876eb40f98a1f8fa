import type { OlmSessionRecord } from './cryptoStore'

/** How long a direct session write waits for the held states before it to be written. */
export const HELD_WAIT_MS = 3_000

interface Version {
  seq: number
  record: OlmSessionRecord
}

/**
 * Olm session states taken in memory after a decryption and written later, together with the
 * records of the deliveries they decrypted. Every state gets the next number (`mark`); a write
 * `through` a mark takes, for each session, its latest state at or below that mark, so a state
 * reaches the disk only with the deliveries up to it.
 */
export class HeldSessions {
  private seq = 0
  private writtenThrough = 0
  /** By device id, then session id: the states not yet written, oldest first. */
  private readonly byDevice = new Map<string, Map<string, Version[]>>()
  private waiters: { seq: number; done: () => void }[] = []

  /** The number of the latest state taken. */
  get mark(): number {
    return this.seq
  }

  get size(): number {
    let n = 0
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

  /** The latest held state of each of a device's sessions. */
  latest(deviceId: string): OlmSessionRecord[] {
    const sessions = this.byDevice.get(deviceId)
    return sessions ? [...sessions.values()].map((v) => v[v.length - 1]!.record) : []
  }

  /** For each session, its latest state at or below `through`. */
  take(through: number): OlmSessionRecord[] {
    const out: OlmSessionRecord[] = []
    if (through <= this.writtenThrough) return out
    for (const sessions of this.byDevice.values()) {
      for (const versions of sessions.values()) {
        let pick: Version | undefined
        for (const v of versions) if (v.seq <= through) pick = v
        if (pick && pick.seq > this.writtenThrough) out.push(pick.record)
      }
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
    const ready = this.waiters.filter((w) => w.seq <= through)
    this.waiters = this.waiters.filter((w) => w.seq > through)
    for (const w of ready) w.done()
  }

  /**
   * Settles once the held states of this session are written, or after `limitMs`; a write of the
   * session made after that replaces them, so they are dropped then.
   */
  async drain(deviceId: string, sessionId: string, limitMs = HELD_WAIT_MS): Promise<void> {
    const versions = this.byDevice.get(deviceId)?.get(sessionId)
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
    const sessions = this.byDevice.get(deviceId)
    sessions?.delete(sessionId)
    if (sessions && !sessions.size) this.byDevice.delete(deviceId)
  }
}
