import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { RealtimeSocket, type RealtimeSocketOptions, type SocketFrame, type SocketState } from './realtimeSocket'
import { SocketError } from './socketError'

class FakeWebSocket {
  static all: FakeWebSocket[] = []
  readyState = 0
  sent: string[] = []
  closedWith: [number?, string?] | null = null
  onopen: ((event: unknown) => void) | null = null
  onmessage: ((event: { data: unknown }) => void) | null = null
  onclose: ((event: { code: number; reason: string }) => void) | null = null
  onerror: ((event: unknown) => void) | null = null

  constructor(readonly url: string) {
    FakeWebSocket.all.push(this)
  }

  send(data: string): void {
    this.sent.push(data)
  }

  close(code?: number, reason?: string): void {
    this.closedWith = [code, reason]
    this.readyState = 3
  }

  open(): void {
    this.readyState = 1
    this.onopen?.({})
  }

  receive(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) })
  }

  serverClose(reason = '', code = 1006): void {
    this.readyState = 3
    this.onclose?.({ code, reason })
  }

  frames(): SocketFrame[] {
    return this.sent.map((s) => JSON.parse(s) as SocketFrame)
  }
}

function last(): FakeWebSocket {
  const ws = FakeWebSocket.all.at(-1)
  if (!ws) throw new Error('no socket made')
  return ws
}

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0)
}

interface Harness {
  socket: RealtimeSocket
  states: SocketState[]
  frames: SocketFrame[]
  online: { value: boolean }
  onUnauthorized: ReturnType<typeof vi.fn>
  getToken: ReturnType<typeof vi.fn>
}

function make(overrides: Partial<RealtimeSocketOptions> = {}): Harness {
  const states: SocketState[] = []
  const frames: SocketFrame[] = []
  const online = { value: true }
  const onUnauthorized = vi.fn(async () => {})
  const getToken = vi.fn(async () => 'tok')
  const socket = new RealtimeSocket({
    url: 'ws://test/v1/ws',
    getToken,
    onUnauthorized,
    onFrame: (f) => frames.push(f),
    onState: (s) => states.push(s),
    WebSocket: FakeWebSocket,
    isOnline: () => online.value,
    random: () => 0,
    ...overrides,
  })
  return { socket, states, frames, online, onUnauthorized, getToken }
}

async function openSocket(h: Harness): Promise<FakeWebSocket> {
  h.socket.start()
  await settle()
  const ws = last()
  ws.open()
  return ws
}

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.all = []
})

afterEach(() => {
  vi.useRealTimers()
})

describe('RealtimeSocket connection', () => {
  it('writes auth first on every connection, then the probe', async () => {
    const h = make()
    const ws = await openSocket(h)
    expect(ws.frames()).toEqual([
      { t: 'auth', d: { token: 'tok' } },
      { t: 'ping', d: {} },
    ])
    expect(h.states).toEqual(['connecting', 'open'])
    ws.serverClose()
    await vi.advanceTimersByTimeAsync(1_000)
    last().open()
    expect(last().frames()[0]).toEqual({ t: 'auth', d: { token: 'tok' } })
  })

  it('fails a request made while connecting with "offline"', async () => {
    const h = make()
    h.socket.start()
    await settle()
    expect(h.socket.state).toBe('connecting')
    await expect(h.socket.request('send', {})).rejects.toMatchObject({ code: 'offline', message: 'not connected' })
  })

  it('without a token ends the attempt closed and retries by backoff, asking again', async () => {
    const h = make()
    h.getToken.mockResolvedValueOnce(null)
    h.socket.start()
    await settle()
    expect(h.socket.state).toBe('closed')
    expect(FakeWebSocket.all).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(500)
    expect(h.getToken).toHaveBeenCalledTimes(2)
    expect(FakeWebSocket.all).toHaveLength(1)
  })

  it('a close with the replaced reason stops for good until start', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.serverClose('replaced by a new connection', 4000)
    expect(h.socket.state).toBe('replaced')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(FakeWebSocket.all).toHaveLength(1)
    h.socket.start()
    await settle()
    expect(FakeWebSocket.all).toHaveLength(2)
  })

  it('tear-down rejects waiting requests and hides the old connection', async () => {
    const h = make()
    const ws = await openSocket(h)
    const a = h.socket.request('send', { n: 1 })
    const b = h.socket.request('send', { n: 2 })
    ws.serverClose()
    await expect(a).rejects.toMatchObject({ code: 'disconnected', message: 'connection lost' })
    await expect(b).rejects.toBeInstanceOf(SocketError)
    expect(ws.closedWith).toEqual([1000, 'bye'])
    const before = h.frames.length
    ws.receive({ t: 'deliver', d: {} })
    expect(h.frames).toHaveLength(before)
  })

  it('stop closes and never reconnects; the state callback fires only on change', async () => {
    const h = make()
    const ws = await openSocket(h)
    h.socket.stop()
    h.socket.stop()
    expect(ws.closedWith).toEqual([1000, 'bye'])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(FakeWebSocket.all).toHaveLength(1)
    expect(h.states).toEqual(['connecting', 'open', 'closed'])
  })

  it('a stop while the token is awaited opens nothing', async () => {
    let release: (t: string) => void = () => {}
    const h = make({ getToken: () => new Promise<string>((r) => (release = r)) })
    h.socket.start()
    await settle()
    h.socket.stop()
    release('tok')
    await settle()
    expect(FakeWebSocket.all).toHaveLength(0)
    expect(h.socket.state).toBe('closed')
  })
})

describe('RealtimeSocket frames', () => {
  it.each([
    ['top-level rid', (rid: string) => ({ t: 'sent', rid, d: { ok: 1 } }), { ok: 1 }],
    ['rid inside d', (rid: string) => ({ t: 'sent', d: { rid, ok: 2 } }), { rid: 'X', ok: 2 }],
    ['pong with rid', (rid: string) => ({ t: 'pong', rid, d: {} }), {}],
  ])('resolves a request by %s', async (_name, reply, want) => {
    const h = make()
    const ws = await openSocket(h)
    const p = h.socket.request('send', { msg_id: 'm' })
    const req = ws.frames().at(-1)!
    expect(req).toMatchObject({ t: 'send', d: { msg_id: 'm' } })
    expect(req.rid).toMatch(/^c-1-[0-9a-z]+$/)
    ws.receive(reply(req.rid!))
    const got = await p
    expect(got).toEqual(JSON.parse(JSON.stringify(want).replace('"X"', JSON.stringify(req.rid))))
  })

  it('numbers requests across reconnections', async () => {
    const h = make()
    const ws = await openSocket(h)
    void h.socket.request('send', {}).catch(() => {})
    ws.serverClose()
    await vi.advanceTimersByTimeAsync(1_000)
    last().open()
    void h.socket.request('send', {}).catch(() => {})
    expect(last().frames().at(-1)!.rid).toMatch(/^c-2-/)
  })

  it('an error frame with a rid rejects only that request and keeps the connection', async () => {
    const h = make()
    const ws = await openSocket(h)
    const a = h.socket.request('send', {})
    const b = h.socket.request('send', {})
    const ridA = ws.frames()[2]!.rid!
    ws.receive({ t: 'error', d: { code: 'unauthorized', message: 'no', rid: ridA } })
    await expect(a).rejects.toMatchObject({ code: 'unauthorized', message: 'no' })
    expect(h.socket.state).toBe('open')
    ws.receive({ t: 'error', rid: ws.frames()[3]!.rid, d: {} })
    await expect(b).rejects.toMatchObject({ code: 'error', message: 'error' })
  })

  it('an unauthorized frame without rid drops at once; the next attempt renews first', async () => {
    const order: string[] = []
    const h = make({
      onUnauthorized: async () => void order.push('renew'),
      getToken: async () => (order.push('token'), 'tok'),
    })
    const ws = await openSocket(h)
    const waiting = h.socket.request('send', {})
    ws.receive({ t: 'error', d: { code: 'unauthorized', message: 'bad token' } })
    expect(h.socket.state).toBe('closed')
    expect(h.socket.connected).toBe(false)
    await expect(waiting).rejects.toMatchObject({ code: 'disconnected' })
    expect(h.frames.at(-1)).toMatchObject({ t: 'error', d: { code: 'unauthorized' } })
    await vi.advanceTimersByTimeAsync(1_000)
    expect(order).toEqual(['token', 'renew', 'token'])
  })

  it('ignores non-JSON text after counting it as traffic', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.receive('not json')
    ws.receive({ d: {} })
    expect(h.frames).toEqual([])
    // the probe was answered by the text, so no drop 10 s later
    await vi.advanceTimersByTimeAsync(10_000)
    expect(h.socket.state).toBe('open')
  })

  it('hands every parsed frame, replies included, to the frame callback', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.receive({ t: 'deliver', d: { qid: '1' } })
    ws.receive({ t: 'event', d: { kind: 'contact_added' } })
    expect(h.frames.map((f) => f.t)).toEqual(['deliver', 'event'])
  })
})

describe('RealtimeSocket timers', () => {
  it('times a request out after 15 s', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.receive({ t: 'pong', d: {} })
    const p = h.socket.request('send', {})
    const check = expect(p).rejects.toMatchObject({ code: 'timeout', message: 'no reply from server' })
    await vi.advanceTimersByTimeAsync(14_999)
    ws.receive({ t: 'pong', d: {} })
    await vi.advanceTimersByTimeAsync(1)
    await check
  })

  it('drops when a probe gets no frame within 10 s', async () => {
    const h = make()
    await openSocket(h)
    await vi.advanceTimersByTimeAsync(9_999)
    expect(h.socket.state).toBe('open')
    await vi.advanceTimersByTimeAsync(1)
    expect(h.socket.state).toBe('closed')
  })

  it('after a sleep longer than 50 s the first tick probes instead of dropping', async () => {
    let skew = 0
    const h = make({ now: () => Date.now() + skew })
    const ws = await openSocket(h)
    ws.receive({ t: 'pong', d: {} })
    // the machine sleeps: the clock jumps 120 s while no timer runs
    skew = 120_000
    await vi.advanceTimersByTimeAsync(25_000)
    expect(h.socket.state).toBe('open')
    expect(ws.frames().filter((f) => f.t === 'ping')).toHaveLength(2)
  })

  it('drops at an on-time tick after 62.5 s without frames', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.receive({ t: 'pong', d: {} })
    // pings that cannot be written arm no probe timer, so only the silence check can drop
    ws.send = () => {
      throw new Error('buffer full')
    }
    await vi.advanceTimersByTimeAsync(50_000)
    expect(h.socket.state).toBe('open')
    await vi.advanceTimersByTimeAsync(25_000)
    expect(h.socket.state).toBe('closed')
  })
})

describe('RealtimeSocket reconnection', () => {
  async function delays(h: Harness, n: number): Promise<number[]> {
    const out: number[] = []
    for (let i = 0; i < n; i++) {
      const count = FakeWebSocket.all.length
      last().serverClose()
      const start = Date.now()
      while (FakeWebSocket.all.length === count) await vi.advanceTimersByTimeAsync(100)
      out.push(Date.now() - start)
      last().open()
      last().receive({ t: 'error', d: { code: 'nope' } })
    }
    return out
  }

  it.each([
    ['low end', 0, [500, 1_000, 2_000, 4_000, 5_000, 5_000]],
    ['high end', 0.9999, [1_000, 2_000, 4_000, 8_000, 10_000, 10_000]],
  ])('grows the delay while connections see only errors (%s)', async (_n, r, want) => {
    const h = make({ random: () => r })
    await openSocket(h)
    last().receive({ t: 'error', d: { code: 'nope' } })
    const got = await delays(h, 6)
    // timers are polled in 100 ms steps
    expect(got).toEqual(want.map((w) => Math.ceil(w / 100) * 100))
  })

  it('resets the counter on the first good frame of a connection', async () => {
    const h = make()
    await openSocket(h)
    await delays(h, 3)
    last().receive({ t: 'pong', d: {} })
    last().serverClose()
    await vi.advanceTimersByTimeAsync(499)
    const count = FakeWebSocket.all.length
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeWebSocket.all.length).toBe(count + 1)
  })

  it('judges health by the parsed kind, not by the text', async () => {
    const h = make()
    await openSocket(h)
    last().receive('{"d":{"code":"nope"},"t":"error"}')
    await delays(h, 2)
    last().receive('{ "t": "error", "d": {} }')
    const count = FakeWebSocket.all.length
    last().serverClose()
    // attempt 3 waits at least 2 s
    await vi.advanceTimersByTimeAsync(1_999)
    expect(FakeWebSocket.all.length).toBe(count)
  })

  it('waits 30 s while offline with the counter unchanged; kick connects at once', async () => {
    const h = make()
    const ws = await openSocket(h)
    h.online.value = false
    h.socket.offline()
    expect(ws.closedWith).toEqual([1000, 'bye'])
    await vi.advanceTimersByTimeAsync(29_999)
    expect(FakeWebSocket.all).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeWebSocket.all).toHaveLength(2)
    last().serverClose()
    h.online.value = true
    h.socket.kick()
    await settle()
    expect(FakeWebSocket.all).toHaveLength(3)
    // the counter was never raised: the next failure waits the first step
    last().serverClose()
    await vi.advanceTimersByTimeAsync(500)
    expect(FakeWebSocket.all).toHaveLength(4)
  })

  it('check probes an open socket and kicks a closed one', async () => {
    const h = make()
    const ws = await openSocket(h)
    ws.receive({ t: 'pong', d: {} })
    h.socket.check()
    expect(ws.frames().filter((f) => f.t === 'ping')).toHaveLength(2)
    ws.serverClose()
    h.socket.check()
    await settle()
    expect(FakeWebSocket.all).toHaveLength(2)
  })

  it('a WebSocket constructor that throws schedules a reconnection', async () => {
    let fail = true
    class Flaky extends FakeWebSocket {
      constructor(url: string) {
        if (fail) throw new Error('bad url')
        super(url)
      }
    }
    const h = make({ WebSocket: Flaky })
    h.socket.start()
    await settle()
    expect(h.socket.state).toBe('closed')
    fail = false
    await vi.advanceTimersByTimeAsync(500)
    expect(FakeWebSocket.all).toHaveLength(1)
  })
})
