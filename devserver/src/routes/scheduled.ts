import { randomUUID } from 'node:crypto'

import { deviceById } from '../accounts/devices.ts'
import type { Ctx } from '../context.ts'
import type { Db } from '../db/open.ts'
import { ApiError } from '../errors.ts'
import type { Caller, Router } from '../router.ts'
import { relaySend, SendRefused } from '../ws/relay.ts'
import { isObject, text, textArray, type Body } from '../validate.ts'

export const MAX_SCHEDULE_AHEAD_MS = 365 * 86_400_000
export const MAX_SCHEDULED_CIPHERTEXT = 1024 * 1024
const MAX_TARGETS = 2_000
const MAX_REASON = 64
/** How often due items are looked for, besides right after each clock advance. */
export const SCHEDULER_TICK_MS = 1_000

interface Row {
  id: string
  user_id: string
  device_id: string
  msg_id: string
  conv: string
  ciphertext: string
  to_devices: string
  send_at: number
  status: 'pending' | 'sent' | 'failed'
  reason: string | null
}

export function migrateScheduled(db: Db): void {
  db.exec(`
    CREATE TABLE IF NOT EXISTS scheduled (
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL,
      device_id TEXT NOT NULL,
      msg_id TEXT NOT NULL,
      conv TEXT NOT NULL,
      ciphertext TEXT NOT NULL,
      to_devices TEXT NOT NULL,
      send_at INTEGER NOT NULL,
      status TEXT NOT NULL,
      reason TEXT,
      UNIQUE (user_id, msg_id)
    );
    CREATE INDEX IF NOT EXISTS scheduled_due ON scheduled (status, send_at);
  `)
}

function sendAt(ctx: Ctx, body: Body): number {
  const v = body.send_at
  if (typeof v !== 'number' || !Number.isSafeInteger(v) || v < 0) throw new ApiError(400, 'bad_send_at', 'send_at must be a time in ms')
  if (v > ctx.clock.now() + MAX_SCHEDULE_AHEAD_MS) throw new ApiError(400, 'bad_send_at', 'send_at is more than 365 days ahead')
  return v
}

/** The conversation's current devices; a `SendRefused` when the user may not send there now. */
function currentDevices(ctx: Ctx, conv: string, sender: Caller): Set<string> {
  const users = ctx.hub.conversationUsers(conv, sender)
  if (!users) throw new SendRefused('forbidden', 'you cannot send to this conversation')
  const allowed = new Set(users)
  const out = new Set<string>()
  const rows = ctx.db
    .prepare(`SELECT id, user_id FROM devices WHERE revoked_at IS NULL AND user_id IN (${users.map(() => '?').join(',')})`)
    .all(...users) as { id: string; user_id: string }[]
  for (const r of rows) if (allowed.has(r.user_id) && r.id !== sender.deviceId) out.add(r.id)
  return out
}

function ownItem(ctx: Ctx, caller: Caller, id: string): Row {
  const row = ctx.db.prepare('SELECT * FROM scheduled WHERE id = ? AND user_id = ?').get(id, caller.userId) as Row | undefined
  if (!row || row.status === 'sent') throw new ApiError(404, 'not_found', 'no such scheduled message')
  return row
}

function fail(ctx: Ctx, row: Row, reason: string): void {
  ctx.db.prepare("UPDATE scheduled SET status = 'failed', reason = ? WHERE id = ?").run(reason, row.id)
  ctx.hub.eventToUser(row.user_id, { kind: 'scheduled_failed', id: row.id, reason })
}

/** Sends one due item to the devices it was made for that are still in the conversation. */
function runItem(ctx: Ctx, row: Row): void {
  const sender = { userId: row.user_id, deviceId: row.device_id }
  let current: Set<string>
  try {
    current = currentDevices(ctx, row.conv, sender)
  } catch (err) {
    if (err instanceof SendRefused) return fail(ctx, row, err.code)
    throw err
  }
  const to = (JSON.parse(row.to_devices) as string[]).filter((d) => current.has(d))
  if (!to.length) return fail(ctx, row, 'no_targets')
  relaySend(ctx, sender, {
    msg_id: row.msg_id,
    conv: row.conv,
    targets: to.map((device_id) => ({ device_id, ciphertext: row.ciphertext, alg: 'sched.v1' })),
    ephemeral: false,
  })
  const ts = ctx.clock.now()
  ctx.db.prepare("UPDATE scheduled SET status = 'sent', ciphertext = '' WHERE id = ?").run(row.id)
  ctx.hub.eventToUser(row.user_id, { kind: 'scheduled_sent', id: row.id, ts })
}

/** Runs every item whose time has come, oldest first. */
export function runDue(ctx: Ctx): void {
  const due = ctx.db
    .prepare("SELECT * FROM scheduled WHERE status = 'pending' AND send_at <= ? ORDER BY send_at, id")
    .all(ctx.clock.now()) as Row[]
  for (const row of due) {
    try {
      runItem(ctx, row)
    } catch (err) {
      console.error('devserver: a scheduled message could not be sent', err)
      fail(ctx, row, 'internal')
    }
  }
}

/** Runs due items on a tick and right after each advance of the test clock; answers the stop. */
export function startScheduler(ctx: Ctx): () => void {
  migrateScheduled(ctx.db)
  const timer = setInterval(() => runDue(ctx), SCHEDULER_TICK_MS)
  timer.unref()
  const off = ctx.clock.onAdvance(() => runDue(ctx))
  return () => {
    clearInterval(timer)
    off()
  }
}

export function scheduledRoutes(router: Router): void {
  router.post('/v1/scheduled', ({ ctx, caller, body }) => {
    const me = caller()
    const msgId = text(body, 'msg_id', 64)
    if (!msgId) throw new ApiError(400, 'bad_request', 'msg_id is empty')
    const conv = text(body, 'conv', 100)
    const ciphertext = text(body, 'ciphertext', MAX_SCHEDULED_CIPHERTEXT)
    if (!ciphertext) throw new ApiError(400, 'bad_request', 'ciphertext is empty')
    const to = [...new Set(textArray(body, 'to', MAX_TARGETS, 100))]
    if (!to.length) throw new ApiError(400, 'no_devices', 'nobody to send to')
    const at = sendAt(ctx, body)
    let current: Set<string>
    try {
      current = currentDevices(ctx, conv, me)
    } catch (err) {
      if (err instanceof SendRefused) throw new ApiError(403, err.code, err.message)
      throw err
    }
    for (const d of to) {
      if (!current.has(d) || !deviceById(ctx, d)) throw new ApiError(400, 'unknown_device', 'a target device is not in this conversation')
    }
    const id = randomUUID()
    try {
      ctx.db
        .prepare(
          "INSERT INTO scheduled (id, user_id, device_id, msg_id, conv, ciphertext, to_devices, send_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
        )
        .run(id, me.userId, me.deviceId, msgId, conv, ciphertext, JSON.stringify(to), at)
    } catch {
      throw new ApiError(409, 'duplicate', 'this message is already scheduled')
    }
    // a time already past sends at once, after the answer
    if (at <= ctx.clock.now()) setTimeout(() => runDue(ctx), 0)
    return { id }
  })

  router.get('/v1/scheduled', ({ ctx, caller }) => {
    const me = caller()
    const rows = ctx.db
      .prepare("SELECT * FROM scheduled WHERE user_id = ? AND status IN ('pending', 'failed') ORDER BY send_at, id")
      .all(me.userId) as Row[]
    return {
      scheduled: rows.map((r) => ({ id: r.id, msg_id: r.msg_id, conv: r.conv, send_at: r.send_at, status: r.status, reason: r.reason ?? '' })),
    }
  })

  router.patch('/v1/scheduled/:id', ({ ctx, caller, params, body }) => {
    const row = ownItem(ctx, caller(), params.id!)
    if (row.status !== 'pending') throw new ApiError(409, 'not_pending', 'the scheduled message has failed')
    const at = sendAt(ctx, body)
    ctx.db.prepare('UPDATE scheduled SET send_at = ? WHERE id = ?').run(at, row.id)
    if (at <= ctx.clock.now()) setTimeout(() => runDue(ctx), 0)
    return undefined
  })

  router.delete('/v1/scheduled/:id', ({ ctx, caller, params }) => {
    const row = ownItem(ctx, caller(), params.id!)
    ctx.db.prepare('DELETE FROM scheduled WHERE id = ?').run(row.id)
    return undefined
  })
}

/** Test mode: fails a pending item with the given reason. */
export function testScheduledRoutes(router: Router): void {
  router.post('/__test/scheduled/:id/fail', ({ ctx, params, body }) => {
    const row = ctx.db.prepare("SELECT * FROM scheduled WHERE id = ? AND status = 'pending'").get(params.id!) as Row | undefined
    if (!row) throw new ApiError(404, 'not_found', 'no such pending item')
    const reason = isObject(body) ? text(body, 'reason', MAX_REASON) : 'other'
    fail(ctx, row, reason || 'other')
    return { id: row.id, reason }
  })
}
