// The notice that replaces the composer when the user may not post in a group.
import { dateTime } from '../ui/format'
import { isForeverMute, memberRestriction, type Group } from './groupRules'

type Translate = (key: string, values?: Record<string, unknown>) => string

/** The notice for `userId` in `group` at `now`, or the empty text when they may post. */
export function restrictionNotice(group: Group | undefined, userId: string, now: number, t: Translate): string {
  const r = memberRestriction(group, userId, now)
  if (!r) return ''
  if (r.reason === 'mute_all') return t('groupAdmin.allMuted')
  if (isForeverMute(r.until, now)) return t('groupAdmin.youMutedForever')
  return t('groupAdmin.youMuted', { date: dateTime(r.until) })
}
