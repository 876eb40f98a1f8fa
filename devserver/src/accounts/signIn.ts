import { randomInt } from 'node:crypto'

import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { DeviceDescriptor } from '../validate.ts'
import { announceDevicesChanged, createDevice, deviceInfo, liveDevices, revokeDevice } from './devices.ts'
import { digest, randomToken, sameDigest } from './secrets.ts'
import { issueGrant, type TokenGrant } from './tokens.ts'
import type { UserRow } from './users.ts'

const CODE_TTL_MS = 10 * 60_000
const CODE_TRIES = 5
const TICKET_TTL_MS = 10 * 60_000

/** Makes a 6-digit code for the address and hands it to the mailbox (test mode only). */
export function sendEmailCode(ctx: Ctx, email: string, purpose: string, locale: string): void {
  const code = String(randomInt(0, 1_000_000)).padStart(6, '0')
  ctx.db
    .prepare(
      `INSERT INTO email_codes (email, purpose, code_hash, expires_at, tries) VALUES (?, ?, ?, ?, 0)
       ON CONFLICT (email, purpose) DO UPDATE SET code_hash = excluded.code_hash,
       expires_at = excluded.expires_at, tries = 0`,
    )
    .run(email, purpose, digest(code), ctx.clock.now() + CODE_TTL_MS)
  if (ctx.testMode) ctx.mailbox.set(email, { email, code, locale, purpose })
}

/**
 * Checks a mailed code; a wrong one uses up a try. Answers the function that consumes the code, so
 * that a refusal later in the step (the device limit) leaves it valid for the repeat.
 */
export function checkEmailCode(ctx: Ctx, email: string, purpose: string, code: string): () => void {
  const invalid = new ApiError(400, 'invalid_code', 'the code is wrong or has expired')
  const row = ctx.db
    .prepare('SELECT code_hash, expires_at, tries FROM email_codes WHERE email = ? AND purpose = ?')
    .get(email, purpose) as { code_hash: string; expires_at: number; tries: number } | undefined
  if (!row || row.expires_at <= ctx.clock.now() || row.tries >= CODE_TRIES) throw invalid
  if (!/^[0-9]{6}$/.test(code) || !sameDigest(row.code_hash, digest(code))) {
    ctx.db.prepare('UPDATE email_codes SET tries = tries + 1 WHERE email = ? AND purpose = ?').run(email, purpose)
    throw invalid
  }
  // a code is used once: when a concurrent request took it meanwhile, this one is refused
  return () => {
    const { changes } = ctx.db
      .prepare('DELETE FROM email_codes WHERE email = ? AND purpose = ? AND code_hash = ?')
      .run(email, purpose, row.code_hash)
    if (changes === 0) throw invalid
  }
}

export interface Ticket {
  hash: string
  email: string
  next: string
  failures: number
}

export function newTicket(ctx: Ctx, email: string, next: string): string {
  const ticket = randomToken()
  ctx.db
    .prepare('INSERT INTO tickets (hash, email, next, expires_at) VALUES (?, ?, ?, ?)')
    .run(digest(ticket), email, next, ctx.clock.now() + TICKET_TTL_MS)
  return ticket
}

export function takeTicket(ctx: Ctx, ticket: string, next: string): Ticket {
  const row = ctx.db
    .prepare('SELECT hash, email, next, expires_at, failures FROM tickets WHERE hash = ?')
    .get(digest(ticket)) as (Ticket & { expires_at: number }) | undefined
  if (!row || row.next !== next || row.expires_at <= ctx.clock.now()) {
    throw new ApiError(400, 'invalid_ticket', 'the sign-in has expired; start again')
  }
  return row
}

/** Uses the ticket up; refuses when a concurrent step already did. */
export function dropTicket(ctx: Ctx, ticket: Ticket): void {
  const { changes } = ctx.db.prepare('DELETE FROM tickets WHERE hash = ?').run(ticket.hash)
  if (changes === 0) throw new ApiError(400, 'invalid_ticket', 'the sign-in has expired; start again')
}

/**
 * The last step of every sign-in, run after all factors passed: applies the device limit and the
 * replacement, then makes the device and its tokens. `consume` uses up the factors inside the same
 * transaction, and only when tokens are issued.
 */
export function finishSignIn(
  ctx: Ctx,
  user: UserRow,
  descriptor: DeviceDescriptor,
  replaceDeviceId: string | undefined,
  consume: () => void = () => {},
): TokenGrant {
  const after: (() => void)[] = []
  const grant = ctx.db.transaction(() => {
    const live = liveDevices(ctx, user.id)
    const replaced = replaceDeviceId === undefined ? undefined : live.find((d) => d.id === replaceDeviceId)
    if (replaceDeviceId !== undefined && !replaced) {
      throw new ApiError(400, 'bad_replace_device', 'that device is not signed in to this account')
    }
    if (!replaced && live.length >= user.max_devices) {
      throw new ApiError(409, 'too_many_devices', 'too many devices', {
        devices: live.map(deviceInfo),
        max_devices: user.max_devices,
      })
    }
    consume()
    if (replaced) after.push(revokeDevice(ctx, replaced))
    const device = createDevice(ctx, user.id, { name: descriptor.name, platform: descriptor.platform })
    return issueGrant(ctx, user.id, device.id)
  })()
  for (const run of after) run()
  announceDevicesChanged(ctx, user.id)
  return grant
}
