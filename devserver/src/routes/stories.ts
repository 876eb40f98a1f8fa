import { randomUUID } from 'node:crypto'

import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { array } from '../validate.ts'

// The server only registers stories: their content travels end to end encrypted.
export const STORY_TTL_MS = 86_400_000
const MAX_FILES = 10
const MAX_AUDIENCE = 5_000
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i

interface StoryRow {
  id: string
  owner: string
  file_ids: string
  audience_size: number
  created_at: number
  expires_at: number
}

const bad = (message: string) => new ApiError(400, 'bad_request', message)
const gone = () => new ApiError(404, 'not_found', 'no such story')

function ensureTable(ctx: Ctx): void {
  ctx.db.exec(`CREATE TABLE IF NOT EXISTS stories (
    id TEXT PRIMARY KEY,
    owner TEXT NOT NULL,
    file_ids TEXT NOT NULL,
    audience_size INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
  )`)
}

function view(r: StoryRow, mine: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {
    story_id: r.id,
    created_at: new Date(r.created_at).toISOString(),
    expires_at: new Date(r.expires_at).toISOString(),
  }
  if (mine) out.audience_size = r.audience_size
  return out
}

/** A live story, or 404: expired ones are gone and removed on the way. */
function live(ctx: Ctx, id: string): StoryRow {
  if (!UUID.test(id)) throw gone()
  ensureTable(ctx)
  const row = ctx.db.prepare('SELECT * FROM stories WHERE id = ?').get(id.toLowerCase()) as StoryRow | undefined
  if (!row) throw gone()
  if (row.expires_at <= ctx.clock.now()) {
    ctx.db.prepare('DELETE FROM stories WHERE id = ?').run(row.id)
    throw gone()
  }
  return row
}

export function storyRoutes(router: Router): void {
  router.get('/v1/stories', ({ ctx, caller }) => {
    const me = caller().userId
    ensureTable(ctx)
    const rows = ctx.db
      .prepare('SELECT * FROM stories WHERE owner = ? AND expires_at > ? ORDER BY created_at')
      .all(me, ctx.clock.now()) as StoryRow[]
    return { stories: rows.map((r) => view(r, true)) }
  })

  router.post('/v1/stories', ({ ctx, body, caller }) => {
    const me = caller().userId
    const fileIds = array(body, 'file_ids', MAX_FILES).map((v) => {
      if (typeof v !== 'string' || !FILE_ID.test(v)) throw bad('file_ids must hold file ids')
      if (!ctx.blobs.has(v)) throw new ApiError(404, 'not_found', 'no such file')
      return v
    })
    const size = body.audience_size
    if (typeof size !== 'number' || !Number.isSafeInteger(size) || size < 0 || size > MAX_AUDIENCE) {
      throw bad('audience_size must be a whole number from 0 to 5000')
    }
    ensureTable(ctx)
    const now = ctx.clock.now()
    const row: StoryRow = {
      id: randomUUID(),
      owner: me,
      file_ids: JSON.stringify([...new Set(fileIds)]),
      audience_size: size,
      created_at: now,
      expires_at: now + STORY_TTL_MS,
    }
    ctx.db
      .prepare('INSERT INTO stories (id, owner, file_ids, audience_size, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)')
      .run(row.id, row.owner, row.file_ids, row.audience_size, row.created_at, row.expires_at)
    const { audience_size: _size, ...answer } = view(row, true)
    return answer
  })

  router.get('/v1/stories/:id', ({ ctx, params, caller }) => {
    const me = caller().userId
    const row = live(ctx, params.id!)
    return view(row, row.owner === me)
  })

  router.delete('/v1/stories/:id', ({ ctx, params, caller }) => {
    const me = caller().userId
    const row = live(ctx, params.id!)
    if (row.owner !== me) throw new ApiError(403, 'forbidden', 'only the author deletes a story')
    ctx.db.prepare('DELETE FROM stories WHERE id = ?').run(row.id)
    return undefined
  })
}
