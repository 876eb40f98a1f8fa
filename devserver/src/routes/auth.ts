import { checkPow, newChallenge } from '../accounts/pow.ts'
import { hashPassword, verifyPassword } from '../accounts/secrets.ts'
import { checkEmailCode, dropTicket, finishSignIn, newTicket, sendEmailCode, takeTicket } from '../accounts/signIn.ts'
import { announceDevicesChanged, deviceById, liveDevices, revokeDevice } from '../accounts/devices.ts'
import { renew } from '../accounts/tokens.ts'
import { checkSecondFactor } from '../accounts/totp.ts'
import {
  checkDisplayName,
  checkUsername,
  createUser,
  normaliseEmail,
  userByEmail,
  type UserRow,
} from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { ApiRequest, Router } from '../router.ts'
import { device, optText, text } from '../validate.ts'

const MIN_PASSWORD = 8

export function checkNewPassword(password: string): void {
  if (password.length < MIN_PASSWORD) throw new ApiError(400, 'weak_password', 'password is too short', { reason: 'short' })
}

function replaceId(req: ApiRequest): string | undefined {
  return optText(req.body, 'replace_device_id', 100)
}

function accountOf(ctx: Ctx, email: string): UserRow {
  const user = userByEmail(ctx, email)
  // the ticket outlived its account
  if (!user) throw new ApiError(400, 'invalid_ticket', 'the sign-in has expired; start again')
  return user
}

/** Revokes every device of the account, each after the change is stored. */
export function revokeAll(ctx: Ctx, userId: string): void {
  const after = ctx.db.transaction(() => liveDevices(ctx, userId).map((d) => revokeDevice(ctx, d)))()
  for (const run of after) run()
}

export function authRoutes(router: Router): void {
  router.get('/v1/auth/policy', ({ ctx }) => ({ passkeys: ctx.config.passkeys }))

  router.get('/v1/auth/challenge', ({ ctx }) => newChallenge(ctx))

  router.post('/v1/auth/email/start', ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const locale = optText(body, 'locale', 20) || 'en'
    checkPow(ctx, body.pow)
    sendEmailCode(ctx, email, 'signin', locale)
  })

  router.post('/v1/auth/email/code', ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const purpose = text(body, 'purpose', 20)
    if (purpose !== 'reset') throw new ApiError(400, 'bad_request', 'unknown purpose')
    checkPow(ctx, body.pow)
    // the answer is the same for unknown addresses, so it tells nobody who has an account
    if (userByEmail(ctx, email)) sendEmailCode(ctx, email, purpose, 'en')
  })

  router.post('/v1/auth/email/verify', (req) => {
    const { ctx, body } = req
    const email = normaliseEmail(text(body, 'email', 300))
    const code = text(body, 'code', 20)
    const descriptor = device(body)
    const replace = replaceId(req)
    const consume = checkEmailCode(ctx, email, 'signin', code)
    const user = userByEmail(ctx, email)
    // With both a password and TOTP set, TOTP is the one further step: the client takes only one.
    const next = !user ? 'profile' : user.totp_secret ? 'totp' : user.password_hash ? 'password' : null
    if (next === null) return finishSignIn(ctx, user!, descriptor, replace, consume)
    consume()
    const ticket = newTicket(ctx, email, next)
    return next === 'password' ? { ticket, next, hint: user!.password_hint } : { ticket, next }
  })

  router.post('/v1/auth/email/password', async (req) => {
    const { ctx, body } = req
    const ticketText = text(body, 'ticket', 200)
    const password = text(body, 'password', 1_000)
    const descriptor = device(body)
    const replace = replaceId(req)
    const ticket = takeTicket(ctx, ticketText, 'password')
    if (ticket.failures >= ctx.config.powAfterFailures) checkPow(ctx, body.pow)
    const user = accountOf(ctx, ticket.email)
    if (!(await verifyPassword(password, user.password_hash))) {
      ctx.db.prepare('UPDATE tickets SET failures = failures + 1 WHERE hash = ?').run(ticket.hash)
      throw new ApiError(400, 'invalid_credentials', 'wrong password')
    }
    return finishSignIn(ctx, user, descriptor, replace, () => dropTicket(ctx, ticket))
  })

  router.post('/v1/auth/email/totp', (req) => {
    const { ctx, body } = req
    const ticketText = text(body, 'ticket', 200)
    const code = text(body, 'code', 40).replace(/\s+/g, '')
    const descriptor = device(body)
    const replace = replaceId(req)
    const ticket = takeTicket(ctx, ticketText, 'totp')
    const user = accountOf(ctx, ticket.email)
    const useCode = checkSecondFactor(ctx, user, code)
    if (!useCode) throw new ApiError(400, 'invalid_totp', 'wrong code')
    return finishSignIn(ctx, user, descriptor, replace, () => {
      useCode()
      dropTicket(ctx, ticket)
    })
  })

  router.post('/v1/auth/email/profile', (req) => {
    const { ctx, body } = req
    const ticketText = text(body, 'ticket', 200)
    const displayName = checkDisplayName(text(body, 'display_name', 200))
    const rawUsername = optText(body, 'username', 100)
    const username = rawUsername ? checkUsername(rawUsername) : undefined
    const descriptor = device(body)
    const ticket = takeTicket(ctx, ticketText, 'profile')
    if (userByEmail(ctx, ticket.email)) throw new ApiError(400, 'invalid_ticket', 'the account exists already')
    const user = createUser(ctx, { email: ticket.email, displayName, username })
    return finishSignIn(ctx, user, descriptor, undefined, () => dropTicket(ctx, ticket))
  })

  router.post('/v1/auth/login', async ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const password = text(body, 'password', 1_000)
    const descriptor = device(body)
    const user = userByEmail(ctx, email)
    if (!user || !(await verifyPassword(password, user.password_hash))) {
      throw new ApiError(400, 'invalid_credentials', 'wrong e-mail or password')
    }
    if (user.totp_secret) throw new ApiError(403, 'totp_required', 'this account signs in with a one-time code')
    return finishSignIn(ctx, user, descriptor, undefined)
  })

  // Sign-up in one call with a mailed code: {email, code, display_name, username?, password?, device}.
  router.post('/v1/auth/register', async ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const code = text(body, 'code', 20)
    const displayName = checkDisplayName(text(body, 'display_name', 200))
    const rawUsername = optText(body, 'username', 100)
    const username = rawUsername ? checkUsername(rawUsername) : undefined
    const password = optText(body, 'password', 1_000)
    if (password !== undefined) checkNewPassword(password)
    const descriptor = device(body)
    const consume = checkEmailCode(ctx, email, 'signin', code)
    if (userByEmail(ctx, email)) throw new ApiError(409, 'email_taken', 'this address has an account')
    const passwordHash = password === undefined ? undefined : await hashPassword(password)
    // checked again after the wait: a concurrent registration may have taken the address
    const user = ctx.db.transaction(() => {
      if (userByEmail(ctx, email)) throw new ApiError(409, 'email_taken', 'this address has an account')
      consume()
      return createUser(ctx, { email, displayName, username, passwordHash })
    })()
    return finishSignIn(ctx, user, descriptor, undefined)
  })

  router.post('/v1/auth/logout', ({ ctx, caller }) => {
    const me = caller()
    const row = deviceById(ctx, me.deviceId)!
    const after = ctx.db.transaction(() => revokeDevice(ctx, row))()
    after()
  })

  router.post('/v1/auth/refresh', ({ ctx, body }) => renew(ctx, text(body, 'refresh_token', 200)))

  router.post('/v1/auth/password/reset', async ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const code = text(body, 'code', 20)
    const password = text(body, 'new_password', 1_000)
    checkNewPassword(password)
    const consume = checkEmailCode(ctx, email, 'reset', code)
    const user = userByEmail(ctx, email)
    if (!user) throw new ApiError(400, 'invalid_code', 'the code is wrong or has expired')
    const hash = await hashPassword(password)
    ctx.db.transaction(() => {
      consume()
      ctx.db.prepare('UPDATE users SET password_hash = ? WHERE id = ?').run(hash, user.id)
    })()
    revokeAll(ctx, user.id)
    announceDevicesChanged(ctx, user.id)
  })
}
