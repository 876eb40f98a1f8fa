import { createHash, randomBytes, randomUUID } from 'node:crypto'

import { summary, userById, type UserRow } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text, textArray, type Body } from '../validate.ts'
import { SendRefused } from '../ws/relay.ts'
import { isBlockedBy } from './people.ts'
import { checkGroupName as groupNameRule } from '../../../web/src/contacts/nameRules.ts'

type Role = 'owner' | 'admin' | 'member'

interface GroupRow {
  id: string
  name: string
  announcement: string
  join_approval: number
  mute_all: number
  history_n: number
  created_at: number
}

interface MemberRow {
  user_id: string
  role: Role
  muted_until: number | null
  joined_at: number
}

interface LinkRow {
  id: string
  group_id: string
  token_hash: string
  expires_at: number
  max_uses: number | null
  uses: number
  require_approval: number
  created_at: number
  created_by: string | null
}

export const MAX_ACTIVE_LINKS = 20
const MAX_ADD = 100
const MAX_ANNOUNCEMENT = 1_000
const HISTORY_CHOICES = new Set([0, 10, 25, 50, 100])
const MAX_LINK_SECONDS = 2_592_000
const MAX_LINK_USES = 100_000
const TOKEN = /^[A-Za-z0-9_-]{16,64}$/

const noGroup = () => new ApiError(404, 'not_found', 'no such group')
const forbidden = (message = 'you may not do this in this group') => new ApiError(403, 'forbidden', message)
const bad = (message: string) => new ApiError(400, 'bad_request', message)
const invalidLink = () => new ApiError(404, 'invalid_link', 'this invite link is invalid or has expired')
const iso = (ms: number) => new Date(ms).toISOString()
const hashToken = (token: string) => createHash('sha256').update(token).digest('hex')
const isModerator = (role: Role | undefined) => role === 'owner' || role === 'admin'

function canManage(mine: Role, theirs: Role): boolean {
  if (mine === 'owner') return theirs !== 'owner'
  if (mine === 'admin') return theirs === 'member'
  return false
}

function checkGroupName(value: string): string {
  const { name, reason } = groupNameRule(value)
  if (reason) throw new ApiError(400, 'invalid_group_name', 'bad group name', { reason })
  return name
}

function groupRow(ctx: Ctx, id: string): GroupRow | undefined {
  return ctx.db.prepare('SELECT * FROM groups WHERE id = ?').get(id) as GroupRow | undefined
}

function members(ctx: Ctx, groupId: string): MemberRow[] {
  return ctx.db.prepare('SELECT user_id, role, muted_until, joined_at FROM group_members WHERE group_id = ? ORDER BY joined_at, rowid').all(groupId) as MemberRow[]
}

function memberOf(ctx: Ctx, groupId: string, userId: string): MemberRow | undefined {
  return ctx.db.prepare('SELECT user_id, role, muted_until, joined_at FROM group_members WHERE group_id = ? AND user_id = ?').get(groupId, userId) as
    | MemberRow
    | undefined
}

const memberCount = (ctx: Ctx, groupId: string) =>
  ctx.db.prepare('SELECT COUNT(*) FROM group_members WHERE group_id = ?').pluck().get(groupId) as number

/** The group and the caller's membership; a group the caller is not in does not exist for them. */
function mine(ctx: Ctx, groupId: string, userId: string): { group: GroupRow; me: MemberRow } {
  const group = groupRow(ctx, groupId)
  const me = group && memberOf(ctx, groupId, userId)
  if (!group || !me) throw noGroup()
  return { group, me }
}

function moderated(ctx: Ctx, groupId: string, userId: string) {
  const found = mine(ctx, groupId, userId)
  if (!isModerator(found.me.role)) throw forbidden('only the owner and admins may do this')
  return found
}

const settingsOf = (g: GroupRow) => ({ join_approval: g.join_approval === 1, mute_all: g.mute_all === 1, history_n: g.history_n })

function groupRecord(ctx: Ctx, group: GroupRow): Body {
  const list = members(ctx, group.id).map((m) => {
    const user = userById(ctx, m.user_id)
    return {
      user: user ? summary(user) : { id: m.user_id, username: '', display_name: '' },
      role: m.role,
      muted_until: m.muted_until !== null && m.muted_until > ctx.clock.now() ? iso(m.muted_until) : null,
      joined_at: iso(m.joined_at),
    }
  })
  return { id: group.id, name: group.name, announcement: group.announcement, members: list, settings: settingsOf(group) }
}

function tellMembers(ctx: Ctx, groupId: string, event: Body, extra: string[] = []): void {
  const ids = new Set([...members(ctx, groupId).map((m) => m.user_id), ...extra])
  for (const id of ids) ctx.hub.eventToUser(id, event)
}

function tellModerators(ctx: Ctx, groupId: string, event: Body): void {
  for (const m of members(ctx, groupId)) if (isModerator(m.role)) ctx.hub.eventToUser(m.user_id, event)
}

/** Adds users as plain members; answers those newly added. */
function addNow(ctx: Ctx, group: GroupRow, userIds: string[], by: string): string[] {
  const fresh = userIds.filter((id) => !memberOf(ctx, group.id, id))
  if (fresh.length === 0) return []
  if (memberCount(ctx, group.id) + fresh.length > ctx.config.groupMaxMembers) throw new ApiError(409, 'group_full', 'this group is full')
  const now = ctx.clock.now()
  const insert = ctx.db.prepare("INSERT INTO group_members (group_id, user_id, role, joined_at) VALUES (?, ?, 'member', ?)")
  ctx.db.transaction(() => {
    for (const id of fresh) insert.run(group.id, id, now)
    ctx.db.prepare(`DELETE FROM join_requests WHERE group_id = ? AND user_id IN (${fresh.map(() => '?').join(',')})`).run(group.id, ...fresh)
  })()
  tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  tellMembers(ctx, group.id, { kind: 'group_members_added', group_id: group.id, history_n: group.history_n, user_ids: fresh, by })
  return fresh
}

function askToJoin(ctx: Ctx, groupId: string, userId: string, inviter: string | null, viaLink: boolean): void {
  ctx.db
    .prepare('INSERT OR IGNORE INTO join_requests (id, group_id, user_id, inviter_id, via_link, created_at) VALUES (?, ?, ?, ?, ?, ?)')
    .run(randomUUID(), groupId, userId, inviter, viaLink ? 1 : 0, ctx.clock.now())
  tellModerators(ctx, groupId, { kind: 'group_join_request', group_id: groupId })
}

function knownUsers(ctx: Ctx, callerId: string, ids: string[]): UserRow[] {
  return [...new Set(ids)].map((id) => {
    const user = userById(ctx, id)
    if (!user || isBlockedBy(ctx, callerId, id)) throw new ApiError(404, 'not_found', 'no such user')
    return user
  })
}

function removeMember(ctx: Ctx, groupId: string, userId: string): void {
  tellMembers(ctx, groupId, { kind: 'group_updated', group_id: groupId })
  ctx.db.prepare('DELETE FROM group_members WHERE group_id = ? AND user_id = ?').run(groupId, userId)
}

function activeLink(ctx: Ctx, token: string): LinkRow {
  if (!TOKEN.test(token)) throw invalidLink()
  const link = ctx.db.prepare('SELECT * FROM invite_links WHERE token_hash = ?').get(hashToken(token)) as LinkRow | undefined
  if (!link || link.expires_at <= ctx.clock.now() || (link.max_uses !== null && link.uses >= link.max_uses)) throw invalidLink()
  return link
}

function linkRecord(link: LinkRow, token?: string): Body {
  const record: Body = {
    id: link.id,
    group_id: link.group_id,
    expires_at: iso(link.expires_at),
    max_uses: link.max_uses,
    uses: link.uses,
    require_approval: link.require_approval === 1,
    created_at: iso(link.created_at),
    created_by: link.created_by,
  }
  if (token) record.token = token
  return record
}

function activeLinks(ctx: Ctx, groupId: string): LinkRow[] {
  return ctx.db
    .prepare('SELECT * FROM invite_links WHERE group_id = ? AND expires_at > ? AND (max_uses IS NULL OR uses < max_uses) ORDER BY created_at DESC, rowid DESC')
    .all(groupId, ctx.clock.now()) as LinkRow[]
}

function newLink(ctx: Ctx, groupId: string, by: string, options: { expires_in: number; max_uses: number | null; require_approval: boolean }): Body {
  const token = randomBytes(24).toString('base64url')
  const now = ctx.clock.now()
  const row: LinkRow = {
    id: randomUUID(),
    group_id: groupId,
    token_hash: hashToken(token),
    expires_at: now + options.expires_in * 1000,
    max_uses: options.max_uses,
    uses: 0,
    require_approval: options.require_approval ? 1 : 0,
    created_at: now,
    created_by: by,
  }
  ctx.db
    .prepare(
      'INSERT INTO invite_links (id, group_id, token_hash, expires_at, max_uses, uses, require_approval, created_at, created_by) VALUES (@id, @group_id, @token_hash, @expires_at, @max_uses, @uses, @require_approval, @created_at, @created_by)',
    )
    .run(row)
  return { link: linkRecord(row, token) }
}

function linkOptions(body: Body) {
  const expires = body.expires_in ?? 604_800
  if (typeof expires !== 'number' || !Number.isInteger(expires) || expires < 60 || expires > MAX_LINK_SECONDS) {
    throw bad('expires_in must be whole seconds between 60 and 2592000')
  }
  const maxUses = body.max_uses ?? null
  if (maxUses !== null && (typeof maxUses !== 'number' || !Number.isInteger(maxUses) || maxUses < 1 || maxUses > MAX_LINK_USES)) {
    throw bad('max_uses must be null or a positive whole number')
  }
  if (body.require_approval !== undefined && typeof body.require_approval !== 'boolean') throw bad('require_approval must be a boolean')
  return { expires_in: expires, max_uses: maxUses as number | null, require_approval: body.require_approval === true }
}

/** Who receives a group conversation: its members; others are refused, muted members too. */
export function groupResolver(ctx: Ctx) {
  return (conv: string, sender: { userId: string }): string[] | null => {
    const groupId = conv.slice(2)
    const group = groupRow(ctx, groupId)
    const me = group && memberOf(ctx, groupId, sender.userId)
    if (!group || !me) throw new SendRefused('forbidden', 'you are not a member of this group')
    if (!isModerator(me.role)) {
      if ((me.muted_until !== null && me.muted_until > ctx.clock.now()) || group.mute_all === 1) {
        throw new SendRefused('muted', 'you cannot post in this group now')
      }
    }
    return members(ctx, groupId).map((m) => m.user_id)
  }
}

export function groupMemberIds(ctx: Ctx, groupId: string): string[] {
  return members(ctx, groupId).map((m) => m.user_id)
}

export function groupRoutes(router: Router): void {
  router.get('/v1/groups', ({ ctx, caller }) => {
    const rows = ctx.db
      .prepare('SELECT g.* FROM groups g JOIN group_members m ON m.group_id = g.id WHERE m.user_id = ? ORDER BY g.created_at')
      .all(caller().userId) as GroupRow[]
    return {
      groups: rows.map((g) => ({ id: g.id, name: g.name, announcement: g.announcement, settings: settingsOf(g), member_count: memberCount(ctx, g.id) })),
    }
  })

  router.post('/v1/groups', ({ ctx, body, caller }) => {
    const me = caller().userId
    const name = checkGroupName(text(body, 'name', 512))
    const others = knownUsers(ctx, me, textArray(body, 'member_ids', MAX_ADD, 100)).filter((u) => u.id !== me)
    if (others.length + 1 > ctx.config.groupMaxMembers) throw new ApiError(409, 'group_full', 'this group is full')
    const now = ctx.clock.now()
    const group: GroupRow = { id: randomUUID(), name, announcement: '', join_approval: 0, mute_all: 0, history_n: 0, created_at: now }
    ctx.db.transaction(() => {
      ctx.db.prepare('INSERT INTO groups (id, name, announcement, created_at) VALUES (?, ?, ?, ?)').run(group.id, name, '', now)
      ctx.db.prepare("INSERT INTO group_members (group_id, user_id, role, joined_at) VALUES (?, ?, 'owner', ?)").run(group.id, me, now)
      const insert = ctx.db.prepare("INSERT INTO group_members (group_id, user_id, role, joined_at) VALUES (?, ?, 'member', ?)")
      for (const user of others) insert.run(group.id, user.id, now)
    })()
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
    return { group: groupRecord(ctx, group) }
  })

  router.get('/v1/groups/:id', ({ ctx, params, caller }) => ({ group: groupRecord(ctx, mine(ctx, params.id!, caller().userId).group) }))

  router.patch('/v1/groups/:id', ({ ctx, params, body, caller }) => {
    const { group } = moderated(ctx, params.id!, caller().userId)
    const name = body.name === undefined ? group.name : checkGroupName(text(body, 'name', 512))
    const announcement = optText(body, 'announcement', MAX_ANNOUNCEMENT) ?? group.announcement
    ctx.db.prepare('UPDATE groups SET name = ?, announcement = ? WHERE id = ?').run(name, announcement, group.id)
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  })

  router.delete('/v1/groups/:id', ({ ctx, params, caller }) => {
    const { group, me } = mine(ctx, params.id!, caller().userId)
    if (me.role !== 'owner') throw forbidden('only the owner may dissolve the group')
    const former = groupMemberIds(ctx, group.id)
    ctx.db.prepare('DELETE FROM groups WHERE id = ?').run(group.id)
    for (const id of former) ctx.hub.eventToUser(id, { kind: 'group_updated', group_id: group.id })
  })

  router.post('/v1/groups/:id/members', ({ ctx, params, body, caller }) => {
    const by = caller().userId
    const { group, me } = mine(ctx, params.id!, by)
    const users = knownUsers(ctx, by, textArray(body, 'user_ids', MAX_ADD, 100)).map((u) => u.id)
    if (!isModerator(me.role) && group.join_approval === 1) {
      const waiting = users.filter((id) => !memberOf(ctx, group.id, id))
      for (const id of waiting) askToJoin(ctx, group.id, id, by, false)
      return waiting.length ? { pending: waiting } : {}
    }
    addNow(ctx, group, users, by)
    return {}
  })

  router.delete('/v1/groups/:id/members/:userId', ({ ctx, params, caller }) => {
    const { group, me } = mine(ctx, params.id!, caller().userId)
    const target = memberOf(ctx, group.id, params.userId!)
    if (!target) throw new ApiError(404, 'not_found', 'no such member')
    if (target.user_id === me.user_id) {
      if (me.role === 'owner' && memberCount(ctx, group.id) > 1) {
        throw new ApiError(409, 'owner_must_transfer', 'transfer ownership or dissolve the group before leaving')
      }
      removeMember(ctx, group.id, me.user_id)
      if (memberCount(ctx, group.id) === 0) ctx.db.prepare('DELETE FROM groups WHERE id = ?').run(group.id)
      return
    }
    if (!canManage(me.role, target.role)) throw forbidden()
    removeMember(ctx, group.id, target.user_id)
  })

  router.put('/v1/groups/:id/members/:userId/role', ({ ctx, params, body, caller }) => {
    const { group, me } = mine(ctx, params.id!, caller().userId)
    const role = text(body, 'role', 20)
    if (role !== 'admin' && role !== 'member') throw bad('role must be admin or member; ownership moves by transfer')
    const target = memberOf(ctx, group.id, params.userId!)
    if (!target) throw new ApiError(404, 'not_found', 'no such member')
    if (!canManage(me.role, target.role) || (me.role !== 'owner' && role === 'admin')) throw forbidden()
    ctx.db.prepare('UPDATE group_members SET role = ? WHERE group_id = ? AND user_id = ?').run(role, group.id, target.user_id)
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  })

  router.put('/v1/groups/:id/members/:userId/mute', ({ ctx, params, body, caller }) => {
    const { group, me } = mine(ctx, params.id!, caller().userId)
    const target = memberOf(ctx, group.id, params.userId!)
    if (!target) throw new ApiError(404, 'not_found', 'no such member')
    if (!canManage(me.role, target.role)) throw forbidden()
    let until: number | null = null
    if (body.until !== null && body.until !== undefined) {
      until = Date.parse(text(body, 'until', 40))
      if (!Number.isFinite(until)) throw bad('until must be an ISO time or null')
    }
    ctx.db.prepare('UPDATE group_members SET muted_until = ? WHERE group_id = ? AND user_id = ?').run(until, group.id, target.user_id)
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  })

  router.put('/v1/groups/:id/settings', ({ ctx, params, body, caller }) => {
    const { group } = moderated(ctx, params.id!, caller().userId)
    for (const key of ['join_approval', 'mute_all'] as const) {
      if (body[key] !== undefined && typeof body[key] !== 'boolean') throw bad(`${key} must be a boolean`)
    }
    const historyN = body.history_n ?? 0
    if (typeof historyN !== 'number' || !HISTORY_CHOICES.has(historyN)) throw bad('history_n must be 0, 10, 25, 50 or 100')
    ctx.db
      .prepare('UPDATE groups SET join_approval = ?, mute_all = ?, history_n = ? WHERE id = ?')
      .run(body.join_approval === true ? 1 : 0, body.mute_all === true ? 1 : 0, historyN, group.id)
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  })

  router.post('/v1/groups/:id/transfer', ({ ctx, params, body, caller }) => {
    const { group, me } = mine(ctx, params.id!, caller().userId)
    if (me.role !== 'owner') throw forbidden('only the owner may hand the group over')
    const target = memberOf(ctx, group.id, text(body, 'user_id', 100))
    if (!target) throw new ApiError(404, 'not_found', 'no such member')
    if (target.user_id === me.user_id) throw bad('you own this group already')
    ctx.db.transaction(() => {
      ctx.db.prepare("UPDATE group_members SET role = 'admin' WHERE group_id = ? AND user_id = ?").run(group.id, me.user_id)
      ctx.db.prepare("UPDATE group_members SET role = 'owner', muted_until = NULL WHERE group_id = ? AND user_id = ?").run(group.id, target.user_id)
    })()
    tellMembers(ctx, group.id, { kind: 'group_updated', group_id: group.id })
  })

  router.get('/v1/groups/:id/join-requests', ({ ctx, params, caller }) => {
    const { group } = moderated(ctx, params.id!, caller().userId)
    const rows = ctx.db.prepare('SELECT * FROM join_requests WHERE group_id = ? ORDER BY created_at').all(group.id) as {
      id: string
      user_id: string
      inviter_id: string | null
      via_link: number
      created_at: number
    }[]
    return {
      requests: rows.map((r) => {
        const user = userById(ctx, r.user_id)
        const entry: Body = { id: r.id, user_id: r.user_id, via_link: r.via_link === 1, created_at: iso(r.created_at) }
        if (r.inviter_id) entry.inviter_id = r.inviter_id
        if (user) entry.user = summary(user)
        return entry
      }),
    }
  })

  router.post('/v1/groups/:id/join-requests/:requestId/:action', ({ ctx, params, caller }) => {
    const by = caller().userId
    const { group } = moderated(ctx, params.id!, by)
    if (params.action !== 'approve' && params.action !== 'reject') throw new ApiError(404, 'not_found', 'no such endpoint')
    const request = ctx.db.prepare('SELECT user_id FROM join_requests WHERE id = ? AND group_id = ?').get(params.requestId!, group.id) as
      | { user_id: string }
      | undefined
    if (!request) throw new ApiError(404, 'not_found', 'no such join request')
    if (params.action === 'approve') addNow(ctx, group, [request.user_id], by)
    ctx.db.prepare('DELETE FROM join_requests WHERE id = ?').run(params.requestId!)
    if (params.action === 'approve') ctx.hub.eventToUser(request.user_id, { kind: 'group_updated', group_id: group.id })
  })

  router.get('/v1/groups/:id/invite-links', ({ ctx, params, caller }) => {
    const { group } = moderated(ctx, params.id!, caller().userId)
    return { links: activeLinks(ctx, group.id).map((l) => linkRecord(l)) }
  })

  router.post('/v1/groups/:id/invite-links', ({ ctx, params, body, caller }) => {
    const by = caller().userId
    const { group } = moderated(ctx, params.id!, by)
    const options = linkOptions(body)
    if (activeLinks(ctx, group.id).length >= MAX_ACTIVE_LINKS) {
      throw new ApiError(409, 'too_many_links', 'this group already has 20 active links')
    }
    return newLink(ctx, group.id, by, options)
  })

  router.post('/v1/groups/:id/invite-links/:linkId/reset', ({ ctx, params, caller }) => {
    const by = caller().userId
    const { group } = moderated(ctx, params.id!, by)
    const old = ctx.db.prepare('SELECT * FROM invite_links WHERE id = ? AND group_id = ?').get(params.linkId!, group.id) as LinkRow | undefined
    if (!old) throw new ApiError(404, 'not_found', 'no such link')
    const remaining = Math.max(60, Math.round((old.expires_at - ctx.clock.now()) / 1000))
    ctx.db.prepare('DELETE FROM invite_links WHERE id = ?').run(old.id)
    return newLink(ctx, group.id, by, {
      expires_in: Math.min(remaining, MAX_LINK_SECONDS),
      max_uses: old.max_uses,
      require_approval: old.require_approval === 1,
    })
  })

  router.delete('/v1/groups/:id/invite-links/:linkId', ({ ctx, params, caller }) => {
    const { group } = moderated(ctx, params.id!, caller().userId)
    const done = ctx.db.prepare('DELETE FROM invite_links WHERE id = ? AND group_id = ?').run(params.linkId!, group.id)
    if (done.changes === 0) throw new ApiError(404, 'not_found', 'no such link')
  })

  router.get('/v1/group-links/:token', ({ ctx, params, caller }) => {
    const me = caller().userId
    const link = activeLink(ctx, params.token!)
    const group = groupRow(ctx, link.group_id)
    if (!group) throw invalidLink()
    const pending = ctx.db.prepare('SELECT 1 FROM join_requests WHERE group_id = ? AND user_id = ?').get(group.id, me) !== undefined
    return {
      group: {
        group_id: group.id,
        name: group.name,
        member_count: memberCount(ctx, group.id),
        member: memberOf(ctx, group.id, me) !== undefined,
        pending,
        require_approval: link.require_approval === 1,
      },
    }
  })

  router.post('/v1/group-links/:token/join', ({ ctx, params, caller }) => {
    const me = caller().userId
    const link = activeLink(ctx, params.token!)
    const group = groupRow(ctx, link.group_id)
    if (!group) throw invalidLink()
    if (memberOf(ctx, group.id, me)) return { status: 'joined', group_id: group.id }
    if (memberCount(ctx, group.id) >= ctx.config.groupMaxMembers) throw new ApiError(409, 'group_full', 'this group is full')
    ctx.db.prepare('UPDATE invite_links SET uses = uses + 1 WHERE id = ?').run(link.id)
    if (link.require_approval === 1) {
      askToJoin(ctx, group.id, me, link.created_by, true)
      return { status: 'pending', group_id: group.id }
    }
    addNow(ctx, group, [me], link.created_by ?? me)
    return { status: 'joined', group_id: group.id }
  })
}
