import { randomUUID } from 'node:crypto'

import type { Ctx } from '../context.ts'
import type { DeviceDescriptor } from '../validate.ts'

export interface DeviceRow {
  id: string
  user_id: string
  name: string
  platform: string
  created_at: number
  last_seen_at: number
  revoked_at: number | null
  identity_curve25519: string | null
  identity_ed25519: string | null
  signature: string | null
  fallback_key: string | null
}

export interface DeviceInfo {
  id: string
  name: string
  platform: string
  created_at: string
  last_seen_at: string
}

export function deviceInfo(row: DeviceRow): DeviceInfo {
  return {
    id: row.id,
    name: row.name,
    platform: row.platform,
    created_at: new Date(row.created_at).toISOString(),
    last_seen_at: new Date(row.last_seen_at).toISOString(),
  }
}

export function liveDevices(ctx: Ctx, userId: string): DeviceRow[] {
  return ctx.db
    .prepare('SELECT * FROM devices WHERE user_id = ? AND revoked_at IS NULL ORDER BY created_at, id')
    .all(userId) as DeviceRow[]
}

export function deviceById(ctx: Ctx, id: string): DeviceRow | undefined {
  return ctx.db.prepare('SELECT * FROM devices WHERE id = ?').get(id) as DeviceRow | undefined
}

export function createDevice(ctx: Ctx, userId: string, descriptor: DeviceDescriptor): DeviceRow {
  const id = randomUUID()
  const now = ctx.clock.now()
  ctx.db
    .prepare('INSERT INTO devices (id, user_id, name, platform, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)')
    .run(id, userId, descriptor.name, descriptor.platform, now, now)
  return deviceById(ctx, id)!
}

/**
 * Signs a device out: its tokens stop working (they answer `device_revoked`), its keys and queue are
 * dropped, and its socket hears `device_revoked` before it is closed. Runs inside the caller's
 * transaction; the socket side runs after it.
 */
export function revokeDevice(ctx: Ctx, device: DeviceRow): () => void {
  ctx.db.prepare('UPDATE devices SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL').run(ctx.clock.now(), device.id)
  ctx.db.prepare('DELETE FROM one_time_keys WHERE device_id = ?').run(device.id)
  ctx.db.prepare('DELETE FROM queue WHERE device_id = ?').run(device.id)
  return () => ctx.hub.deviceRevoked(device.user_id, device.id)
}

/** Tells the account and its contacts that the account's devices changed. */
export function announceDevicesChanged(ctx: Ctx, userId: string): void {
  const event = { kind: 'devices_changed', user_id: userId }
  ctx.hub.eventToUser(userId, event)
  for (const peer of ctx.relations.contactsOf(userId)) ctx.hub.eventToUser(peer, event)
}
