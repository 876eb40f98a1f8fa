import { describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import type { Group } from './groupRules'
import { restrictionNotice } from './restriction'

const NOW = Date.UTC(2026, 11, 19, 10, 0)
const t = i18n.global.t as (key: string, values?: Record<string, unknown>) => string

function group(role: 'owner' | 'admin' | 'member', mutedUntil: number | null, muteAll = false): Group {
  return {
    id: 'g',
    name: 'G',
    members: [{ user: { id: 'me', username: '', display_name: 'Me' }, role, muted_until: mutedUntil === null ? null : new Date(mutedUntil).toISOString() }],
    settings: { join_approval: false, mute_all: muteAll, history_n: 0 },
  }
}

describe('restrictionNotice', () => {
  it.each([
    ['a plain member', group('member', null), ''],
    ['a member whose mute ended', group('member', NOW - 1), ''],
    ['a member muted for an hour', group('member', NOW + 3_600_000), 'You have been muted in this group until '],
    ['a member muted for 100 years', group('member', NOW + 3_153_600_000_000), 'You have been muted in this group.'],
    ['a member under mute_all', group('member', null, true), 'Only the owner and admins can send messages right now.'],
    ['an own mute before mute_all', group('member', NOW + 60_000, true), 'You have been muted in this group until '],
    ['an admin under mute_all', group('admin', NOW + 60_000, true), ''],
    ['someone not in the group', { ...group('member', NOW + 60_000), members: [] }, ''],
  ])('%s', (_what, g, text) => {
    const notice = restrictionNotice(g, 'me', NOW, t)
    if (text.endsWith(' ')) {
      expect(notice.startsWith(text)).toBe(true)
      expect(notice.length).toBeGreaterThan(text.length + 4)
    } else expect(notice).toBe(text)
  })
})
