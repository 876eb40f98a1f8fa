import { deviceById, liveDevices } from '../accounts/devices.ts'
import type { Ctx } from '../context.ts'
import type { Body } from '../validate.ts'
import { frankSig } from './franking.ts'
import { deliverOrHold } from './hold.ts'
import type { Conn, Peer } from './hub.ts'

/** A refusal of a `send`, answered as an `error` frame with the request id. */
export class SendRefused extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message)
  }
}

export interface Target {
  device_id: string
  ciphertext: string
  alg: string
}

export interface SendRequest {
  msg_id: string
  conv: string
  targets: Target[]
  ephemeral: boolean
  frank?: string
  /** Asks the server to wake the recipients' devices ("call"). */
  push?: string
}

/** How many recorded pushes test mode keeps. */
const MAX_RECORDED_PUSHES = 1_000

let ephemeralCounter = 0

/** Ephemeral deliveries are skipped while this much is still unsent on the socket. */
const EPHEMERAL_BACKLOG_BYTES = 1024 * 1024

/**
 * Relays one send: one `deliver` per target device, with the conversation as the recipient sees it.
 * Stored sends go into each device's queue first and stay there until acknowledged.
 */
export function relaySend(ctx: Ctx, sender: Peer, send: SendRequest): void {
  if (send.targets.length === 0) throw new SendRefused('no_devices', 'nobody to send to')
  const users = ctx.hub.conversationUsers(send.conv, sender)
  if (!users) throw new SendRefused('forbidden', 'you cannot send to this conversation')
  const allowed = new Set(users)
  const seen = new Set<string>()
  const targets: (Target & { userId: string })[] = []
  for (const target of send.targets) {
    if (seen.has(target.device_id)) continue
    seen.add(target.device_id)
    const device = deviceById(ctx, target.device_id)
    if (!device || device.revoked_at !== null || !allowed.has(device.user_id) || device.id === sender.deviceId) {
      throw new SendRefused('unknown_device', 'a target device is not in this conversation')
    }
    targets.push({ ...target, userId: device.user_id })
  }
  if (ctx.testMode) {
    ctx.pushes.push({ msg_id: send.msg_id, conv: send.conv, from_device: sender.deviceId, push: send.push ?? null })
    if (ctx.pushes.length > MAX_RECORDED_PUSHES) ctx.pushes.shift()
  }
  const ts = ctx.clock.now()
  const direct = send.conv.startsWith('u:')
  const frames = targets.map((target) => {
    const d: Body = {
      msg_id: send.msg_id,
      conv: direct && target.userId !== sender.userId ? 'u:' + sender.userId : send.conv,
      from_user: sender.userId,
      from_device: sender.deviceId,
      alg: target.alg,
      ciphertext: target.ciphertext,
      ts,
    }
    if (send.ephemeral) d.ephemeral = true
    if (send.frank !== undefined) {
      d.frank = send.frank
      const signed = { frank: send.frank, msg_id: send.msg_id, from_user: sender.userId, from_device: sender.deviceId, ts }
      d.frank_sig = frankSig(ctx, signed)
    }
    return { deviceId: target.device_id, d }
  })
  if (send.ephemeral) {
    for (const { deviceId, d } of frames) {
      // a typing notice is worth nothing once late: a socket that does not read gets none
      const conn = ctx.hub.connection(deviceId)
      if (conn && conn.ws.bufferedAmount > EPHEMERAL_BACKLOG_BYTES) continue
      ctx.hub.toDevice(deviceId, { t: 'deliver', d: { qid: 'e' + ++ephemeralCounter, ...d } })
    }
    return
  }
  const insert = ctx.db.prepare('INSERT INTO queue (device_id, msg_id, from_user, frame, size) VALUES (?, ?, ?, ?, ?)')
  const queued = ctx.db.transaction(() =>
    frames.map(({ deviceId, d }) => {
      const text = JSON.stringify(d)
      makeRoom(ctx, deviceId, text.length)
      const qid = Number(insert.run(deviceId, send.msg_id, sender.userId, text, text.length).lastInsertRowid)
      return { deviceId, qid, size: text.length, d }
    }),
  )()
  for (const { deviceId, qid, size, d } of queued) {
    const conn = ctx.hub.connection(deviceId)
    if (conn && conn.caughtUp && hasRoom(ctx, conn, size) && conn.ws.readyState === conn.ws.OPEN) {
      // the device has taken everything before this one: no need to read it back
      take(conn, qid, size)
      deliverOrHold(ctx, deviceId, { t: 'deliver', d: { qid: String(qid), ...d } })
    } else {
      if (conn) conn.caughtUp = false
      pump(ctx, deviceId)
    }
  }
}

function hasRoom(ctx: Ctx, conn: Conn, size: number): boolean {
  if (conn.ended || conn.window.size >= ctx.config.windowCount) return false
  return conn.window.size === 0 || conn.windowBytes + size <= ctx.config.windowBytes
}

function take(conn: Conn, qid: number, size: number): void {
  conn.cursor = qid
  conn.window.set(qid, size)
  conn.windowBytes += size
}

/** Drops the oldest deliveries of a device whose queue would pass its cap with `adding` more. */
function makeRoom(ctx: Ctx, deviceId: string, adding: number): void {
  const { queueMaxCount, queueMaxBytes } = ctx.config
  const size = ctx.db.prepare('SELECT count, bytes FROM queue_size WHERE device_id = ?').get(deviceId) as
    | { count: number; bytes: number }
    | undefined
  if (!size || (size.count < queueMaxCount && size.bytes + adding <= queueMaxBytes)) return
  const oldest = ctx.db.prepare(
    'SELECT qid, size AS len FROM queue WHERE device_id = ? AND qid > ? ORDER BY qid LIMIT 64',
  )
  const drop = ctx.db.prepare('DELETE FROM queue WHERE qid = ?')
  let { count, bytes } = size
  let dropped = 0
  let after = 0
  const full = () => count >= queueMaxCount || bytes + adding > queueMaxBytes
  while (full()) {
    const rows = oldest.all(deviceId, after) as { qid: number; len: number }[]
    if (rows.length === 0) break
    for (const row of rows) {
      if (!full()) break
      drop.run(row.qid)
      after = row.qid
      count--
      bytes -= row.len
      dropped++
    }
  }
  reportDropped(deviceId, dropped)
}

const REPORT_EVERY_MS = 60_000
const dropReports = new Map<string, { at: number; dropped: number }>()

/** Logs dropped deliveries at most once a minute per device, with the count since the last line. */
function reportDropped(deviceId: string, dropped: number): void {
  const now = Date.now()
  const last = dropReports.get(deviceId) ?? { at: 0, dropped: 0 }
  last.dropped += dropped
  if (now - last.at >= REPORT_EVERY_MS) {
    console.warn(`devserver: queue of device ${deviceId} is full; dropped its ${last.dropped} oldest deliveries`)
    last.at = now
    last.dropped = 0
  }
  dropReports.set(deviceId, last)
}

/**
 * Writes the device's waiting deliveries, oldest first, while its socket's window has room; each
 * acknowledgement makes room for more. Deliveries that never leave the queue are thus never more
 * than a window ahead of what the device has taken.
 */
export function pump(ctx: Ctx, deviceId: string): void {
  const conn = ctx.hub.connection(deviceId)
  if (!conn || conn.ended || conn.ws.readyState !== conn.ws.OPEN) return
  // sizes first, so that a full window reads no frame it cannot send
  const next = ctx.db.prepare('SELECT qid, size FROM queue WHERE device_id = ? AND qid > ? ORDER BY qid LIMIT 64')
  const frameOf = ctx.db.prepare('SELECT frame FROM queue WHERE qid = ?').pluck()
  conn.caughtUp = false
  for (;;) {
    const rows = next.all(deviceId, conn.cursor) as { qid: number; size: number }[]
    if (rows.length === 0) {
      conn.caughtUp = true
      return
    }
    for (const row of rows) {
      if (!hasRoom(ctx, conn, row.size)) return
      take(conn, row.qid, row.size)
      const d = JSON.parse(frameOf.get(row.qid) as string) as Body
      deliverOrHold(ctx, deviceId, { t: 'deliver', d: { qid: String(row.qid), ...d } })
    }
  }
}

/** A socket was bound to its device: its waiting notices and the first window of deliveries. */
export function resume(ctx: Ctx, deviceId: string): void {
  flushNotices(ctx, deviceId)
  pump(ctx, deviceId)
}

/** Writes the device's stored delivered notices; each is dropped once it left for the network. */
function flushNotices(ctx: Ctx, deviceId: string): void {
  const conn = ctx.hub.connection(deviceId)
  if (!conn || conn.ended) return
  const rows = ctx.db
    .prepare('SELECT id, frame FROM notices WHERE device_id = ? AND id > ? ORDER BY id')
    .all(deviceId, conn.noticeCursor) as { id: number; frame: string }[]
  const drop = ctx.db.prepare('DELETE FROM notices WHERE id = ?')
  for (const row of rows) {
    conn.noticeCursor = row.id
    ctx.hub.toDevice(deviceId, JSON.parse(row.frame), (ok) => {
      // the server may have closed its state meanwhile
      if (ok && ctx.db.open) drop.run(row.id)
    })
  }
}

/** Drops acknowledged deliveries and tells each sender once per recipient user. */
export function acknowledge(ctx: Ctx, conn: Conn, peer: Peer, ids: string[]): void {
  const find = ctx.db.prepare('SELECT msg_id, from_user FROM queue WHERE qid = ? AND device_id = ?')
  const drop = ctx.db.prepare('DELETE FROM queue WHERE qid = ?')
  const mark = ctx.db.prepare('INSERT OR IGNORE INTO delivered (msg_id, from_user, to_user) VALUES (?, ?, ?)')
  const devicesOf = new Map<string, string[]>()
  const notices: { deviceId: string; frame: string }[] = []
  ctx.db.transaction(() => {
    for (const id of ids) {
      if (!/^[0-9]{1,15}$/.test(id)) continue
      const qid = Number(id)
      const size = conn.window.get(qid)
      if (size !== undefined) {
        conn.window.delete(qid)
        conn.windowBytes -= size
      }
      const row = find.get(qid, peer.deviceId) as { msg_id: string; from_user: string } | undefined
      if (!row) continue
      drop.run(qid)
      if (row.from_user === peer.userId) continue
      if (mark.run(row.msg_id, row.from_user, peer.userId).changes === 0) continue
      let devices = devicesOf.get(row.from_user)
      if (!devices) devicesOf.set(row.from_user, (devices = liveDevices(ctx, row.from_user).map((d) => d.id)))
      const frame = JSON.stringify({ t: 'delivered', d: { msg_id: row.msg_id, user_id: peer.userId } })
      for (const deviceId of devices) notices.push({ deviceId, frame })
    }
  })()
  // every device of the sender hears it: now when it is connected, else when it next connects
  for (const { deviceId, frame } of notices) {
    const written = ctx.hub.toDevice(deviceId, JSON.parse(frame), (ok) => {
      if (!ok && ctx.db.open) keepNotice(ctx, deviceId, frame)
    })
    if (!written) keepNotice(ctx, deviceId, frame)
  }
  pump(ctx, peer.deviceId)
}

/** Stores a notice that could not be written, for the device's next connection. */
function keepNotice(ctx: Ctx, deviceId: string, frame: string): void {
  ctx.db.transaction(() => {
    ctx.db.prepare('INSERT INTO notices (device_id, frame) VALUES (?, ?)').run(deviceId, frame)
    ctx.db
      .prepare(
        `DELETE FROM notices WHERE device_id = ? AND id <= (
           SELECT id FROM notices WHERE device_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?)`,
      )
      .run(deviceId, deviceId, ctx.config.noticeMax)
  })()
  // the device may have connected again meanwhile
  const conn = ctx.hub.connection(deviceId)
  if (conn && conn.ws.readyState === conn.ws.OPEN) flushNotices(ctx, deviceId)
}
