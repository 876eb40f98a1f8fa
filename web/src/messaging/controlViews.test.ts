import { describe, expect, it } from 'vitest'

import { canOpenViewOnce, canPin, myReaction, pinnedMessages, reactionSummary, tallyPoll } from './controlViews'
import type { Message } from './records'

const poll = (over: Partial<Message>): Pick<Message, 'body' | 'votes' | 'closed_ts'> => ({
  body: { question: 'q', options: ['a', 'b', 'c'], multi: true },
  ...over,
})

describe('view helpers', () => {
  it('tallies votes in time order, skipping empty ones and those after the close', () => {
    const t = tallyPoll(
      poll({
        votes: { carol: { c: [0, 2], ts: 30 }, bob: { c: [0], ts: 10 }, me: { c: [], ts: 20 }, late: { c: [1], ts: 60 } },
        closed_ts: 50,
      }),
      'me',
    )
    expect(t).toEqual({ counts: [2, 0, 1], voters: [['bob', 'carol'], [], ['carol']], people: 2, mine: [] })
  })

  it('groups reactions, most used first, then the earliest, without removed ones', () => {
    const groups = reactionSummary(
      { a: { e: '❤️', ts: 5 }, b: { e: '👍', ts: 3 }, me: { e: '❤️', ts: 1 }, c: { e: '', ts: 0 }, d: { e: '😂', ts: 2 } },
      'me',
    )
    expect(groups).toEqual([
      { emoji: '❤️', users: ['me', 'a'], mine: true },
      { emoji: '😂', users: ['d'], mine: false },
      { emoji: '👍', users: ['b'], mine: false },
    ])
    expect(myReaction({ reactions: { me: { e: '❤️', ts: 1 } } }, 'me')).toBe('❤️')
    expect(myReaction({}, 'me')).toBe('')
  })

  it('lists pins newest first, at most 20, without unpinned or recalled ones', () => {
    const pins = Array.from({ length: 25 }, (_, i) => ({ id: 'p' + i, pin: { on: true, ts: i, by: 'x' } }))
    const list = pinnedMessages([...pins, { id: 'off', pin: { on: false, ts: 99, by: 'x' } }, { id: 'r', recalled: true as const, pin: { on: true, ts: 98, by: 'x' } }])
    expect(list.map((m) => m.id)).toEqual(pins.slice(5).reverse().map((p) => p.id))
  })

  it.each([
    ['u:bob', undefined, true],
    ['g:team', 'member', false],
    ['g:team', 'admin', true],
    ['g:team', 'owner', true],
  ] as const)('pinning in %s as %s: %s', (conv, role, ok) => expect(canPin(conv, role)).toBe(ok))

  it('opens a view-once from someone else only once and only while it has a file', () => {
    const m: Message = { id: 'v', conv_id: 'u:bob', sender_user: 'bob', sender_device: 'b1', type: 'view_once', body: { kind: 'image', file_id: 'f' }, ts: 0, status: 'received' }
    expect(canOpenViewOnce(m, 'me')).toBe(true)
    expect(canOpenViewOnce({ ...m, viewed: true }, 'me')).toBe(false)
    expect(canOpenViewOnce({ ...m, body: { kind: 'image' } }, 'me')).toBe(false)
    expect(canOpenViewOnce(m, 'bob')).toBe(false)
  })
})
