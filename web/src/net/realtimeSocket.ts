import { backoffDelay } from '../app/timing'
import { SocketError } from './socketError'

export type FrameData = Record<string, unknown>

/** One realtime frame: kind `t`, data `d`, and `rid` on requests and their replies. */
export interface SocketFrame {
  t: string
  d: FrameData
  rid?: string
}

export type SocketState = 'idle' | 'connecting' | 'open' | 'closed' | 'replaced'

/** The part of the WebSocket interface the socket uses; browsers and the `ws` package both fit. */
export interface WebSocketLike {
  readonly readyState: number
  send(data: string): void
  close(code?: number, reason?: string): void
  onopen: ((event: unknown) => void) | null
  onmessage: ((event: { data: unknown }) => void) | null
  onclose: ((event: { code: number; reason: string }) => void) | null
  onerror: ((event: unknown) => void) | null
}

export type WebSocketFactory = new (url: string) => WebSocketLike

export interface RealtimeSocketOptions {
  url: string
  getToken: () => Promise<string | null> | string | null
  onUnauthorized: () => Promise<unknown> | unknown
  onFrame?: (frame: SocketFrame) => void
  onState?: (state: SocketState) => void
  /** Defaults to the global WebSocket. */
  WebSocket?: WebSocketFactory
  /** Whether the platform reports a network; defaults to `navigator.onLine`. */
  isOnline?: () => boolean
  now?: () => number
  random?: () => number
}

export const PING_INTERVAL_MS = 25_000
export const PROBE_WAIT_MS = 10_000
export const SILENCE_LIMIT_MS = 2.5 * PING_INTERVAL_MS
export const LATE_TICK_MS = 2 * PING_INTERVAL_MS
export const REQUEST_TIMEOUT_MS = 15_000
export const RECONNECT_BASE_MS = 1_000
export const RECONNECT_CAP_MS = 10_000
export const OFFLINE_RETRY_MS = 30_000
export const REPLACED_REASON = 'replaced by a new connection'

const OPEN = 1

interface Pending {
  resolve: (data: FrameData) => void
  reject: (err: SocketError) => void
  timer: ReturnType<typeof setTimeout>
}

const noop = (): void => {}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function defaultOnline(): boolean {
  const nav = (globalThis as { navigator?: { onLine?: boolean } }).navigator
  return nav?.onLine !== false
}

/** One authenticated WebSocket to the API server, with probes, reconnection and request matching. */
export class RealtimeSocket {
  private readonly opts: RealtimeSocketOptions
  private readonly now: () => number
  private _state: SocketState = 'idle'
  private ws: WebSocketLike | null = null
  private attempt = 0
  private stopped = true
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null
  private pingTimer: ReturnType<typeof setInterval> | null = null
  private probeTimer: ReturnType<typeof setTimeout> | null = null
  private lastFrameAt = 0
  private lastTickAt = 0
  private healthy = false
  private counter = 0
  private readonly pending = new Map<string, Pending>()
  private unauthorized = false
  // Bumped by every connect and stop, so an attempt that waited on a token can tell it is stale.
  private generation = 0

  constructor(options: RealtimeSocketOptions) {
    this.opts = options
    this.now = options.now ?? Date.now
  }

  get state(): SocketState {
    return this._state
  }

  get connected(): boolean {
    return this._state === 'open'
  }

  start(): void {
    if (!this.stopped) return
    this.stopped = false
    this.attempt = 0
    void this.connect()
  }

  stop(): void {
    this.stopped = true
    this.generation++
    this.cancelReconnect()
    this.tearDown()
    this.setState('closed')
  }

  kick(): void {
    if (this.stopped || this._state === 'open' || this._state === 'connecting') return
    this.cancelReconnect()
    this.attempt = 0
    void this.connect()
  }

  check(): void {
    if (this.stopped) return
    if (this._state === 'open') this.probe()
    else this.kick()
  }

  offline(): void {
    if (!this.stopped && this.ws) this.drop()
  }

  send(kind: string, data: FrameData): boolean {
    return this.write({ t: kind, d: data })
  }

  request(kind: string, data: FrameData): Promise<FrameData> {
    const rid = `c-${++this.counter}-${this.now().toString(36)}`
    return new Promise<FrameData>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(rid)
        reject(new SocketError('timeout', 'no reply from server'))
      }, REQUEST_TIMEOUT_MS)
      this.pending.set(rid, { resolve, reject, timer })
      if (!this.write({ t: kind, rid, d: data })) {
        clearTimeout(timer)
        this.pending.delete(rid)
        reject(new SocketError('offline', 'not connected'))
      }
    })
  }

  private setState(state: SocketState): void {
    if (state === this._state) return
    this._state = state
    this.opts.onState?.(state)
  }

  private async connect(): Promise<void> {
    if (this.stopped) return
    const generation = ++this.generation
    this.setState('connecting')
    if (this.unauthorized) {
      this.unauthorized = false
      try {
        await this.opts.onUnauthorized()
      } catch {
        // the token request below decides
      }
    }
    let token: string | null = null
    try {
      token = await this.opts.getToken()
    } catch {
      token = null
    }
    if (this.stopped || generation !== this.generation) return
    if (!token) {
      this.setState('closed')
      this.scheduleReconnect()
      return
    }
    this.tearDown()
    let ws: WebSocketLike
    try {
      const Factory = this.opts.WebSocket ?? (globalThis as { WebSocket?: WebSocketFactory }).WebSocket
      if (!Factory) throw new Error('no WebSocket implementation')
      ws = new Factory(this.opts.url)
    } catch {
      this.setState('closed')
      this.scheduleReconnect()
      return
    }
    this.ws = ws
    const authToken = token
    ws.onopen = () => {
      try {
        ws.send(JSON.stringify({ t: 'auth', d: { token: authToken } }))
      } catch {
        this.drop()
        return
      }
      this.lastFrameAt = this.lastTickAt = this.now()
      this.setState('open')
      this.probe()
      this.pingTimer = setInterval(() => this.tick(), PING_INTERVAL_MS)
    }
    ws.onmessage = (event) => this.receive(event.data)
    ws.onclose = (event) => {
      if (event.reason === REPLACED_REASON) this.replaced()
      else this.drop()
    }
    // an error event is always followed by a close
    ws.onerror = noop
  }

  private receive(data: unknown): void {
    this.lastFrameAt = this.now()
    this.cancelProbe()
    let parsed: unknown
    try {
      parsed = typeof data === 'string' ? JSON.parse(data) : undefined
    } catch {
      parsed = undefined
    }
    const frame = isObject(parsed) && typeof parsed.t === 'string' ? parsed : null
    if (!this.healthy && frame?.t !== 'error') {
      this.healthy = true
      this.attempt = 0
    }
    if (!frame) return
    const d: FrameData = isObject(frame.d) ? frame.d : {}
    const topRid = typeof frame.rid === 'string' ? frame.rid : undefined
    const rid = topRid ?? (typeof d.rid === 'string' ? d.rid : undefined)
    const t = frame.t as string
    const refused = t === 'error' && d.code === 'unauthorized' && rid === undefined
    if (refused) this.unauthorized = true
    if (rid !== undefined && (t === 'sent' || t === 'error' || t === 'pong')) {
      const waiting = this.pending.get(rid)
      if (waiting) {
        this.pending.delete(rid)
        clearTimeout(waiting.timer)
        if (t === 'error') {
          const code = typeof d.code === 'string' && d.code ? d.code : 'error'
          const message = typeof d.message === 'string' && d.message ? d.message : 'error'
          waiting.reject(new SocketError(code, message))
        } else {
          waiting.resolve(d)
        }
      }
    }
    const out: SocketFrame = { t, d }
    if (rid !== undefined) out.rid = rid
    try {
      this.opts.onFrame?.(out)
    } catch (err) {
      console.error('socket: frame handler failed', err)
    }
    // The server refused the token: this connection can carry nothing more.
    if (refused) this.drop()
  }

  private tick(): void {
    const now = this.now()
    const late = now - this.lastTickAt > LATE_TICK_MS
    this.lastTickAt = now
    if (now - this.lastFrameAt > SILENCE_LIMIT_MS && !late) this.drop()
    else this.probe()
  }

  private probe(): void {
    if (this.probeTimer !== null) return
    if (this.write({ t: 'ping', d: {} })) {
      this.probeTimer = setTimeout(() => {
        this.probeTimer = null
        this.drop()
      }, PROBE_WAIT_MS)
    }
  }

  private cancelProbe(): void {
    if (this.probeTimer !== null) clearTimeout(this.probeTimer)
    this.probeTimer = null
  }

  private write(frame: { t: string; d: FrameData; rid?: string }): boolean {
    const ws = this.ws
    if (!ws || ws.readyState !== OPEN || this._state !== 'open') return false
    try {
      ws.send(JSON.stringify(frame))
      return true
    } catch {
      return false
    }
  }

  private drop(): void {
    if (!this.ws) return
    this.tearDown()
    this.setState('closed')
    this.scheduleReconnect()
  }

  private replaced(): void {
    if (!this.ws) return
    this.tearDown()
    this.stopped = true
    this.cancelReconnect()
    this.setState('replaced')
  }

  private tearDown(): void {
    if (this.pingTimer !== null) clearInterval(this.pingTimer)
    this.pingTimer = null
    this.cancelProbe()
    this.healthy = false
    const ws = this.ws
    this.ws = null
    if (ws) {
      ws.onopen = noop
      ws.onmessage = noop
      ws.onclose = noop
      ws.onerror = noop
      try {
        ws.close(1000, 'bye')
      } catch {
        // already closing
      }
    }
    const waiting = [...this.pending.values()]
    this.pending.clear()
    for (const p of waiting) {
      clearTimeout(p.timer)
      p.reject(new SocketError('disconnected', 'connection lost'))
    }
  }

  private scheduleReconnect(): void {
    if (this.stopped) return
    this.cancelReconnect()
    const isOnline = this.opts.isOnline ?? defaultOnline
    let delay: number
    if (!isOnline()) {
      delay = OFFLINE_RETRY_MS
    } else {
      delay = backoffDelay(this.attempt, RECONNECT_BASE_MS, RECONNECT_CAP_MS, this.opts.random)
      this.attempt++
    }
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null
      void this.connect()
    }, delay)
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer)
    this.reconnectTimer = null
  }
}
