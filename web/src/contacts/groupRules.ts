// Roles, member mutes and posting restrictions in groups.
import { errorText } from '../app/errorText'
import { i18n } from '../app/i18n'
import { ApiError } from '../net/apiError'

export type Role = 'owner' | 'admin' | 'member'

export interface GroupMember {
  user: { id: string; username: string; display_name: string }
  role: Role
  muted_until?: string | null
  joined_at?: string
}

export interface GroupSettings {
  join_approval?: boolean
  mute_all?: boolean
  history_n?: number
}

export interface Group {
  id: string
  name: string
  announcement?: string
  members: GroupMember[]
  settings?: GroupSettings
  joined_at?: string
}

export const MUTE_DURATIONS: Record<string, number | null> = {
  '10m': 10,
  '1h': 60,
  '12h': 720,
  '1d': 1_440,
  '1w': 10_080,
  forever: null,
}
export const FOREVER_MUTE_MS = 3_153_600_000_000
export const FOREVER_TEST_MS = 1_576_800_000_000
export const LINK_LIFETIMES: Record<string, number> = { '1h': 3_600, '1d': 86_400, '7d': 604_800, '30d': 2_592_000 }
export const DEFAULT_LINK_LIFETIME = 604_800
export const LINK_MAX_USES: (number | null)[] = [null, 1, 10, 50, 100]
export const HISTORY_CHOICES = [0, 10, 25, 50, 100]

export const isModerator = (role: string | undefined): boolean => role === 'owner' || role === 'admin'

export function canManageMember(myRole: string | undefined, theirRole: string | undefined): boolean {
  if (myRole === 'owner') return theirRole !== 'owner'
  if (myRole === 'admin') return theirRole === 'member'
  return false
}

/** The end of a running mute in ms, or null. */
export function mutedUntil(member: Pick<GroupMember, 'muted_until'> | undefined, now: number): number | null {
  const raw = member?.muted_until
  if (typeof raw !== 'string') return null
  const at = Date.parse(raw)
  return Number.isFinite(at) && at > now ? at : null
}

export function muteUntil(minutes: number | null, now: number): string {
  return new Date(minutes === null ? now + FOREVER_MUTE_MS : now + minutes * 60_000).toISOString()
}

export const isForeverMute = (until: number, now: number): boolean => until - now > FOREVER_TEST_MS

export type Restriction = { reason: 'muted'; until: number } | { reason: 'mute_all' } | null

/** Why `userId` may not post in `group` now, or null. */
export function memberRestriction(group: Group | undefined, userId: string, now: number): Restriction {
  const member = group?.members.find((m) => m.user.id === userId)
  if (!group || !member || isModerator(member.role)) return null
  const until = mutedUntil(member, now)
  if (until !== null) return { reason: 'muted', until }
  if (group.settings?.mute_all === true) return { reason: 'mute_all' }
  return null
}

export const mustTransferOwnership = (role: string | undefined, memberCount: number): boolean =>
  role === 'owner' && memberCount > 1

export function groupLinkErrorText(error: unknown): string {
  if (error instanceof ApiError && error.code) {
    const key = `groupLinks.errors.${error.code}`
    if (i18n.global.te(key, 'en')) return i18n.global.t(key)
  }
  return errorText(error)
}
