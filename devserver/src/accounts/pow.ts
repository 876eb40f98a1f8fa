import { createHash, randomBytes } from 'node:crypto'

import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'

const CHALLENGE_TTL_MS = 5 * 60_000
const MAX_COUNTER = 2 ** 30

export function newChallenge(ctx: Ctx): { challenge: string; bits: number } {
  const challenge = randomBytes(18).toString('base64url')
  const bits = ctx.config.powBits
  ctx.db
    .prepare('INSERT INTO challenges (challenge, bits, expires_at) VALUES (?, ?, ?)')
    .run(challenge, bits, ctx.clock.now() + CHALLENGE_TTL_MS)
  return { challenge, bits }
}

export function leadingZeroBits(bytes: Uint8Array): number {
  let n = 0
  for (const byte of bytes) {
    if (byte === 0) {
      n += 8
      continue
    }
    return n + Math.clz32(byte) - 24
  }
  return n
}

/**
 * Checks a proof "challenge:counter" and marks its challenge used. Without a proof it refuses with
 * `pow_required` unless the configured work is none.
 */
export function checkPow(ctx: Ctx, pow: unknown): void {
  if (pow === undefined || pow === null || pow === '') {
    if (ctx.config.powBits <= 0) return
    throw new ApiError(403, 'pow_required', 'proof of work required')
  }
  const invalid = () => new ApiError(400, 'pow_invalid', 'proof of work is not valid')
  if (typeof pow !== 'string' || pow.length > 200) throw invalid()
  const cut = pow.lastIndexOf(':')
  const challenge = pow.slice(0, cut)
  const counter = pow.slice(cut + 1)
  if (cut < 0 || !/^(0|[1-9][0-9]*)$/.test(counter) || Number(counter) >= MAX_COUNTER) throw invalid()
  const row = ctx.db
    .prepare('SELECT bits, expires_at, used FROM challenges WHERE challenge = ?')
    .get(challenge) as { bits: number; expires_at: number; used: number } | undefined
  if (!row || row.used || row.expires_at <= ctx.clock.now()) throw invalid()
  const hash = createHash('sha256').update(pow, 'utf8').digest()
  if (leadingZeroBits(hash) < row.bits) throw invalid()
  ctx.db.prepare('UPDATE challenges SET used = 1 WHERE challenge = ?').run(challenge)
}
