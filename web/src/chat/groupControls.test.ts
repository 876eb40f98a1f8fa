import { describe, expect, it } from 'vitest'

import { FOREVER_MUTE_MS } from '../contacts/groupRules'
import type { Group } from '../contacts/groupRules'
import { addCandidates, memberControls, muteLabel, mustTransfer, settingsWith } from './groupControls'

const NOW = Date.parse('2026-06-01T12:00:00Z')
const later = (ms: number) => new Date(NOW + ms).toISOString()

describe('member controls per role', () => {
  it.each<[string, string, string, string | null, string[]]>([
    ['owner on a member', 'owner', 'member', null, ['mute', 'promote', 'transfer', 'remove']],
    ['owner on a muted admin', 'owner', 'admin', later(60_000), ['unmute', 'demote', 'transfer', 'remove']],
    ['owner on an owner', 'owner', 'owner', null, []],
    ['admin on a member', 'admin', 'member', null, ['mute', 'remove']],
    ['admin on a muted member', 'admin', 'member', later(60_000), ['unmute', 'remove']],
    ['admin on an admin', 'admin', 'admin', null, []],
    ['admin on the owner', 'admin', 'owner', null, []],
    ['member on anyone', 'member', 'member', null, []],
    ['an ended mute counts as none', 'admin', 'member', later(-1), ['mute', 'remove']],
  ])('%s', (_name, mine, theirs, muted, want) => {
    expect(memberControls(mine, { role: theirs as 'member', muted_until: muted }, NOW)).toEqual(want)
  })

  it('gives me no controls on my own row', () => {
    expect(memberControls('owner', { role: 'owner' }, NOW, 'me', 'me')).toEqual([])
  })
})

describe('mute labels', () => {
  it.each([
    ['not muted', null, null],
    ['forever', later(FOREVER_MUTE_MS), { kind: 'forever' }],
    ['one week', later(7 * 86_400_000), { kind: 'until', at: NOW + 7 * 86_400_000 }],
    ['just over 50 years', later(1_576_800_000_001), { kind: 'forever' }],
    ['exactly 50 years', later(1_576_800_000_000), { kind: 'until', at: NOW + 1_576_800_000_000 }],
  ])('%s', (_name, until, want) => {
    expect(muteLabel({ muted_until: until }, NOW)).toEqual(want)
  })
})

describe('group panel rules', () => {
  const member = (id: string, role: 'owner' | 'admin' | 'member') => ({ user: { id, username: id, display_name: id }, role })
  const group = (...members: ReturnType<typeof member>[]): Group => ({ id: 'g1', name: 'Team', members })

  it('makes an owner with other members transfer first; an owner alone may leave', () => {
    expect(mustTransfer(group(member('me', 'owner'), member('bob', 'member')), 'me')).toBe(true)
    expect(mustTransfer(group(member('me', 'owner')), 'me')).toBe(false)
    expect(mustTransfer(group(member('me', 'admin'), member('bob', 'owner')), 'me')).toBe(false)
  })

  it('sends every setting with the changed one replaced, absent ones as off and 0', () => {
    expect(settingsWith(undefined, 'mute_all', true)).toEqual({ join_approval: false, mute_all: true, history_n: 0 })
    expect(settingsWith({ join_approval: true, history_n: 25 }, 'history_n', 0)).toEqual({ join_approval: true, mute_all: false, history_n: 0 })
  })

  it('offers contacts who are not members yet', () => {
    const g = group(member('me', 'owner'), member('bob', 'member'))
    expect(addCandidates([{ user_id: 'bob' }, { user_id: 'cat' }], g)).toEqual([{ user_id: 'cat' }])
  })
})
