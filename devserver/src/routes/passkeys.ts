import {
  generateAuthenticationOptions,
  generateRegistrationOptions,
  verifyAuthenticationResponse,
  verifyRegistrationResponse,
  type AuthenticationResponseJSON,
  type RegistrationResponseJSON,
} from '@simplewebauthn/server'

import { digest, randomToken } from '../accounts/secrets.ts'
import { finishSignIn } from '../accounts/signIn.ts'
import { mustUser, userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { device, isObject, object, optText, text, type Body } from '../validate.ts'
import { requirePassword, requireTotp } from './me.ts'

const STATE_TTL_MS = 5 * 60_000
const MAX_PASSKEYS = 10
/** The transport names browsers know; any other name makes a browser refuse the whole list. */
const TRANSPORTS = new Set(['ble', 'cable', 'hybrid', 'internal', 'nfc', 'smart-card', 'usb'])

type Transport = 'ble' | 'cable' | 'hybrid' | 'internal' | 'nfc' | 'smart-card' | 'usb'

/** The known transport names of a list, each once; anything else is dropped. */
export function knownTransports(value: unknown): Transport[] {
  if (!Array.isArray(value)) return []
  return [...new Set(value.filter((t): t is Transport => typeof t === 'string' && TRANSPORTS.has(t)))]
}

function storedTransports(text: string): Transport[] {
  try {
    return knownTransports(JSON.parse(text))
  } catch {
    return []
  }
}

interface PasskeyRow {
  id: string
  user_id: string
  name: string
  public_key: Buffer
  counter: number
  transports: string
  synced: number
  created_at: number
  last_used_at: number | null
}

function passkeyInfo(row: PasskeyRow) {
  const info: Record<string, unknown> = {
    id: row.id,
    name: row.name,
    created_at: new Date(row.created_at).toISOString(),
    synced: row.synced === 1,
  }
  if (row.last_used_at !== null) info.last_used_at = new Date(row.last_used_at).toISOString()
  return info
}

function checkName(value: string): string {
  const name = value.trim()
  if ([...name].length < 1 || [...name].length > 64) throw new ApiError(400, 'invalid_name', 'bad passkey name')
  return name
}

function saveState(ctx: Ctx, kind: string, userId: string | null, challenge: string): string {
  const state = randomToken()
  ctx.db
    .prepare('INSERT INTO webauthn_states (hash, kind, user_id, challenge, expires_at) VALUES (?, ?, ?, ?, ?)')
    .run(digest(state), kind, userId, challenge, ctx.clock.now() + STATE_TTL_MS)
  return state
}

function loadState(ctx: Ctx, state: string, kind: string, userId: string | null) {
  const row = ctx.db
    .prepare('SELECT hash, user_id, challenge, expires_at FROM webauthn_states WHERE hash = ? AND kind = ?')
    .get(digest(state), kind) as { hash: string; user_id: string | null; challenge: string; expires_at: number } | undefined
  if (!row || row.expires_at <= ctx.clock.now() || (userId !== null && row.user_id !== userId)) {
    throw new ApiError(400, 'invalid_state', 'the passkey request has expired')
  }
  return row
}

function dropState(ctx: Ctx, hash: string): void {
  const { changes } = ctx.db.prepare('DELETE FROM webauthn_states WHERE hash = ?').run(hash)
  if (changes === 0) throw new ApiError(400, 'invalid_state', 'the passkey request has expired')
}

/** The page origin the authenticator saw; it must be one this server serves. */
function credentialOrigin(ctx: Ctx, credential: Body): string {
  const failed = new ApiError(400, 'passkey_failed', 'the passkey could not be checked')
  const response = credential.response
  if (!isObject(response) || typeof response.clientDataJSON !== 'string') throw failed
  let origin: unknown
  try {
    origin = (JSON.parse(Buffer.from(response.clientDataJSON, 'base64url').toString('utf8')) as Body).origin
  } catch {
    throw failed
  }
  if (typeof origin !== 'string' || !ctx.isAllowedOrigin(origin)) throw failed
  return origin
}

function requirePasskeys(ctx: Ctx): void {
  if (!ctx.config.passkeys) throw new ApiError(403, 'passkeys_disabled', 'passkeys are off')
}

export function passkeyRoutes(router: Router): void {
  router.post('/v1/auth/passkey/begin', async ({ ctx }) => {
    requirePasskeys(ctx)
    const options = await generateAuthenticationOptions({
      rpID: ctx.config.rpId,
      allowCredentials: [],
      userVerification: 'preferred',
    })
    return { options, state: saveState(ctx, 'login', null, options.challenge) }
  })

  router.post('/v1/auth/passkey/finish', async ({ ctx, body }) => {
    requirePasskeys(ctx)
    const state = text(body, 'state', 200)
    const credential = object(body, 'credential')
    const descriptor = device(body)
    const replace = optText(body, 'replace_device_id', 100)
    const saved = loadState(ctx, state, 'login', null)
    const failed = new ApiError(400, 'passkey_failed', 'the passkey could not be checked')
    const id = typeof credential.id === 'string' ? credential.id : ''
    const row = ctx.db.prepare('SELECT * FROM passkeys WHERE id = ?').get(id) as PasskeyRow | undefined
    if (!row) throw failed
    const origin = credentialOrigin(ctx, credential)
    let result
    try {
      result = await verifyAuthenticationResponse({
        response: credential as unknown as AuthenticationResponseJSON,
        expectedChallenge: saved.challenge,
        expectedOrigin: origin,
        expectedRPID: ctx.config.rpId,
        credential: {
          id: row.id,
          publicKey: new Uint8Array(row.public_key),
          counter: row.counter,
          transports: storedTransports(row.transports),
        },
      })
    } catch {
      throw failed
    }
    if (!result.verified) throw failed
    const user = userById(ctx, row.user_id)
    if (!user) throw failed
    // the state and counter are kept across a device-limit refusal so the repeat can succeed
    return finishSignIn(ctx, user, descriptor, replace, () => {
      dropState(ctx, saved.hash)
      ctx.db
        .prepare('UPDATE passkeys SET counter = ?, last_used_at = ? WHERE id = ?')
        .run(result.authenticationInfo.newCounter, ctx.clock.now(), row.id)
    })
  })

  router.get('/v1/me/passkeys', ({ ctx, caller }) => {
    const rows = ctx.db
      .prepare('SELECT * FROM passkeys WHERE user_id = ? ORDER BY created_at')
      .all(caller().userId) as PasskeyRow[]
    return { passkeys: rows.map(passkeyInfo) }
  })

  router.post('/v1/me/passkeys/register/begin', async ({ ctx, body, caller }) => {
    requirePasskeys(ctx)
    const user = mustUser(ctx, caller().userId)
    if (user.totp_secret) {
      if (body.code === undefined) throw new ApiError(403, 'totp_required', 'a one-time code is needed')
      requireTotp(ctx, user, body)
    } else {
      await requirePassword(user, body)
    }
    const existing = ctx.db.prepare('SELECT id, transports FROM passkeys WHERE user_id = ?').all(user.id) as {
      id: string
      transports: string
    }[]
    if (existing.length >= MAX_PASSKEYS) throw new ApiError(409, 'too_many_passkeys', 'too many passkeys')
    const options = await generateRegistrationOptions({
      rpName: 'Quvo',
      rpID: ctx.config.rpId,
      userName: user.email,
      userID: new TextEncoder().encode(user.id),
      userDisplayName: user.display_name,
      attestationType: 'none',
      excludeCredentials: existing.map((p) => ({ id: p.id, transports: storedTransports(p.transports) })),
      authenticatorSelection: { residentKey: 'required', userVerification: 'preferred' },
    })
    return { options, state: saveState(ctx, 'register', user.id, options.challenge) }
  })

  router.post('/v1/me/passkeys/register/finish', async ({ ctx, body, caller }) => {
    requirePasskeys(ctx)
    const me = caller()
    const state = text(body, 'state', 200)
    const credential = object(body, 'credential')
    const name = checkName(text(body, 'name', 200))
    const saved = loadState(ctx, state, 'register', me.userId)
    dropState(ctx, saved.hash)
    const origin = credentialOrigin(ctx, credential)
    const failed = new ApiError(400, 'passkey_failed', 'the passkey could not be checked')
    let result
    try {
      result = await verifyRegistrationResponse({
        response: credential as unknown as RegistrationResponseJSON,
        expectedChallenge: saved.challenge,
        expectedOrigin: origin,
        expectedRPID: ctx.config.rpId,
      })
    } catch {
      throw failed
    }
    if (!result.verified) throw failed
    const info = result.registrationInfo
    if (ctx.db.prepare('SELECT 1 FROM passkeys WHERE id = ?').get(info.credential.id)) {
      throw new ApiError(409, 'passkey_exists', 'this passkey is registered already')
    }
    ctx.db
      .prepare(
        `INSERT INTO passkeys (id, user_id, name, public_key, counter, transports, synced, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(
        info.credential.id,
        me.userId,
        name,
        Buffer.from(info.credential.publicKey),
        info.credential.counter,
        JSON.stringify(knownTransports(info.credential.transports)),
        info.credentialBackedUp ? 1 : 0,
        ctx.clock.now(),
      )
    const row = ctx.db.prepare('SELECT * FROM passkeys WHERE id = ?').get(info.credential.id) as PasskeyRow
    return { passkey: passkeyInfo(row) }
  })

  router.patch('/v1/me/passkeys/:id', ({ ctx, body, params, caller }) => {
    const name = checkName(text(body, 'name', 200))
    const { changes } = ctx.db
      .prepare('UPDATE passkeys SET name = ? WHERE id = ? AND user_id = ?')
      .run(name, params.id, caller().userId)
    if (changes === 0) throw new ApiError(404, 'not_found', 'no such passkey')
    return { passkey: passkeyInfo(ctx.db.prepare('SELECT * FROM passkeys WHERE id = ?').get(params.id) as PasskeyRow) }
  })

  router.delete('/v1/me/passkeys/:id', ({ ctx, params, caller }) => {
    const { changes } = ctx.db.prepare('DELETE FROM passkeys WHERE id = ? AND user_id = ?').run(params.id, caller().userId)
    if (changes === 0) throw new ApiError(404, 'not_found', 'no such passkey')
  })
}
