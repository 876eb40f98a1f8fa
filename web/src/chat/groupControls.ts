// Pure parts of the group panel: which controls each role gets, mute labels and settings.
import { canManageMember, isForeverMute, mustTransferOwnership, mutedUntil, type Group, type GroupMember, type GroupSettings } from '../contacts/groupRules'
import type { InviteLink } from '../net/apiTypes'

export type MemberControl = 'unmute' | 'mute' | 'demote' | 'promote' | 'transfer' | 'remove'

/** The controls I get on one member's row, in their order on screen. */
export function memberControls(myRole: string | undefined, member: Pick<GroupMember, 'role' | 'muted_until'>, now: number, meId = '', memberId = ''): MemberControl[] {
  if (meId && meId === memberId) return []
  const out: MemberControl[] = []
  const manage = canManageMember(myRole, member.role)
  const owner = myRole === 'owner' && member.role !== 'owner'
  if (manage) out.push(mutedUntil(member, now) !== null ? 'unmute' : 'mute')
  if (owner) out.push(member.role === 'admin' ? 'demote' : 'promote')
  if (owner) out.push('transfer')
  if (manage) out.push('remove')
  return out
}

export type MuteLabel = { kind: 'forever' } | { kind: 'until'; at: number } | null

/** How a member's mute reads: none, for good (over 50 years ahead), or until a time. */
export function muteLabel(member: Pick<GroupMember, 'muted_until'>, now: number): MuteLabel {
  const until = mutedUntil(member, now)
  if (until === null) return null
  return isForeverMute(until, now) ? { kind: 'forever' } : { kind: 'until', at: until }
}

/** All settings with one replaced; absent ones count as off and 0. */
export function settingsWith<K extends keyof GroupSettings>(settings: GroupSettings | undefined, key: K, value: GroupSettings[K]): Required<GroupSettings> {
  const all: Required<GroupSettings> = {
    join_approval: settings?.join_approval === true,
    mute_all: settings?.mute_all === true,
    history_n: typeof settings?.history_n === 'number' ? settings.history_n : 0,
  }
  return { ...all, [key]: value }
}

export const myRoleIn = (group: Group | undefined, me: string): GroupMember['role'] =>
  group?.members.find((m) => m.user.id === me)?.role ?? 'member'

export const mustTransfer = (group: Group | undefined, me: string): boolean =>
  mustTransferOwnership(myRoleIn(group, me), group?.members.length ?? 0)

/** The contacts who may be added: not members yet. */
export function addCandidates<C extends { user_id: string }>(contacts: readonly C[], group: Group | undefined): C[] {
  const members = new Set((group?.members ?? []).map((m) => m.user.id))
  return contacts.filter((c) => !members.has(c.user_id))
}

/** A link's uses line parts: unlimited or with its maximum. */
export function linkUses(link: Pick<InviteLink, 'uses' | 'max_uses'>): { key: 'groupLinks.usesCountUnlimited' | 'groupLinks.usesCount'; uses: number; max?: number } {
  return link.max_uses === null || link.max_uses === undefined
    ? { key: 'groupLinks.usesCountUnlimited', uses: link.uses }
    : { key: 'groupLinks.usesCount', uses: link.uses, max: link.max_uses }
}
