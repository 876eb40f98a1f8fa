import { mustUser, userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text, type Body } from '../validate.ts'

const MAX_KID = 64
// a blob is 720 characters; leave room for another padding size without taking anything large
const MAX_DATA = 4_096
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/

interface ProfileRow {
  version: number
  kid: string
  data: string
  avatar_file_id: string | null
}

function cipherProfile(ctx: Ctx, userId: string): Body {
  const row = ctx.db
    .prepare('SELECT version, kid, data, avatar_file_id FROM profiles WHERE user_id = ?')
    .get(userId) as ProfileRow | undefined
  if (!row) return { version: 0 }
  const out: Body = { version: row.version, kid: row.kid, data: row.data }
  if (row.avatar_file_id !== null) out.avatar_file_id = row.avatar_file_id
  return out
}

/** Encrypted profiles: the server keeps each user's latest blob and its version. */
export function profileRoutes(router: Router): void {
  router.get('/v1/me/profile', ({ ctx, caller }) => cipherProfile(ctx, caller().userId))

  router.put('/v1/me/profile', ({ ctx, body, caller }) => {
    const me = caller()
    mustUser(ctx, me.userId)
    const version = body.version
    if (typeof version !== 'number' || !Number.isSafeInteger(version) || version < 1) {
      throw new ApiError(400, 'bad_request', 'version must be a positive whole number')
    }
    const kid = text(body, 'kid', MAX_KID)
    const data = text(body, 'data', MAX_DATA)
    const avatar = optText(body, 'avatar_file_id', 64)
    if (!kid || !data) throw new ApiError(400, 'bad_request', 'kid and data must not be empty')
    if (avatar !== undefined && !FILE_ID.test(avatar)) throw new ApiError(400, 'bad_request', 'bad avatar_file_id')
    ctx.db.transaction(() => {
      const stored = ctx.db.prepare('SELECT version FROM profiles WHERE user_id = ?').get(me.userId) as
        | { version: number }
        | undefined
      const current = stored?.version ?? 0
      if (version !== current + 1) {
        throw new ApiError(409, 'version_conflict', 'the profile changed; fetch it again', { version: current })
      }
      ctx.db
        .prepare(
          `INSERT INTO profiles (user_id, version, kid, data, avatar_file_id) VALUES (?, ?, ?, ?, ?)
           ON CONFLICT (user_id) DO UPDATE SET version = excluded.version, kid = excluded.kid,
           data = excluded.data, avatar_file_id = excluded.avatar_file_id`,
        )
        .run(me.userId, version, kid, data, avatar ?? null)
    })()
    return { version }
  })

  router.get('/v1/users/:id/profile', ({ ctx, params, caller }) => {
    caller()
    if (!userById(ctx, params.id!)) throw new ApiError(404, 'not_found', 'no such user')
    return cipherProfile(ctx, params.id!)
  })
}
