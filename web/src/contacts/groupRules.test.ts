import { describe, expect, it } from 'vitest'

import { ApiError } from '../net/apiError'
import {
  canManageMember,
  FOREVER_MUTE_MS,
  type Group,
  groupLinkErrorText,
  isForeverMute,
  memberRestriction,
  muteUntil,
  mutedUntil,
  mustTransferOwnership,
} from './groupRules'
import { isAddCode, requestRisk } from './people'

const NOW = Date.parse('2026-01-01T00:00:00Z')
const YEAR = 365 * 86_400_000

describe('roles', () => {
  it.each([
    ['owner', 'owner', false],
    ['owner', 'admin', true],
    ['owner', 'member', true],
    ['admin', 'owner', false],
    ['admin', 'admin', false],
    ['admin', 'member', true],
    ['member', 'member', false],
    [undefined, 'member', false],
  ])('%s manages %s: %s', (mine, theirs, yes) => expect(canManageMember(mine, theirs)).toBe(yes))

  it('asks an owner to transfer only when others remain', () => {
    expect([mustTransferOwnership('owner', 1), mustTransferOwnership('owner', 2), mustTransferOwnership('admin', 5)]).toEqual([
      false,
      true,
      false,
    ])
  })
})

describe('mutes', () => {
  it('sets a forever mute 100 years ahead and tells it from long ones by the 50-year line', () => {
    const forever = Date.parse(muteUntil(null, NOW))
    expect(forever - NOW).toBe(FOREVER_MUTE_MS)
    expect(forever - NOW).toBe(100 * YEAR)
    expect(isForeverMute(forever, NOW)).toBe(true)
    expect(isForeverMute(NOW + 50 * YEAR, NOW)).toBe(false)
    expect(isForeverMute(NOW + 50 * YEAR + 1, NOW)).toBe(true)
    expect(Date.parse(muteUntil(10, NOW)) - NOW).toBe(600_000)
  })

  it.each([
    [undefined, null],
    [null, null],
    ['not a time', null],
    [new Date(NOW).toISOString(), null],
    [new Date(NOW - 1).toISOString(), null],
    [new Date(NOW + 1).toISOString(), NOW + 1],
  ])('muted_until %j → %j', (raw, until) => expect(mutedUntil({ muted_until: raw }, NOW)).toBe(until))
})

describe('memberRestriction', () => {
  const soon = new Date(NOW + 60_000).toISOString()
  const group = (role: 'owner' | 'admin' | 'member', muted: string | null, muteAll: boolean): Group => ({
    id: 'g',
    name: 'G',
    members: [{ user: { id: 'me', username: '', display_name: '' }, role, muted_until: muted }],
    settings: { mute_all: muteAll },
  })
  it.each([
    ['admin under mute_all and a mute', group('admin', soon, true), null],
    ['owner under mute_all', group('owner', null, true), null],
    ['muted member under mute_all', group('member', soon, true), { reason: 'muted', until: NOW + 60_000 }],
    ['member whose mute ran out', group('member', new Date(NOW - 1).toISOString(), false), null],
    ['member under mute_all', group('member', null, true), { reason: 'mute_all' }],
    ['plain member', group('member', null, false), null],
    ['group without settings', { ...group('member', null, false), settings: undefined }, null],
  ])('%s', (_, g, answer) => expect(memberRestriction(g, 'me', NOW)).toEqual(answer))

  it('knows nothing of missing groups or members', () => {
    expect(memberRestriction(undefined, 'me', NOW)).toBeNull()
    expect(memberRestriction(group('member', soon, true), 'other', NOW)).toBeNull()
  })
})

describe('requestRisk', () => {
  it.each([
    [{ account_age: 'under_week' }, 'high'],
    [{ account_age: 'under_month', mutual_groups: 0, source: 'search' }, 'high'],
    [{ account_age: 'under_month', mutual_groups: 1 }, 'normal'],
    [{ account_age: 'under_week', source: 'qr' }, 'normal'],
    [{ account_age: 'under_week', source: 'link' }, 'normal'],
    [{ account_age: 'under_year' }, 'normal'],
    [{}, 'normal'],
  ] as const)('%j → %s', (request, risk) => expect(requestRisk(request)).toBe(risk))

  it('accepts only four digits as an add code', () => {
    expect(['1234', '0000', '123', '12345', '12a4', ' 1234', '١٢٣٤'].map(isAddCode)).toEqual([true, true, false, false, false, false, false])
  })
})

describe('groupLinkErrorText', () => {
  it('names the link errors and falls back to the general text', () => {
    expect(groupLinkErrorText(new ApiError(400, 'too_many_links', 'x'))).toBe('This group already has 20 active links. Revoke one first.')
    expect(groupLinkErrorText(new ApiError(404, 'invalid_link', 'x'))).toBe('This invite link is invalid or has expired.')
    expect(groupLinkErrorText(new ApiError(500, 'boom', 'server says boom'))).toBe('server says boom')
  })
})
