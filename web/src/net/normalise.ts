import type { Announcement, InviteLink, JoinRequest } from './apiTypes'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

/** The member `key` of an answer that may be nothing or not an object. */
export function member(answer: unknown, key: string): unknown {
  return isObject(answer) ? answer[key] : undefined
}

const MAX_TITLE = 200
const MAX_BODY = 4_000

export function normaliseAnnouncement(value: unknown): Announcement | null {
  if (!isObject(value)) return null
  const raw = value.id
  const id = typeof raw === 'string' ? raw : typeof raw === 'number' ? String(raw) : ''
  if (!id) return null
  const title = value.title == null ? '' : String(value.title)
  const body = value.body == null ? '' : String(value.body)
  return { id, title: title.slice(0, MAX_TITLE), body: body.slice(0, MAX_BODY) }
}

/** Reads the several block-list shapes servers answer with. */
export function readBlockList(answer: unknown): string[] {
  const ids = member(answer, 'user_ids')
  if (Array.isArray(ids)) return ids as string[]
  const blocks = member(answer, 'blocks')
  if (!Array.isArray(blocks)) return []
  return blocks
    .map((entry: unknown) => {
      if (typeof entry === 'string') return entry
      const userId = member(entry, 'user_id')
      if (userId != null) return text(userId)
      const user = member(entry, 'user')
      const nested = member(user, 'id')
      if (nested != null) return text(nested)
      return text(member(entry, 'id'))
    })
    .filter((id) => id !== '')
}

const LINK_TOKEN = /^[A-Za-z0-9_-]{16,64}$/

export function isGroupLinkToken(value: string): boolean {
  return LINK_TOKEN.test(value)
}

export function normaliseInviteLink(value: unknown): InviteLink | null {
  if (!isObject(value) || typeof value.id !== 'string') return null
  const link: InviteLink = {
    id: value.id,
    group_id: text(value.group_id),
    expires_at: text(value.expires_at),
    max_uses: typeof value.max_uses === 'number' ? value.max_uses : null,
    uses: typeof value.uses === 'number' ? value.uses : 0,
    require_approval: value.require_approval === true,
    created_at: text(value.created_at),
    created_by: typeof value.created_by === 'string' ? value.created_by : null,
  }
  if (typeof value.token === 'string' && isGroupLinkToken(value.token)) link.token = value.token
  return link
}

export function normaliseJoinRequests(answer: unknown): JoinRequest[] {
  const list = Array.isArray(answer)
    ? answer
    : (member(answer, 'requests') ?? member(answer, 'join_requests'))
  if (!Array.isArray(list)) return []
  const out: JoinRequest[] = []
  for (const entry of list as unknown[]) {
    if (!isObject(entry)) continue
    const rawId = entry.id ?? entry.request_id
    const id = rawId == null ? '' : String(rawId)
    const user = isObject(entry.user) ? entry.user : undefined
    const userId = text(entry.user_id) || text(user?.id)
    if (!id || !userId) continue
    const request: JoinRequest = { id, user_id: userId }
    const inviter = [entry.inviter_id, entry.invited_by, member(entry.inviter, 'id')].find(
      (v): v is string => typeof v === 'string',
    )
    if (inviter !== undefined) request.inviter_id = inviter
    if (entry.via_link === true) request.via_link = true
    if (typeof entry.created_at === 'string') request.created_at = entry.created_at
    if (user) {
      request.user = { id: userId, username: text(user.username), display_name: text(user.display_name) }
    }
    out.push(request)
  }
  return out
}
