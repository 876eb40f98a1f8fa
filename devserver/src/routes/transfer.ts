// The device-transfer relay and the account's history-primary device. The relay only ever holds
// sealed chunks: the creator writes them, the one device that joined reads them.
import { randomBytes } from 'node:crypto'

import { type DeviceRow, liveDevices } from '../accounts/devices.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Caller, Router } from '../router.ts'

export interface TransferLimits {
  /** Chunks written but not yet read beyond which a write answers `window_full`. */
  window: number
  /** Sealed bytes a session may carry in all. */
  maxBytes: number
  /** A session nobody touched for this long is gone. */
  idleMs: number
}

export const defaultTransferLimits: TransferLimits = {
  window: 8,
  maxBytes: 512 * 1024 * 1024,
  idleMs: 10 * 60_000,
}

/** A sealed chunk of 262,144 bytes with its iv and tag, in padded Base64, with some room. */
export const MAX_CHUNK_CHARS = 352_000
const MAX_INDEX = 1_000_000
const SID = /^[A-Za-z0-9_-]{22}$/
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/
const DAY_MS = 86_400_000

type State = 'waiting' | 'joined' | 'done' | 'cancelled'

interface Session {
  id: string
  kind: 'migrate' | 'history'
  user: string
  from: string
  to: string | null
  joiner: string | null
  state: State
  chunks: Map<number, string>
  /** The next index the creator may write. */
  next: number
  /** Chunks below this index have been read. */
  read: number
  bytes: number
  touched: number
}

interface RelayState {
  limits: TransferLimits
  sessions: Map<string, Session>
  /** user id → the device the user marked as history primary */
  primary: Map<string, string>
}

const states = new WeakMap<Ctx, RelayState>()

function stateOf(ctx: Ctx): RelayState {
  let s = states.get(ctx)
  if (!s) {
    s = { limits: { ...defaultTransferLimits }, sessions: new Map(), primary: new Map() }
    states.set(ctx, s)
  }
  return s
}

const notFound = () => new ApiError(404, 'not_found', 'no such transfer')
const forbidden = (why: string) => new ApiError(403, 'forbidden', why)

function sweep(ctx: Ctx, rs: RelayState): void {
  const now = ctx.clock.now()
  for (const [id, s] of rs.sessions) if (now - s.touched > rs.limits.idleMs) rs.sessions.delete(id)
}

/** The caller's session; a cancelled one answers `transfer_cancelled` unless `cancelledOk`. */
function session(ctx: Ctx, id: string, caller: Caller, cancelledOk = false): Session {
  if (!SID.test(id)) throw new ApiError(400, 'bad_request', 'bad transfer id')
  const rs = stateOf(ctx)
  sweep(ctx, rs)
  const s = rs.sessions.get(id)
  if (!s || s.user !== caller.userId) throw notFound()
  if (s.state === 'cancelled' && !cancelledOk) throw new ApiError(410, 'transfer_cancelled', 'the transfer was cancelled')
  s.touched = ctx.clock.now()
  return s
}

function chunkIndex(text: string | undefined): number {
  if (text === undefined || !/^(0|[1-9][0-9]{0,6})$/.test(text) || Number(text) > MAX_INDEX) {
    throw new ApiError(400, 'bad_request', 'bad chunk index')
  }
  return Number(text)
}

function newSid(): string {
  return randomBytes(16).toString('base64url')
}

/** The device that offers history: the marked one, else the most recently active one that is a day old. */
export function effectivePrimary(ctx: Ctx, userId: string): string | null {
  const devices = liveDevices(ctx, userId)
  const marked = stateOf(ctx).primary.get(userId)
  if (marked && devices.some((d) => d.id === marked)) return marked
  const now = ctx.clock.now()
  const old = devices.filter((d) => now - d.created_at >= DAY_MS)
  const pool = old.length ? old : devices
  const best = pool.reduce<DeviceRow | null>(
    (a, d) => (!a || d.last_seen_at > a.last_seen_at || (d.last_seen_at === a.last_seen_at && d.created_at < a.created_at) ? d : a),
    null,
  )
  return best?.id ?? null
}

function primaryRecord(ctx: Ctx, userId: string) {
  const marked = stateOf(ctx).primary.get(userId)
  const live = marked !== undefined && liveDevices(ctx, userId).some((d) => d.id === marked)
  return { marked: live ? marked : null, effective: effectivePrimary(ctx, userId) }
}

export function transferRoutes(router: Router): void {
  router.post('/v1/transfer', ({ ctx, body, caller }) => {
    const me = caller()
    const kind = body.kind
    if (kind !== 'migrate' && kind !== 'history') throw new ApiError(400, 'bad_request', 'kind must be migrate or history')
    let to: string | null = null
    if (kind === 'history') {
      if (typeof body.to_device !== 'string') throw new ApiError(400, 'bad_request', 'history needs to_device')
      to = body.to_device
      if (to === me.deviceId || !liveDevices(ctx, me.userId).some((d) => d.id === to)) {
        throw forbidden('to_device must be another device of this account')
      }
    } else if (body.to_device !== undefined) {
      throw new ApiError(400, 'bad_request', 'to_device is only for history')
    }
    const rs = stateOf(ctx)
    sweep(ctx, rs)
    const s: Session = {
      id: newSid(),
      kind,
      user: me.userId,
      from: me.deviceId,
      to,
      joiner: null,
      state: 'waiting',
      chunks: new Map(),
      next: 0,
      read: 0,
      bytes: 0,
      touched: ctx.clock.now(),
    }
    rs.sessions.set(s.id, s)
    return { id: s.id, kind, state: s.state }
  })

  router.get('/v1/transfer/:id', ({ ctx, params, caller }) => {
    const s = session(ctx, params.id!, caller(), true)
    return { id: s.id, kind: s.kind, state: s.state, from_device: s.from, to_device: s.to }
  })

  router.post('/v1/transfer/:id/join', ({ ctx, params, caller }) => {
    const me = caller()
    const s = session(ctx, params.id!, me)
    if (me.deviceId === s.from) throw forbidden('the sending device cannot join its own transfer')
    if (s.to !== null && me.deviceId !== s.to) throw forbidden('this transfer is for another device')
    if (s.state !== 'waiting') throw new ApiError(409, 'already_joined', 'another device already joined')
    s.state = 'joined'
    s.joiner = me.deviceId
    return { kind: s.kind, from_device: s.from }
  })

  router.put('/v1/transfer/:id/chunks/:index', ({ ctx, params, body, caller }) => {
    const me = caller()
    const index = chunkIndex(params.index)
    const data = body.data
    if (typeof data !== 'string' || data === '' || data.length > MAX_CHUNK_CHARS || !BASE64.test(data)) {
      throw new ApiError(400, 'bad_request', 'data must be Base64 of at most one chunk')
    }
    const s = session(ctx, params.id!, me)
    if (me.deviceId !== s.from) throw forbidden('only the sending device writes chunks')
    if (s.state === 'done') throw new ApiError(409, 'bad_state', 'the transfer is finished')
    // a write repeated after a lost answer is accepted once more
    if (index < s.next) {
      if (s.chunks.get(index) === data) return
      throw new ApiError(409, 'bad_index', 'chunk indexes are never reused')
    }
    if (index > s.next) throw new ApiError(409, 'bad_index', `the next chunk is ${s.next}`)
    const rs = stateOf(ctx)
    if (s.next - s.read >= rs.limits.window) throw new ApiError(429, 'window_full', 'the receiver has not caught up')
    if (s.bytes + data.length > rs.limits.maxBytes) throw new ApiError(413, 'transfer_too_large', 'the transfer is too large')
    s.chunks.set(index, data)
    s.bytes += data.length
    s.next++
  })

  router.get('/v1/transfer/:id/chunks/:index', ({ ctx, params, caller }) => {
    const me = caller()
    const index = chunkIndex(params.index)
    const s = session(ctx, params.id!, me)
    if (me.deviceId !== s.joiner) throw forbidden('only the joined device reads chunks')
    // asking for a chunk confirms the ones before it
    for (const i of s.chunks.keys()) if (i < index) s.chunks.delete(i)
    const data = s.chunks.get(index) ?? null
    if (data !== null) s.read = Math.max(s.read, index + 1)
    return { data }
  })

  router.post('/v1/transfer/:id/finish', ({ ctx, params, caller }) => {
    const me = caller()
    const s = session(ctx, params.id!, me)
    if (me.deviceId !== s.joiner) throw forbidden('only the joined device finishes')
    s.state = 'done'
    s.chunks.clear()
  })

  router.delete('/v1/transfer/:id', ({ ctx, params, caller }) => {
    const me = caller()
    const s = session(ctx, params.id!, me, true)
    if (me.deviceId !== s.from && me.deviceId !== s.joiner) throw forbidden('not a device of this transfer')
    s.state = 'cancelled'
    s.chunks.clear()
  })

  router.get('/v1/me/history-primary', ({ ctx, caller }) => primaryRecord(ctx, caller().userId))

  router.put('/v1/me/history-primary', ({ ctx, body, caller }) => {
    const me = caller()
    const id = body.device_id
    const rs = stateOf(ctx)
    if (id === null) rs.primary.delete(me.userId)
    else if (typeof id === 'string' && liveDevices(ctx, me.userId).some((d) => d.id === id)) rs.primary.set(me.userId, id)
    else throw new ApiError(404, 'not_found', 'no such device')
    return primaryRecord(ctx, me.userId)
  })
}

/** Test controls of the relay's limits; registered only in test mode. */
export function testTransferRoutes(router: Router): void {
  router.put('/__test/transfer-limits', ({ ctx, body }) => {
    const limits = stateOf(ctx).limits
    for (const key of ['window', 'maxBytes', 'idleMs'] as const) {
      const v = body[key]
      if (v === undefined) continue
      if (typeof v !== 'number' || !Number.isInteger(v) || v < 1) throw new ApiError(400, 'bad_request', `${key} must be a positive integer`)
      limits[key] = v
    }
    return limits
  })
}
