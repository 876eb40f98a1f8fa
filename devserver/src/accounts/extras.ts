import { randomBytes } from 'node:crypto'

import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import { checkDisplayName, checkUsername, mustUser, summary, type UserRow } from './users.ts'

/** A user name can change once in this many seconds. */
export const USERNAME_COOLDOWN_S = 30 * 86_400
export const ACCOUNT_TTL_DAYS = [30, 90, 180, 365]

interface ExtrasRow {
  username_changed_at: number | null
  account_ttl_days: number
  contact_token: string | null
}

function extras(ctx: Ctx, userId: string): ExtrasRow {
  ctx.db.prepare('INSERT OR IGNORE INTO account_extras (user_id) VALUES (?)').run(userId)
  return ctx.db
    .prepare('SELECT username_changed_at, account_ttl_days, contact_token FROM account_extras WHERE user_id = ?')
    .get(userId) as ExtrasRow
}

/** Seconds since the epoch from which the user name may change again; 0 = now. */
function nextChangeAt(ctx: Ctx, row: ExtrasRow): number {
  if (row.username_changed_at === null) return 0
  const at = Math.floor(row.username_changed_at / 1000) + USERNAME_COOLDOWN_S
  return at > Math.floor(ctx.clock.now() / 1000) ? at : 0
}

/** The `/v1/me` answer. */
export function meInfo(ctx: Ctx, user: UserRow): Record<string, unknown> {
  const next = nextChangeAt(ctx, extras(ctx, user.id))
  return next ? { user: summary(user), username_next_change_at: next } : { user: summary(user) }
}

export function renameDisplay(ctx: Ctx, user: UserRow, value: string): void {
  ctx.db.prepare('UPDATE users SET display_name = ? WHERE id = ?').run(checkDisplayName(value), user.id)
}

export function renameUser(ctx: Ctx, user: UserRow, value: string): void {
  const name = checkUsername(value)
  if (name === user.username) return
  const row = extras(ctx, user.id)
  const next = nextChangeAt(ctx, row)
  if (next) {
    throw new ApiError(429, 'username_change_too_soon', 'the user name changed recently', { retry_after: next })
  }
  const taken = ctx.db.prepare('SELECT 1 FROM users WHERE username = ? AND id <> ?').get(name, user.id)
  if (taken) throw new ApiError(409, 'username_taken', 'user name is taken')
  ctx.db.transaction(() => {
    ctx.db.prepare('UPDATE users SET username = ? WHERE id = ?').run(name, user.id)
    ctx.db.prepare('UPDATE account_extras SET username_changed_at = ? WHERE user_id = ?').run(ctx.clock.now(), user.id)
  })()
}

function newToken(): string {
  return randomBytes(18).toString('base64url')
}

/** The user's contact link: the user-name form when there is a name, and always the token form. */
export function contactLink(ctx: Ctx, userId: string, reset = false): { url: string; token_url: string } {
  const user = mustUser(ctx, userId)
  let token = extras(ctx, userId).contact_token
  if (!token || reset) {
    token = newToken()
    ctx.db.prepare('UPDATE account_extras SET contact_token = ? WHERE user_id = ?').run(token, userId)
  }
  const base = ctx.config.webBase.replace(/\/+$/, '')
  const tokenUrl = `${base}/c/${token}`
  return { url: user.username ? `${base}/u/${user.username}` : tokenUrl, token_url: tokenUrl }
}

/** The user a contact token names, if any. */
export function userByContactToken(ctx: Ctx, token: string): UserRow | undefined {
  return ctx.db
    .prepare(
      'SELECT users.* FROM users JOIN account_extras ON account_extras.user_id = users.id WHERE contact_token = ?',
    )
    .get(token) as UserRow | undefined
}

export function accountTtl(ctx: Ctx, userId: string): number {
  return extras(ctx, userId).account_ttl_days
}

export function setAccountTtl(ctx: Ctx, userId: string, days: unknown): void {
  if (typeof days !== 'number' || !ACCOUNT_TTL_DAYS.includes(days)) {
    throw new ApiError(400, 'invalid_ttl', 'the lifetime must be 30, 90, 180 or 365 days')
  }
  extras(ctx, userId)
  ctx.db.prepare('UPDATE account_extras SET account_ttl_days = ? WHERE user_id = ?').run(days, userId)
}
