import { deviceById } from '../accounts/devices.ts'
import type { Ctx } from '../context.ts'
import type { Body } from '../validate.ts'
import { frankSig } from './franking.ts'
import { deliverOrHold } from './hold.ts'
import type { Peer } from './hub.ts'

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
}

let ephemeralCounter = 0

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
      ctx.hub.toDevice(deviceId, { t: 'deliver', d: { qid: 'e' + ++ephemeralCounter, ...d } })
    }
    return
  }
  const insert = ctx.db.prepare('INSERT INTO queue (device_id, msg_id, from_user, frame) VALUES (?, ?, ?, ?)')
  const queued = ctx.db.transaction(() =>
    frames.map(({ deviceId, d }) => ({
      deviceId,
      d: { qid: String(insert.run(deviceId, send.msg_id, sender.userId, JSON.stringify(d)).lastInsertRowid), ...d },
    })),
  )()
  for (const { deviceId, d } of queued) deliverOrHold(ctx, deviceId, { t: 'deliver', d })
}

/** Writes every unacknowledged delivery of the device, oldest first. */
export function redeliver(ctx: Ctx, deviceId: string): void {
  const rows = ctx.db.prepare('SELECT qid, frame FROM queue WHERE device_id = ? ORDER BY qid').all(deviceId) as {
    qid: number
    frame: string
  }[]
  for (const row of rows) {
    const d = JSON.parse(row.frame) as Body
    ctx.hub.toDevice(deviceId, { t: 'deliver', d: { qid: String(row.qid), ...d } })
  }
}

/** Drops acknowledged deliveries and tells each sender once per recipient user. */
export function acknowledge(ctx: Ctx, peer: Peer, ids: string[]): void {
  const find = ctx.db.prepare('SELECT msg_id, from_user FROM queue WHERE qid = ? AND device_id = ?')
  const drop = ctx.db.prepare('DELETE FROM queue WHERE qid = ?')
  const mark = ctx.db.prepare('INSERT OR IGNORE INTO delivered (msg_id, from_user, to_user) VALUES (?, ?, ?)')
  const notices = ctx.db.transaction(() => {
    const out: { msgId: string; sender: string }[] = []
    for (const id of ids) {
      if (!/^[0-9]{1,15}$/.test(id)) continue
      const row = find.get(Number(id), peer.deviceId) as { msg_id: string; from_user: string } | undefined
      if (!row) continue
      drop.run(Number(id))
      if (row.from_user === peer.userId) continue
      if (mark.run(row.msg_id, row.from_user, peer.userId).changes > 0) out.push({ msgId: row.msg_id, sender: row.from_user })
    }
    return out
  })()
  for (const n of notices) ctx.hub.toUser(n.sender, { t: 'delivered', d: { msg_id: n.msgId, user_id: peer.userId } })
}
