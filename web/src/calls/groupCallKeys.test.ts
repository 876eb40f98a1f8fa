import { describe, expect, it } from 'vitest'

import {
  type CallKeyEffect,
  e2eeStatus,
  type ErrorBurst,
  GroupCallKeys,
  keySlot,
  noteDecryptError,
  type RosterEntry,
} from './groupCallKeys'

const ME = 'ann:a1'
const everyone = () => true
const key = (n: number) => String(n).padStart(43, 'k')

function keeper(o: { start?: boolean; me?: string } = {}) {
  const clock = { now: 0 }
  let made = 0
  const k = new GroupCallKeys(o.me ?? ME, {
    now: () => clock.now,
    newKey: () => key(++made),
    start: o.start ? { key: key(0), from: 'bob:b1' } : undefined,
  })
  return { k, clock }
}

const roster = (...entries: [string, number][]): RosterEntry[] =>
  entries.map(([identity, joinedAt]) => ({ identity, joinedAt }))
const sent = (effects: CallKeyEffect[]) =>
  effects.filter((e) => e.type === 'sendKey').map((e) => [...e.identities].sort())
const installed = (effects: CallKeyEffect[]) => effects.filter((e) => e.type === 'install').map((e) => e.gen)

describe('GroupCallKeys leader', () => {
  it.each<[string, RosterEntry[], string]>([
    ['earliest join leads', roster(['bob:b1', 20], [ME, 10], ['cat:c1', 5]), 'cat:c1'],
    ['same millisecond: smaller identity', roster(['bob:b1', 10], [ME, 10]), ME],
    ['same millisecond, other order', roster(['cat:c1', 10], ['bob:b1', 10], [ME, 11]), 'bob:b1'],
    ['unknown time never leads while a known one is present', roster(['aaa:a0', Infinity], ['zed:z1', 99]), 'zed:z1'],
    ['non-finite times count as unknown', roster(['aaa:a0', NaN], ['zed:z1', 99]), 'zed:z1'],
    ['all unknown: smaller identity', roster(['bob:b1', Infinity]), ME],
    ['me missing from the roster is added as unknown', roster(['bob:b1', 50]), 'bob:b1'],
    ['duplicates keep the earliest time', roster(['bob:b1', 50], [ME, 20], ['bob:b1', 10]), 'bob:b1'],
    ['identities without a user never lead', roster(['nocolon', 1], [':x', 2], ['y:', 3], [ME, 9]), ME],
  ])('%s', (_name, entries, leader) => {
    const { k } = keeper()
    expect(() => k.setRoster(entries, everyone)).not.toThrow()
    expect(k.leader()).toBe(leader)
  })

  it('ignores participants who are not members, but always counts me', () => {
    const { k } = keeper()
    k.setRoster(roster(['eve:e1', 1], [ME, 5], ['bob:b1', 6]), (u) => u === 'bob')
    expect(k.leader()).toBe(ME)
    expect(k.others()).toEqual(['bob:b1'])
  })
})

describe('GroupCallKeys rotation', () => {
  it('a lone leader makes generation 1 at once and sends nothing', () => {
    const { k } = keeper()
    const out = k.setRoster(roster([ME, 1]), everyone)
    expect(out).toEqual([{ type: 'install', key: key(1), gen: 1 }])
    expect(k.waiting).toBe(false)
    // a leader that already holds the invite's key keeps it
    const started = keeper({ start: true })
    expect(started.k.setRoster(roster([ME, 1]), everyone)).toEqual([])
    expect(started.k.gen).toBe(0)
  })

  it('rekeys for exactly the new others within the debounce, never pushed back', () => {
    const { k, clock } = keeper({ start: true })
    k.setRoster(roster([ME, 1], ['bob:b1', 2]), everyone)
    expect(k.rotateAt).toBe(1_000)
    clock.now = 1_000
    const first = k.tick()
    expect(installed(first)).toEqual([1])
    expect(sent(first)).toEqual([['bob:b1']])

    clock.now = 5_000
    k.setRoster(roster([ME, 1], ['bob:b1', 2], ['cat:c1', 4_900]), everyone)
    clock.now = 5_600
    k.setRoster(roster([ME, 1], ['bob:b1', 2], ['cat:c1', 4_900], ['dan:d1', 5_550]), everyone)
    expect(k.rotateAt).toBe(6_000)
    clock.now = 5_999
    expect(k.tick()).toEqual([])
    clock.now = 6_000
    const second = k.tick()
    expect(second[0]).toEqual({ type: 'install', key: key(2), gen: 2 })
    expect(sent(second)).toEqual([['bob:b1', 'cat:c1', 'dan:d1']])
    expect(keySlot(17)).toBe(1)

    // a leave: the leaver is not among the targets
    clock.now = 9_000
    k.setRoster(roster([ME, 1], ['cat:c1', 4_900], ['dan:d1', 5_550]), everyone)
    clock.now = 10_000
    expect(sent(k.tick())).toEqual([['cat:c1', 'dan:d1']])
    // no change, no rotation
    expect(k.setRoster(roster([ME, 1], ['dan:d1', 5_550], ['cat:c1', 4_900]), everyone)).toEqual([])
    expect(k.rotationPending).toBe(false)
  })

  it('rekeys when a member is removed from the group while still in the room', () => {
    const { k, clock } = keeper({ start: true })
    k.setRoster(roster([ME, 1], ['bob:b1', 2], ['cat:c1', 3]), everyone)
    clock.now = 1_000
    k.tick()
    k.setRoster(roster([ME, 1], ['bob:b1', 2], ['cat:c1', 3]), (u) => u !== 'cat')
    clock.now = 2_000
    expect(sent(k.tick())).toEqual([['bob:b1']])
  })

  it('drops a scheduled rotation when somebody earlier arrives', () => {
    const { k, clock } = keeper({ start: true })
    k.setRoster(roster([ME, 10], ['bob:b1', 20]), everyone)
    k.setRoster(roster([ME, 10], ['bob:b1', 20], ['cat:c1', 5]), everyone)
    expect(k.rotationPending).toBe(false)
    clock.now = 1_000
    expect(k.tick()).toEqual([])
    expect(k.isLeader).toBe(false)
  })
})

describe('GroupCallKeys received keys', () => {
  it.each<[string, [string, number][], [string, number][], number[]]>([
    ['a higher gen from the leader is taken', [['bob:b1', 3]], [], [3]],
    ['a repeated gen from the same leader is ignored', [['bob:b1', 3], ['bob:b1', 3]], [], [3]],
    ['a lower gen from the same leader is ignored', [['bob:b1', 3], ['bob:b1', 2]], [], [3]],
    ['my own key is ignored', [[ME, 9]], [], []],
    ['a non-leader key is kept, not used', [['cat:c1', 7]], [], []],
    ['a lower gen from a new leader is taken', [['bob:b1', 5]], [['cat:c1', 2]], [5, 2]],
  ])('%s', (_name, before, afterLeaderChange, gens) => {
    const { k } = keeper({ start: true })
    k.setRoster(roster(['bob:b1', 1], [ME, 5], ['cat:c1', 6]), everyone)
    const got: number[] = []
    for (const [from, gen] of before) got.push(...installed(k.onKey(from, gen, key(gen))))
    if (afterLeaderChange.length) {
      k.setRoster(roster([ME, 5], ['cat:c1', 6]), everyone)
      k.setRoster(roster(['cat:c1', 6], [ME, 7]), everyone)
      for (const [from, gen] of afterLeaderChange) got.push(...installed(k.onKey(from, gen, key(gen))))
    }
    expect(got).toEqual(gens)
  })

  it('uses a key kept from a would-be leader at once when it takes over', () => {
    const { k } = keeper({ start: true })
    k.setRoster(roster(['bob:b1', 1], ['cat:c1', 2], [ME, 5]), everyone)
    k.onKey('cat:c1', 4, key(4))
    k.onKey('cat:c1', 3, key(3))
    expect(k.gen).toBe(0)
    const out = k.setRoster(roster(['cat:c1', 2], [ME, 5]), everyone)
    expect(out).toEqual([{ type: 'install', key: key(4), gen: 4 }])
    expect([k.gen, k.from, k.pending.size]).toEqual([4, 'cat:c1', 0])
  })

  it('follows a leader that left and came back counting from 1 again', () => {
    const { k } = keeper({ start: true })
    k.setRoster(roster(['bob:b1', 1], [ME, 5]), everyone)
    expect(installed(k.onKey('bob:b1', 3, key(3)))).toEqual([3])
    k.onKey('bob:b1', 4, key(4))
    k.setRoster(roster([ME, 5]), everyone)
    k.setRoster(roster([ME, 5], ['bob:b1', 2]), everyone)
    expect(installed(k.onKey('bob:b1', 1, key(11)))).toEqual([1])
    expect(k.key).toBe(key(11))
  })

  it('forgets a key kept from somebody who left', () => {
    const { k } = keeper({ start: true })
    k.setRoster(roster(['cat:c1', 1], ['bob:b1', 2], [ME, 5]), everyone)
    k.onKey('bob:b1', 9, key(9))
    k.setRoster(roster(['cat:c1', 1], [ME, 5]), everyone)
    k.setRoster(roster(['cat:c1', 1], ['bob:b1', 3], [ME, 5]), everyone)
    k.onKey('bob:b1', 1, key(1))
    expect(k.setRoster(roster(['bob:b1', 3], [ME, 5]), everyone)).toEqual([{ type: 'install', key: key(1), gen: 1 }])
  })

  it('ignores malformed keys and generations', () => {
    const { k } = keeper({ start: true })
    k.setRoster(roster(['bob:b1', 1], [ME, 5]), everyone)
    for (const [gen, text] of [[0, key(1)], [1.5, key(1)], [2 ** 53, key(1)], [2, 'short']] as const) {
      expect(k.onKey('bob:b1', gen, text)).toEqual([])
    }
    expect(k.gen).toBe(0)
  })
})

describe('e2eeStatus', () => {
  const group = (o: Partial<Parameters<typeof e2eeStatus>[0]> = {}) => ({
    group: true,
    waiting: false,
    mediaUpAt: 0,
    remotes: 1,
    bursts: new Map<string, ErrorBurst>(),
    ...o,
  })

  it('marks a participant failing after 3 s of errors and clears it 6 s after the last', () => {
    let bursts = new Map<string, ErrorBurst>()
    const at = (now: number) => e2eeStatus(group({ bursts }), now)
    bursts = noteDecryptError(bursts, 'bob:b1', 0)
    bursts = noteDecryptError(bursts, 'bob:b1', 2_000)
    expect(at(2_000).status).toBe('ok')
    bursts = noteDecryptError(bursts, 'bob:b1', 4_000)
    expect(at(4_000)).toEqual({ status: 'decrypt_error', failing: ['bob:b1'] })
    expect(at(9_999).status).toBe('decrypt_error')
    expect(at(10_000)).toEqual({ status: 'ok', failing: [] })
  })

  it('starts a new burst after a gap of the window', () => {
    let bursts = noteDecryptError(new Map(), 'bob:b1', 0)
    bursts = noteDecryptError(bursts, 'bob:b1', 2_999)
    bursts = noteDecryptError(bursts, 'bob:b1', 8_999)
    expect(bursts.get('bob:b1')).toEqual({ first: 8_999, last: 8_999 })
    bursts = noteDecryptError(bursts, 'cat:c1', 20_000)
    expect([...bursts.keys()]).toEqual(['cat:c1'])
  })

  it.each<[string, Partial<Parameters<typeof e2eeStatus>[0]>, number, string]>([
    ['waiting before 15 s', { waiting: true }, 14_999, 'waiting'],
    ['no key 15 s after the media came up with someone there', { waiting: true }, 15_000, 'no_key'],
    ['still waiting when alone', { waiting: true, remotes: 0 }, 60_000, 'waiting'],
    ['still waiting while the media is down', { waiting: true, mediaUpAt: null }, 60_000, 'waiting'],
    ['direct calls are always ok', { group: false, waiting: true }, 60_000, 'ok'],
  ])('%s', (_name, o, now, status) => {
    expect(e2eeStatus(group(o), now).status).toBe(status)
  })
})
