import { randomBytes } from 'node:crypto'

import { Secret, TOTP } from 'otpauth'

import type { Ctx } from '../context.ts'
import { digest } from './secrets.ts'

const PERIOD_S = 30

function totpFor(secret: string, label: string): TOTP {
  return new TOTP({ issuer: 'Quvo', label, algorithm: 'SHA1', digits: 6, period: PERIOD_S, secret: Secret.fromBase32(secret) })
}

export function newTotpSecret(): string {
  return new Secret({ size: 20 }).base32
}

export function totpUri(secret: string, email: string): string {
  return totpFor(secret, email).toString()
}

/** The time step a 6-digit code belongs to (±1 step around now), or null. */
export function totpStep(secret: string, code: string, now: number): number | null {
  if (!/^[0-9]{6}$/.test(code)) return null
  const delta = totpFor(secret, '').validate({ token: code, timestamp: now, window: 1 })
  return delta === null ? null : Math.floor(now / 1000 / PERIOD_S) + delta
}

const RECOVERY_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'

/** Ten recovery codes shown as XXXX-XXXX-XXXX-XXXX. */
export function newRecoveryCodes(): string[] {
  const codes: string[] = []
  for (let i = 0; i < 10; i++) {
    const bytes = randomBytes(16)
    let raw = ''
    // 252 is the largest multiple of 36 below 256; keep the symbols unbiased
    for (let j = 0; raw.length < 16; j++) {
      const b = j < bytes.length ? bytes[j]! : randomBytes(1)[0]!
      if (b < 252) raw += RECOVERY_ALPHABET[b % 36]
    }
    codes.push(raw.match(/.{4}/g)!.join('-'))
  }
  return codes
}

export function recoveryDigest(code: string): string | null {
  const raw = code.replace(/-/g, '').toUpperCase()
  return /^[A-Z0-9]{16}$/.test(raw) ? digest('recovery:' + raw) : null
}

export function storeRecoveryCodes(ctx: Ctx, userId: string, codes: string[]): void {
  ctx.db.prepare('DELETE FROM recovery_codes WHERE user_id = ?').run(userId)
  const insert = ctx.db.prepare('INSERT OR IGNORE INTO recovery_codes (user_id, code_hash) VALUES (?, ?)')
  for (const code of codes) {
    const hash = recoveryDigest(code)
    if (hash) insert.run(userId, hash)
  }
}

interface TotpUser {
  id: string
  totp_secret: string | null
  totp_last_step: number
}

/**
 * Checks a TOTP or recovery code without using it up; `commit` then marks it used. A TOTP code of a
 * step already used is refused, so a code works once.
 */
export function checkSecondFactor(ctx: Ctx, user: TotpUser, code: string): (() => void) | null {
  if (!user.totp_secret) return null
  const step = totpStep(user.totp_secret, code, ctx.clock.now())
  if (step !== null) {
    if (step <= user.totp_last_step) return null
    return () => {
      ctx.db.prepare('UPDATE users SET totp_last_step = ? WHERE id = ?').run(step, user.id)
    }
  }
  const hash = recoveryDigest(code)
  if (!hash) return null
  const row = ctx.db.prepare('SELECT 1 FROM recovery_codes WHERE user_id = ? AND code_hash = ?').get(user.id, hash)
  if (!row) return null
  return () => {
    ctx.db.prepare('DELETE FROM recovery_codes WHERE user_id = ? AND code_hash = ?').run(user.id, hash)
  }
}
