import { hashPassword, verifyPassword } from '../accounts/secrets.ts'
import {
  checkSecondFactor,
  newRecoveryCodes,
  newTotpSecret,
  storeRecoveryCodes,
  totpStep,
  totpUri,
} from '../accounts/totp.ts'
import { accountTtl, contactLink, meInfo, renameDisplay, renameUser, setAccountTtl } from '../accounts/extras.ts'
import { liveDevices, revokeDevice } from '../accounts/devices.ts'
import { mustUser, type UserRow } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text, type Body } from '../validate.ts'
import { checkNewPassword } from './auth.ts'

/** A change to a protected setting needs the current password when one is set. */
export async function requirePassword(user: UserRow, body: Body): Promise<void> {
  if (!user.password_hash) return
  const current = optText(body, 'current_password', 1_000)
  if (!current || !(await verifyPassword(current, user.password_hash))) {
    throw new ApiError(400, 'invalid_credentials', 'wrong password')
  }
}

export function requireTotp(ctx: Ctx, user: UserRow, body: Body): void {
  const use = checkSecondFactor(ctx, user, text(body, 'code', 40).replace(/\s+/g, ''))
  if (!use) throw new ApiError(400, 'invalid_totp', 'wrong code')
  use()
}

export function meRoutes(router: Router): void {
  router.get('/v1/me', ({ ctx, caller }) => meInfo(ctx, mustUser(ctx, caller().userId)))

  // One change at a time: {display_name} or {username}.
  router.patch('/v1/me', ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    const hasName = 'display_name' in body
    const hasUsername = 'username' in body
    if (hasName === hasUsername) throw new ApiError(400, 'bad_request', 'send display_name or username')
    if (hasName) renameDisplay(ctx, user, text(body, 'display_name', 200))
    else renameUser(ctx, user, text(body, 'username', 100))
    return meInfo(ctx, mustUser(ctx, user.id))
  })

  // Deletes the account: every device is signed out and the account's data goes with its row.
  router.delete('/v1/me', async ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    if (user.password_hash) {
      const password = optText(body, 'password', 1_000)
      if (!password || !(await verifyPassword(password, user.password_hash))) {
        throw new ApiError(400, 'invalid_credentials', 'wrong password')
      }
    }
    const peers = ctx.relations.contactsOf(user.id)
    const closes = ctx.db.transaction(() => {
      const after = liveDevices(ctx, user.id).map((d) => revokeDevice(ctx, d))
      ctx.db.prepare('DELETE FROM webauthn_states WHERE user_id = ?').run(user.id)
      ctx.db.prepare('DELETE FROM users WHERE id = ?').run(user.id)
      return after
    })()
    for (const close of closes) close()
    for (const peer of peers) ctx.hub.eventToUser(peer, { kind: 'devices_changed', user_id: user.id })
  })

  router.put('/v1/me/settings', ({ ctx, body, caller }) => {
    setAccountTtl(ctx, mustUser(ctx, caller().userId).id, body.account_ttl_days)
  })

  router.get('/v1/me/contact-link', ({ ctx, caller }) => contactLink(ctx, caller().userId))
  router.post('/v1/me/contact-link/reset', ({ ctx, caller }) => contactLink(ctx, caller().userId, true))

  router.get('/v1/me/security', ({ ctx, caller }) => {
    const user = mustUser(ctx, caller().userId)
    const left = ctx.db.prepare('SELECT COUNT(*) AS n FROM recovery_codes WHERE user_id = ?').get(user.id) as {
      n: number
    }
    return {
      two_step: user.password_hash !== null,
      password_hint: user.password_hint,
      totp: user.totp_secret !== null,
      recovery_codes_left: user.totp_secret ? left.n : 0,
      passkeys_enabled: ctx.config.passkeys,
      account_ttl_days: accountTtl(ctx, user.id),
      email: user.email,
    }
  })

  router.put('/v1/me/password', async ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    const password = text(body, 'new_password', 1_000)
    const hint = optText(body, 'hint', 200) ?? ''
    checkNewPassword(password)
    if (hint && hint === password) throw new ApiError(400, 'invalid_hint', 'the hint must not be the password')
    await requirePassword(user, body)
    const hash = await hashPassword(password)
    ctx.db.prepare('UPDATE users SET password_hash = ?, password_hint = ? WHERE id = ?').run(hash, hint, user.id)
  })

  router.delete('/v1/me/password', async ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    text(body, 'current_password', 1_000)
    await requirePassword(user, body)
    ctx.db.prepare("UPDATE users SET password_hash = NULL, password_hint = '' WHERE id = ?").run(user.id)
  })

  router.post('/v1/me/totp/setup', async ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    if (user.totp_secret) throw new ApiError(409, 'totp_enabled', 'one-time codes are on already')
    await requirePassword(user, body)
    const secret = newTotpSecret()
    ctx.db.prepare('UPDATE users SET totp_pending = ? WHERE id = ?').run(secret, user.id)
    return { secret, uri: totpUri(secret, user.email) }
  })

  router.post('/v1/me/totp/enable', ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    const code = text(body, 'code', 40).replace(/\s+/g, '')
    if (user.totp_secret) throw new ApiError(409, 'totp_enabled', 'one-time codes are on already')
    if (!user.totp_pending) throw new ApiError(400, 'totp_not_started', 'start the set-up first')
    const step = totpStep(user.totp_pending, code, ctx.clock.now())
    if (step === null) throw new ApiError(400, 'invalid_totp', 'wrong code')
    const codes = newRecoveryCodes()
    ctx.db.transaction(() => {
      ctx.db
        .prepare('UPDATE users SET totp_secret = totp_pending, totp_pending = NULL, totp_last_step = ? WHERE id = ?')
        .run(step, user.id)
      storeRecoveryCodes(ctx, user.id, codes)
    })()
    return { recovery_codes: codes }
  })

  router.delete('/v1/me/totp', ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    if (!user.totp_secret) throw new ApiError(400, 'totp_disabled', 'one-time codes are off')
    requireTotp(ctx, user, body)
    ctx.db.transaction(() => {
      ctx.db.prepare('UPDATE users SET totp_secret = NULL, totp_last_step = 0 WHERE id = ?').run(user.id)
      ctx.db.prepare('DELETE FROM recovery_codes WHERE user_id = ?').run(user.id)
    })()
  })

  router.post('/v1/me/totp/recovery-codes', ({ ctx, body, caller }) => {
    const user = mustUser(ctx, caller().userId)
    if (!user.totp_secret) throw new ApiError(400, 'totp_disabled', 'one-time codes are off')
    requireTotp(ctx, user, body)
    const codes = newRecoveryCodes()
    storeRecoveryCodes(ctx, user.id, codes)
    return { recovery_codes: codes }
  })
}
