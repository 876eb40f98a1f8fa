import { createDevice } from '../accounts/devices.ts'
import { hashPassword } from '../accounts/secrets.ts'
import { issueGrant } from '../accounts/tokens.ts'
import { storeRecoveryCodes } from '../accounts/totp.ts'
import { checkUsername, createUser, normaliseEmail, summary } from '../accounts/users.ts'
import { defaultConfig, type ServerConfig } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { isObject, optText, text, textArray } from '../validate.ts'

function count(value: unknown, fallback: number, max: number): number {
  if (value === undefined) return fallback
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 0 || value > max) {
    throw new ApiError(400, 'bad_request', 'count out of range')
  }
  return value
}

/** Controls for tests; registered only in test mode. */
export function testRoutes(router: Router): void {
  router.get('/__test/mail', ({ ctx, query }) => {
    const mail = ctx.mailbox.get((query.get('email') ?? '').trim().toLowerCase())
    if (!mail) throw new ApiError(404, 'not_found', 'no mail for this address')
    return { code: mail.code, locale: mail.locale, purpose: mail.purpose }
  })

  router.get('/__test/media/frames', ({ ctx }) => ({ rooms: ctx.mediaFrames?.() ?? {} }))

  router.post('/__test/clock', ({ ctx, body }) => {
    ctx.clock.advance(count(body.advance_ms, 0, 10 * 365 * 86_400_000))
    return { now: ctx.clock.now() }
  })

  router.put('/__test/config', ({ ctx, body }) => {
    for (const key of Object.keys(body) as (keyof ServerConfig)[]) {
      if (!(key in defaultConfig) || typeof body[key] !== typeof defaultConfig[key]) {
        throw new ApiError(400, 'bad_request', `unknown or mistyped setting ${key}`)
      }
    }
    Object.assign(ctx.config, body)
    return ctx.config
  })

  router.post('/__test/accounts', async ({ ctx, body }) => {
    const email = normaliseEmail(text(body, 'email', 300))
    const displayName = optText(body, 'display_name', 100) ?? email.split('@')[0]!
    const username = body.username === undefined ? undefined : checkUsername(text(body, 'username', 100))
    const password = optText(body, 'password', 1_000)
    const totpSecret = optText(body, 'totp_secret', 200)
    const recovery = body.recovery_codes === undefined ? [] : textArray(body, 'recovery_codes', 20)
    const devices = count(body.devices, 0, 50)
    const maxDevices = count(body.max_devices, ctx.config.maxDevices, 100)
    const passwordHash = password === undefined ? undefined : await hashPassword(password)
    const user = createUser(ctx, {
      email,
      displayName,
      username,
      passwordHash,
      hint: optText(body, 'hint', 200),
      totpSecret,
      maxDevices,
    })
    storeRecoveryCodes(ctx, user.id, recovery)
    const grants = []
    for (let i = 0; i < devices; i++) {
      const device = createDevice(ctx, user.id, { name: `Seeded ${i + 1}`, platform: 'web' })
      grants.push(issueGrant(ctx, user.id, device.id))
    }
    return { user: summary(user), devices: grants }
  })

  router.post('/__test/faults', ({ ctx, body }) => {
    if (isObject(body.rest)) {
      const r = body.rest
      ctx.faults.rest.push({
        method: optText(r, 'method', 10),
        path: text(r, 'path', 300),
        status: count(r.status, 500, 599),
        code: text(r, 'code', 100),
        remaining: count(r.count, 1, 1_000),
      })
    }
    if (isObject(body.socket)) {
      const s = body.socket
      const action = text(s, 'action', 20)
      if (action !== 'drop_reply' && action !== 'error' && action !== 'close') {
        throw new ApiError(400, 'bad_request', 'unknown action')
      }
      ctx.faults.socket.push({ t: text(s, 't', 40), action, code: optText(s, 'code', 100), remaining: count(s.count, 1, 1_000) })
    }
  })

  router.delete('/__test/faults', ({ ctx }) => {
    ctx.faults.rest.length = 0
    ctx.faults.socket.length = 0
  })

  router.post('/__test/blobs/:id/corrupt', ({ ctx, params }) => {
    if (!ctx.blobs.corrupt(params.id!)) throw new ApiError(404, 'not_found', 'no such file')
  })

  router.post('/__test/close', ({ ctx, body }) => {
    const conn = ctx.hub.connection(text(body, 'device_id', 100))
    if (!conn) throw new ApiError(404, 'not_found', 'that device is not connected')
    conn.ws.terminate()
  })

  router.post('/__test/events', ({ ctx, body }) => {
    if (!isObject(body.event) || typeof body.event.kind !== 'string') {
      throw new ApiError(400, 'bad_request', 'event needs a kind')
    }
    const deviceId = optText(body, 'device_id', 100)
    if (deviceId) ctx.hub.toDevice(deviceId, { t: 'event', d: body.event })
    else ctx.hub.eventToUser(text(body, 'user_id', 100), body.event)
  })
}
