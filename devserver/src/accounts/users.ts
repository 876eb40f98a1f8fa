import { randomUUID } from 'node:crypto'

import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'

export interface UserRow {
  id: string
  email: string
  display_name: string
  username: string | null
  password_hash: string | null
  password_hint: string
  totp_secret: string | null
  totp_pending: string | null
  totp_last_step: number
  max_devices: number
  created_at: number
}

export interface UserSummary {
  id: string
  username: string
  display_name: string
}

export function summary(user: UserRow): UserSummary {
  return { id: user.id, username: user.username ?? '', display_name: user.display_name }
}

export function userById(ctx: Ctx, id: string): UserRow | undefined {
  return ctx.db.prepare('SELECT * FROM users WHERE id = ?').get(id) as UserRow | undefined
}

export function userByEmail(ctx: Ctx, email: string): UserRow | undefined {
  return ctx.db.prepare('SELECT * FROM users WHERE email = ?').get(email) as UserRow | undefined
}

export function mustUser(ctx: Ctx, id: string): UserRow {
  const user = userById(ctx, id)
  if (!user) throw new ApiError(404, 'not_found', 'no such user')
  return user
}

const EMAIL = /^[^\s@]{1,64}@[^\s@.]+(\.[^\s@.]+)+$/

/** The address as the client sends it: trimmed and lower case. */
export function normaliseEmail(value: string): string {
  const email = value.trim().toLowerCase()
  if (email.length > 254 || !EMAIL.test(email)) throw new ApiError(400, 'invalid_email', 'not an e-mail address')
  return email
}

const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u115F\u1160\u3164\uFFA0]/u

export function checkDisplayName(value: string): string {
  const name = value.trim()
  const length = [...name].length
  if (length < 1 || length > 32) throw new ApiError(400, 'invalid_display_name', 'bad display name', { reason: 'length' })
  if (INVISIBLE.test(name)) throw new ApiError(400, 'invalid_display_name', 'bad display name', { reason: 'invisible' })
  return name
}

export function checkUsername(value: string): string {
  const name = value.trim().toLowerCase()
  const fail = (reason: string) => new ApiError(400, 'invalid_username', 'bad user name', { reason })
  if (name.length < 5 || name.length > 32) throw fail('length')
  if (!/^[a-z0-9_]+$/.test(name)) throw fail('chars')
  if (!/^[a-z]/.test(name)) throw fail('start')
  if (name.includes('__') || name.endsWith('_')) throw fail('underscore')
  if (isReservedUsername(name)) throw new ApiError(409, 'username_reserved', 'user name is reserved')
  return name
}

const RESERVED = new Set(['admin', 'administrator', 'support', 'system', 'official', 'security', 'moderator', 'staff'])

/** Names that would pass for the service's own staff. */
export function isReservedUsername(name: string): boolean {
  return RESERVED.has(name) || name.startsWith('quvo')
}

export interface NewUser {
  email: string
  displayName: string
  username?: string
  passwordHash?: string
  hint?: string
  totpSecret?: string
  maxDevices?: number
}

export function createUser(ctx: Ctx, fields: NewUser): UserRow {
  if (fields.username !== undefined) {
    const taken = ctx.db.prepare('SELECT 1 FROM users WHERE username = ?').get(fields.username)
    if (taken) throw new ApiError(409, 'username_taken', 'user name is taken')
  }
  const id = randomUUID()
  ctx.db
    .prepare(
      `INSERT INTO users (id, email, display_name, username, password_hash, password_hint, totp_secret,
        max_devices, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    )
    .run(
      id,
      fields.email,
      fields.displayName,
      fields.username ?? null,
      fields.passwordHash ?? null,
      fields.hint ?? '',
      fields.totpSecret ?? null,
      fields.maxDevices ?? ctx.config.maxDevices,
      ctx.clock.now(),
    )
  return userById(ctx, id)!
}
