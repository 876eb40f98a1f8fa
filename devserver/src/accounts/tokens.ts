import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Caller } from '../router.ts'
import { deviceById } from './devices.ts'
import { digest, randomToken } from './secrets.ts'
import { summary, userById } from './users.ts'

export interface TokenGrant {
  access_token: string
  refresh_token: string
  expires_in: number
  user: { id: string; username: string; display_name: string }
  device_id: string
}

export function issueGrant(ctx: Ctx, userId: string, deviceId: string): TokenGrant {
  const access = randomToken()
  const refresh = randomToken()
  const now = ctx.clock.now()
  const insert = ctx.db.prepare('INSERT INTO tokens (hash, kind, device_id, expires_at) VALUES (?, ?, ?, ?)')
  insert.run(digest(access), 'access', deviceId, now + ctx.config.accessTtlSeconds * 1_000)
  insert.run(digest(refresh), 'refresh', deviceId, now + ctx.config.refreshTtlSeconds * 1_000)
  return {
    access_token: access,
    refresh_token: refresh,
    expires_in: ctx.config.accessTtlSeconds,
    user: summary(userById(ctx, userId)!),
    device_id: deviceId,
  }
}

function unauthorized(): ApiError {
  return new ApiError(401, 'unauthorized', 'not signed in')
}

/** The live device a token of `kind` belongs to; 401 `unauthorized` or `device_revoked` otherwise. */
export function tokenOwner(ctx: Ctx, token: string, kind: 'access' | 'refresh'): Caller {
  const row = ctx.db
    .prepare('SELECT device_id, expires_at FROM tokens WHERE hash = ? AND kind = ?')
    .get(digest(token), kind) as { device_id: string; expires_at: number } | undefined
  if (!row) throw unauthorized()
  const device = deviceById(ctx, row.device_id)
  if (!device) throw unauthorized()
  if (device.revoked_at !== null) throw new ApiError(401, 'device_revoked', 'this device was signed out')
  if (row.expires_at <= ctx.clock.now()) throw unauthorized()
  return { userId: device.user_id, deviceId: device.id }
}

export function bearer(ctx: Ctx, header: string | undefined): Caller {
  const match = /^Bearer ([A-Za-z0-9_-]{1,200})$/.exec(header ?? '')
  if (!match) throw unauthorized()
  const caller = tokenOwner(ctx, match[1]!, 'access')
  ctx.db.prepare('UPDATE devices SET last_seen_at = ? WHERE id = ?').run(ctx.clock.now(), caller.deviceId)
  return caller
}

/** Rotates the tokens; the old refresh token keeps working for the grace period. */
export function renew(ctx: Ctx, refreshToken: string): TokenGrant {
  const caller = tokenOwner(ctx, refreshToken, 'refresh')
  const graceEnd = ctx.clock.now() + ctx.config.refreshGraceSeconds * 1_000
  ctx.db
    .prepare('UPDATE tokens SET expires_at = MIN(expires_at, ?) WHERE hash = ? AND kind = ?')
    .run(graceEnd, digest(refreshToken), 'refresh')
  return issueGrant(ctx, caller.userId, caller.deviceId)
}
