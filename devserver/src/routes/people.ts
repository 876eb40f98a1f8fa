import { randomUUID } from 'node:crypto'

import { summary, userById, type UserRow, type UserSummary } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text, type Body } from '../validate.ts'
import { SendRefused } from '../ws/relay.ts'

const DAY = 86_400_000
const SOURCES = new Set(['search', 'qr', 'link', 'group'])
const CONTACT_TOKEN = /^[A-Za-z0-9_-]{8,64}$/
const CONV = /^[ug]:[A-Za-z0-9-]{1,64}$/
const MAX_NOTE = 200
const MAX_ALIAS = 64
const SEARCH_LIMIT = 20

const notFound = () => new ApiError(404, 'not_found', 'no such user')
const bad = (message: string) => new ApiError(400, 'bad_request', message)

export function isBlockedBy(ctx: Ctx, userId: string, by: string): boolean {
  return ctx.db.prepare('SELECT 1 FROM blocks WHERE user_id = ? AND blocked_id = ?').get(by, userId) !== undefined
}

export function areContacts(ctx: Ctx, a: string, b: string): boolean {
  return ctx.db.prepare('SELECT 1 FROM contacts WHERE user_id = ? AND peer_id = ?').get(a, b) !== undefined
}

export function contactsOf(ctx: Ctx, userId: string): string[] {
  return ctx.db.prepare('SELECT peer_id FROM contacts WHERE user_id = ?').pluck().all(userId) as string[]
}

/** A user the caller may see: anyone who exists and has not blocked them. */
export function visibleUser(ctx: Ctx, callerId: string, id: string): UserRow {
  const user = userById(ctx, id)
  if (!user || isBlockedBy(ctx, callerId, user.id)) throw notFound()
  return user
}

interface Privacy {
  last_seen: 'contacts' | 'nobody'
  add_code: string
}

function privacyOf(ctx: Ctx, userId: string): Privacy {
  const row = ctx.db.prepare('SELECT last_seen, add_code FROM privacy WHERE user_id = ?').get(userId) as Privacy | undefined
  return row ?? { last_seen: 'contacts', add_code: '' }
}

function accountAge(ctx: Ctx, user: UserRow): string {
  const age = ctx.clock.now() - user.created_at
  if (age < 7 * DAY) return 'under_week'
  if (age < 30 * DAY) return 'under_month'
  if (age < 365 * DAY) return 'under_year'
  return 'over_year'
}

function mutualGroups(ctx: Ctx, a: string, b: string): number {
  return ctx.db
    .prepare(
      `SELECT COUNT(*) FROM group_members x JOIN group_members y ON x.group_id = y.group_id
       WHERE x.user_id = ? AND y.user_id = ?`,
    )
    .pluck()
    .get(a, b) as number
}

function makeContacts(ctx: Ctx, a: string, b: string): void {
  const now = ctx.clock.now()
  const add = ctx.db.prepare('INSERT OR IGNORE INTO contacts (user_id, peer_id, created_at) VALUES (?, ?, ?)')
  ctx.db.transaction(() => {
    add.run(a, b, now)
    add.run(b, a, now)
    ctx.db
      .prepare(
        `UPDATE contact_requests SET status = 'accepted' WHERE status = 'pending'
         AND ((from_user = ? AND to_user = ?) OR (from_user = ? AND to_user = ?))`,
      )
      .run(a, b, b, a)
  })()
  ctx.hub.eventToUser(a, { kind: 'contact_added' })
  ctx.hub.eventToUser(b, { kind: 'contact_added' })
}

/** The owner of a contact token, where accounts keep one. */
function userByContactToken(ctx: Ctx, token: string): UserRow | undefined {
  const columns = ctx.db.prepare("SELECT name FROM pragma_table_info('users')").pluck().all() as string[]
  if (!columns.includes('contact_token')) return undefined
  return ctx.db.prepare('SELECT * FROM users WHERE contact_token = ?').get(token) as UserRow | undefined
}

function likeEscape(value: string): string {
  return value.replace(/[\\%_]/g, (c) => '\\' + c)
}

function searchUsers(ctx: Ctx, callerId: string, raw: string): UserSummary[] {
  const q = raw.trim().replace(/^@/, '').toLowerCase()
  if (q.length < 1 || q.length > 64) throw bad('q must hold 1 to 64 characters')
  const pattern = likeEscape(q)
  const rows = ctx.db
    .prepare(
      `SELECT * FROM users u WHERE (u.username LIKE ? ESCAPE '\\' OR LOWER(u.display_name) LIKE ? ESCAPE '\\')
       AND NOT EXISTS (SELECT 1 FROM blocks b WHERE b.user_id = u.id AND b.blocked_id = ?)
       ORDER BY u.username IS NULL, u.username LIMIT ?`,
    )
    .all(pattern + '%', '%' + pattern + '%', callerId, SEARCH_LIMIT) as UserRow[]
  return rows.map(summary)
}

function presenceState(ago: number): string {
  if (ago < 3 * DAY) return 'recently'
  if (ago < 7 * DAY) return 'week'
  if (ago < 30 * DAY) return 'month'
  return 'long'
}

function sendRequest(ctx: Ctx, callerId: string, body: Body): { accepted: boolean } {
  const userId = text(body, 'user_id', 100)
  const note = optText(body, 'note', MAX_NOTE) ?? ''
  const addCode = optText(body, 'add_code', 10)
  const token = optText(body, 'contact_token', 100)
  const source = optText(body, 'source', 20)
  if (source !== undefined && !SOURCES.has(source)) throw bad('unknown source')
  if (token !== undefined && !CONTACT_TOKEN.test(token)) throw bad('bad contact_token')
  if (addCode !== undefined && !/^[0-9]{4}$/.test(addCode)) throw bad('add_code must be four digits')
  if (userId === callerId) throw bad('you cannot add yourself')
  const target = visibleUser(ctx, callerId, userId)
  if (areContacts(ctx, callerId, target.id)) return { accepted: true }
  // both asked: they are contacts at once
  const crossed = ctx.db
    .prepare("SELECT id FROM contact_requests WHERE from_user = ? AND to_user = ? AND status = 'pending'")
    .get(target.id, callerId)
  if (crossed) {
    makeContacts(ctx, callerId, target.id)
    return { accepted: true }
  }
  const code = privacyOf(ctx, target.id).add_code
  if (code && addCode === undefined) throw new ApiError(403, 'add_code_required', 'this person asks for their add code')
  if (code && addCode !== code) throw new ApiError(403, 'add_code_wrong', 'that add code is not right')
  if (isBlockedBy(ctx, target.id, callerId)) throw bad('unblock this person first')
  ctx.db.transaction(() => {
    ctx.db
      .prepare("DELETE FROM contact_requests WHERE from_user = ? AND to_user = ? AND status = 'pending'")
      .run(callerId, target.id)
    ctx.db
      .prepare(
        "INSERT INTO contact_requests (id, from_user, to_user, note, source, status, created_at) VALUES (?, ?, ?, ?, ?, 'pending', ?)",
      )
      .run(randomUUID(), callerId, target.id, note, source ?? null, ctx.clock.now())
  })()
  ctx.hub.eventToUser(target.id, { kind: 'contact_request' })
  return { accepted: false }
}

interface RequestRow {
  id: string
  from_user: string
  to_user: string
  note: string
  source: string | null
  created_at: number
}

function pendingRequestTo(ctx: Ctx, callerId: string, id: string): RequestRow {
  const row = ctx.db
    .prepare("SELECT * FROM contact_requests WHERE id = ? AND to_user = ? AND status = 'pending'")
    .get(id, callerId) as RequestRow | undefined
  if (!row) throw new ApiError(404, 'not_found', 'no such request')
  return row
}

/** Who may send into a direct conversation: refused when the peer blocked the sender. */
export function directResolver(ctx: Ctx) {
  return (conv: string, sender: { userId: string }): string[] | null => {
    const peer = conv.slice(2)
    if (peer === sender.userId) return [peer]
    if (isBlockedBy(ctx, sender.userId, peer)) throw new SendRefused('blocked', 'this person does not take your messages')
    return [peer, sender.userId]
  }
}

export function peopleRoutes(router: Router): void {
  router.get('/v1/users/search', ({ ctx, query, caller }) => ({
    users: searchUsers(ctx, caller().userId, query.get('q') ?? ''),
  }))

  router.get('/v1/users/by-username/:name', ({ ctx, params, caller }) => {
    const me = caller().userId
    const name = params.name!.trim().replace(/^@/, '').toLowerCase()
    const user = ctx.db.prepare('SELECT * FROM users WHERE username = ?').get(name) as UserRow | undefined
    if (!user) throw notFound()
    return { user: summary(visibleUser(ctx, me, user.id)) }
  })

  router.get('/v1/users/by-contact-token/:token', ({ ctx, params, caller }) => {
    const me = caller().userId
    const user = CONTACT_TOKEN.test(params.token!) ? userByContactToken(ctx, params.token!) : undefined
    if (!user) throw notFound()
    return { user: summary(visibleUser(ctx, me, user.id)) }
  })

  router.get('/v1/users/:id', ({ ctx, params, caller }) => ({ user: summary(visibleUser(ctx, caller().userId, params.id!)) }))

  router.get('/v1/contacts', ({ ctx, caller }) => {
    const rows = ctx.db
      .prepare('SELECT u.*, c.alias AS alias FROM contacts c JOIN users u ON u.id = c.peer_id WHERE c.user_id = ? ORDER BY c.created_at')
      .all(caller().userId) as (UserRow & { alias: string })[]
    return { contacts: rows.map((row) => ({ user: summary(row), alias: row.alias })) }
  })

  router.patch('/v1/contacts/:id', ({ ctx, params, body, caller }) => {
    const alias = text(body, 'alias', MAX_ALIAS * 4).trim()
    if ([...alias].length > MAX_ALIAS) throw bad('alias is too long')
    const done = ctx.db.prepare('UPDATE contacts SET alias = ? WHERE user_id = ? AND peer_id = ?').run(alias, caller().userId, params.id!)
    if (done.changes === 0) throw new ApiError(404, 'not_found', 'no such contact')
  })

  router.delete('/v1/contacts/:id', ({ ctx, params, caller }) => {
    const me = caller().userId
    const peer = params.id!
    const done = ctx.db.prepare('DELETE FROM contacts WHERE (user_id = ? AND peer_id = ?) OR (user_id = ? AND peer_id = ?)').run(me, peer, peer, me)
    if (done.changes === 0) throw new ApiError(404, 'not_found', 'no such contact')
    const event = { kind: 'contact_removed', users: [me, peer] }
    ctx.hub.eventToUser(me, event)
    ctx.hub.eventToUser(peer, event)
  })

  router.post('/v1/contacts/requests', ({ ctx, body, caller }) => sendRequest(ctx, caller().userId, body))

  router.get('/v1/contacts/requests', ({ ctx, caller }) => {
    const me = caller().userId
    const rows = ctx.db
      .prepare(
        `SELECT r.* FROM contact_requests r WHERE r.to_user = ? AND r.status = 'pending'
         AND NOT EXISTS (SELECT 1 FROM blocks b WHERE b.user_id = r.to_user AND b.blocked_id = r.from_user)
         ORDER BY r.created_at`,
      )
      .all(me) as RequestRow[]
    const requests = []
    for (const row of rows) {
      const from = userById(ctx, row.from_user)
      if (!from) continue
      const entry: Body = {
        id: row.id,
        status: 'pending',
        from: summary(from),
        note: row.note,
        account_age: accountAge(ctx, from),
        mutual_groups: mutualGroups(ctx, me, from.id),
        created_at: new Date(row.created_at).toISOString(),
      }
      if (row.source) entry.source = row.source
      requests.push(entry)
    }
    return { requests }
  })

  router.post('/v1/contacts/requests/:id/accept', ({ ctx, params, caller }) => {
    const row = pendingRequestTo(ctx, caller().userId, params.id!)
    makeContacts(ctx, row.to_user, row.from_user)
  })

  router.post('/v1/contacts/requests/:id/reject', ({ ctx, params, caller }) => {
    const row = pendingRequestTo(ctx, caller().userId, params.id!)
    ctx.db.prepare("UPDATE contact_requests SET status = 'rejected' WHERE id = ?").run(row.id)
  })

  router.get('/v1/contacts/presence', ({ ctx, caller }) => {
    const me = caller().userId
    const rows = ctx.db
      .prepare(
        `SELECT c.peer_id AS id, MAX(d.last_seen_at) AS seen FROM contacts c
         JOIN devices d ON d.user_id = c.peer_id AND d.revoked_at IS NULL
         LEFT JOIN privacy p ON p.user_id = c.peer_id
         WHERE c.user_id = ? AND COALESCE(p.last_seen, 'contacts') <> 'nobody'
         GROUP BY c.peer_id`,
      )
      .all(me) as { id: string; seen: number }[]
    const presence: Record<string, string> = {}
    for (const row of rows) presence[row.id] = presenceState(ctx.clock.now() - row.seen)
    return { presence, hidden: privacyOf(ctx, me).last_seen === 'nobody' }
  })

  router.get('/v1/me/privacy', ({ ctx, caller }) => privacyOf(ctx, caller().userId))

  router.put('/v1/me/privacy', ({ ctx, body, caller }) => {
    const me = caller().userId
    const next = { ...privacyOf(ctx, me) }
    for (const key of Object.keys(body)) {
      if (key !== 'last_seen' && key !== 'add_code') throw bad(`unknown setting ${key}`)
    }
    const lastSeen = optText(body, 'last_seen', 20)
    if (lastSeen !== undefined) {
      if (lastSeen !== 'contacts' && lastSeen !== 'nobody') throw bad('last_seen must be contacts or nobody')
      next.last_seen = lastSeen
    }
    const addCode = optText(body, 'add_code', 10)
    if (addCode !== undefined) {
      if (addCode !== '' && !/^[0-9]{4}$/.test(addCode)) throw bad('add_code must be four digits or empty')
      next.add_code = addCode
    }
    ctx.db
      .prepare('INSERT INTO privacy (user_id, last_seen, add_code) VALUES (?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET last_seen = excluded.last_seen, add_code = excluded.add_code')
      .run(me, next.last_seen, next.add_code)
    return next
  })

  router.get('/v1/me/mutes', ({ ctx, caller }) => ({
    convs: ctx.db.prepare('SELECT conv FROM conv_mutes WHERE user_id = ? ORDER BY conv').pluck().all(caller().userId),
  }))

  router.put('/v1/me/mutes', ({ ctx, body, caller }) => {
    const conv = text(body, 'conv', 100)
    if (!CONV.test(conv)) throw bad('bad conversation id')
    if (typeof body.muted !== 'boolean') throw bad('muted must be a boolean')
    const me = caller().userId
    if (body.muted) ctx.db.prepare('INSERT OR IGNORE INTO conv_mutes (user_id, conv) VALUES (?, ?)').run(me, conv)
    else ctx.db.prepare('DELETE FROM conv_mutes WHERE user_id = ? AND conv = ?').run(me, conv)
  })

  router.get('/v1/blocks', ({ ctx, caller }) => ({
    user_ids: ctx.db.prepare('SELECT blocked_id FROM blocks WHERE user_id = ? ORDER BY rowid').pluck().all(caller().userId),
  }))

  router.post('/v1/blocks/:id', ({ ctx, params, caller }) => {
    const me = caller().userId
    if (params.id === me) throw bad('you cannot block yourself')
    const user = userById(ctx, params.id!)
    if (!user) throw notFound()
    ctx.db.transaction(() => {
      ctx.db.prepare('INSERT OR IGNORE INTO blocks (user_id, blocked_id) VALUES (?, ?)').run(me, user.id)
      ctx.db.prepare("UPDATE contact_requests SET status = 'rejected' WHERE from_user = ? AND to_user = ? AND status = 'pending'").run(user.id, me)
    })()
  })

  router.delete('/v1/blocks/:id', ({ ctx, params, caller }) => {
    ctx.db.prepare('DELETE FROM blocks WHERE user_id = ? AND blocked_id = ?').run(caller().userId, params.id!)
  })
}
