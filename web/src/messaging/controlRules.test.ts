import { describe, expect, it } from 'vitest'

import {
  applyCtlTo,
  canEdit,
  canRecall,
  isValidReaction,
  matchingTombstone,
  mergeTombstones,
  parseChoices,
  parseDeleteIds,
  recallApplies,
  statusMayMove,
  WEEK_MS,
  type ControlAction,
  type Tombstone,
} from './controlRules'
import type { Message, MessageStatus } from './records'

const ME = 'me'

function msg(over: Partial<Message> = {}): Message {
  return {
    id: 'M1',
    conv_id: 'u:bob',
    sender_user: 'bob',
    sender_device: 'b1',
    type: 'text',
    body: { text: 'hi' },
    ts: 1_000_000,
    status: 'received',
    ...over,
  }
}

const act = (type: string, body: Record<string, unknown>, over: Partial<ControlAction> = {}): ControlAction => ({
  type,
  target: 'M1',
  conv: 'u:bob',
  from: 'bob',
  ts: 1_000_500,
  body,
  ...over,
})

const poll = (over: Partial<Message> = {}) =>
  msg({ type: 'poll', body: { question: 'Lunch?', options: ['a', 'b', 'c'] }, ...over })

describe('applyCtlTo: last writer wins', () => {
  it.each([
    ['a later reaction replaces an earlier one', { reactions: { bob: { e: '👍', ts: 10 } } }, act('reaction', { emoji: '❤️' }, { ts: 20 }), true, { e: '❤️', ts: 20 }],
    ['an older reaction changes nothing', { reactions: { bob: { e: '👍', ts: 30 } } }, act('reaction', { emoji: '❤️' }, { ts: 20 }), false, { e: '👍', ts: 30 }],
    ['same ts, other emoji: the second wins', { reactions: { bob: { e: '👍', ts: 20 } } }, act('reaction', { emoji: '❤️' }, { ts: 20 }), true, { e: '❤️', ts: 20 }],
    ['same ts, same emoji: nothing', { reactions: { bob: { e: '👍', ts: 20 } } }, act('reaction', { emoji: '👍' }, { ts: 20 }), false, { e: '👍', ts: 20 }],
    ['removing a reaction never set: nothing', {}, act('reaction', { emoji: '' }), false, undefined],
    ['a removal keeps an empty entry', { reactions: { bob: { e: '👍', ts: 10 } } }, act('reaction', { emoji: '' }, { ts: 20 }), true, { e: '', ts: 20 }],
  ])('%s', (_name, over, action, changed, entry) => {
    const m = msg(over as Partial<Message>)
    expect(applyCtlTo(m, action, ME)).toBe(changed)
    expect(m.reactions?.bob).toEqual(entry)
  })

  it.each([
    ['in time from the sender', {}, act('edit', { text: 'new' }, { ts: 1_000_000 + 960_000 }), true],
    ['16 min and 1 ms late', {}, act('edit', { text: 'new' }, { ts: 1_000_000 + 960_001 }), false],
    ['from someone else', {}, act('edit', { text: 'new' }, { from: 'eve' }), false],
    ['older than the last edit', { edited: true, edited_ts: 1_000_600 }, act('edit', { text: 'new' }), false],
    ['blank text', {}, act('edit', { text: '   ' }), false],
    ['too long', {}, act('edit', { text: 'x'.repeat(16_001) }), false],
    ['on a recalled message', { recalled: true }, act('edit', { text: 'new' }), false],
    ['on a poll', { type: 'poll' }, act('edit', { text: 'new' }), false],
    ['in another conversation', {}, act('edit', { text: 'new' }, { conv: 'u:eve' }), false],
  ])('edit %s', (_name, over, action, changed) => {
    const m = msg({ body: { text: 'old', link: { url: 'x' } }, ...(over as Partial<Message>) })
    expect(applyCtlTo(m, action, ME)).toBe(changed)
    if (changed) expect(m).toMatchObject({ body: { text: 'new', link: { url: 'x' } }, edited: true, edited_ts: action.ts })
  })

  it.each([
    ['a first vote', {}, act('vote', { choices: [2, 0, 2] }), true, [0, 2]],
    ['two choices in a single-choice poll', { body: { question: 'q', options: ['a', 'b'] } }, act('vote', { choices: [0, 1] }), false, undefined],
    ['a choice out of range', {}, act('vote', { choices: [3] }), false, undefined],
    ['an empty vote withdraws', { votes: { bob: { c: [1], ts: 10 } } }, act('vote', { choices: [] }), true, []],
    ['an older vote', { votes: { bob: { c: [1], ts: 2_000_000 } } }, act('vote', { choices: [0] }), false, [1]],
  ])('vote: %s', (_name, over, action, changed, choices) => {
    const m = poll({ body: { question: 'q', options: ['a', 'b', 'c'], multi: true }, ...(over as Partial<Message>) })
    expect(applyCtlTo(m, action, ME)).toBe(changed)
    expect(m.votes?.bob?.c).toEqual(choices)
  })

  it('keeps the earliest poll close and only from the poll sender', () => {
    const m = poll()
    expect(applyCtlTo(m, act('poll_close', {}, { ts: 500, from: 'eve' }), ME)).toBe(false)
    expect(applyCtlTo(m, act('poll_close', {}, { ts: 500 }), ME)).toBe(true)
    expect(applyCtlTo(m, act('poll_close', {}, { ts: 400 }), ME)).toBe(true)
    expect(applyCtlTo(m, act('poll_close', {}, { ts: 450 }), ME)).toBe(false)
    expect(m.closed_ts).toBe(400)
  })

  it('pins last writer wins and ignores a non-boolean', () => {
    const m = msg()
    expect(applyCtlTo(m, act('pin', { on: 'yes' }), ME)).toBe(false)
    expect(applyCtlTo(m, act('pin', { on: true }, { ts: 10 }), ME)).toBe(true)
    expect(applyCtlTo(m, act('pin', { on: false }, { ts: 10, from: 'me' }), ME)).toBe(false)
    expect(applyCtlTo(m, act('pin', { on: false }, { ts: 11, from: 'me' }), ME)).toBe(true)
    expect(m.pin).toEqual({ on: false, ts: 11, by: 'me' })
  })

  it.each([
    ['my other device opened a view-once from bob', { sender_user: 'bob' }, 'me', { viewed: true, body: { kind: 'image' } }],
    ['bob opened my view-once', { sender_user: 'me' }, 'bob', { opened: true, body: { kind: 'image', file_id: 'f' } }],
    ['bob reports opening his own', { sender_user: 'bob' }, 'bob', { body: { kind: 'image', file_id: 'f' } }],
  ])('viewed: %s', (_name, over, from, want) => {
    const m = msg({ type: 'view_once', body: { kind: 'image', file_id: 'f' }, ...over })
    applyCtlTo(m, act('viewed', {}, { from }), ME)
    expect(m).toMatchObject(want)
    if (!('viewed' in want)) expect(m.viewed).toBeUndefined()
  })

  it('stops a live share of its sender with its last position, earliest stop kept', () => {
    const m = msg({ type: 'live_location', body: { lat: 1, lng: 2, until: 2_000_000 }, live_last: { lat: 1, lng: 2, ts: 100 } })
    expect(applyCtlTo(m, act('live_stop', { lat: 3, lng: 4 }, { from: 'eve' }), ME)).toBe(false)
    expect(applyCtlTo(m, act('live_stop', { lat: 3, lng: 4 }, { ts: 500 }), ME)).toBe(true)
    expect(m).toMatchObject({ live_stopped: 500, live_last: { lat: 3, lng: 4, ts: 500 } })
    expect(applyCtlTo(m, act('live_stop', {}, { ts: 600 }), ME)).toBe(false)
  })
})

describe('time windows', () => {
  const sent = msg({ sender_user: ME, status: 'sent', ts: 0 })
  it.each([
    [119_999, true],
    [120_000, true],
    [121_000, false],
  ])('recall %i ms after sending: %s', (now, ok) => expect(canRecall(sent, ME, now)).toBe(ok))

  it.each([
    [150_000, true],
    [151_000, false],
  ])('a receiver applies a recall %i ms after the message: %s', (ts, ok) => {
    expect(recallApplies(msg({ ts: 0 }), 'bob', 'u:bob', ts)).toBe(ok)
    expect(recallApplies(msg({ ts: 0 }), 'eve', 'u:bob', ts)).toBe(false)
  })

  it.each([
    [899_000, {}, true],
    [901_000, {}, false],
    [1_000, { status: 'sending' as const }, false],
    [1_000, { fwd: true as const }, false],
  ])('edit at %i ms', (now, over, ok) => expect(canEdit({ ...sent, ...over }, ME, now)).toBe(ok))
})

describe('input rules', () => {
  it.each([
    ['👍', true],
    ['❤️', true],
    ['🇩🇪', true],
    ['1️⃣', true],
    ['👨‍👩‍👧', true],
    ['a', false],
    ['', false],
    ['👍 ', false],
    ['👍\u0000', false],
    ['😀'.repeat(17), false],
    [5, false],
  ])('reaction %j valid: %s', (emoji, ok) => expect(isValidReaction(emoji)).toBe(ok))

  it.each([
    [[1, 1], false, [1]],
    [[0, 1], false, null],
    [[0, 1], true, [0, 1]],
    [[], false, []],
    [[1.5], true, null],
    [[-1], true, null],
    ['0', true, null],
  ])('choices %j (multi %s)', (choices, multi, want) =>
    expect(parseChoices(choices, { options: ['a', 'b'], multi })).toEqual(want))

  it.each([
    [{ ids: ['a', 'b', 'a'] }, ['a', 'b']],
    [{ ids: [] }, null],
    [{ ids: Array.from({ length: 101 }, (_, i) => 'x' + i) }, null],
    [{ ids: ['x'.repeat(65)] }, null],
    [{ ids: ['a', 7] }, null],
    [{}, null],
  ])('delete ids %#', (body, want) => expect(parseDeleteIds(body)).toEqual(want))
})

describe('status order', () => {
  it.each<[MessageStatus, MessageStatus, boolean]>([
    ['sending', 'sent', true],
    ['sending', 'delivered', true],
    ['sent', 'delivered', true],
    ['delivered', 'read', true],
    ['delivered', 'sent', false],
    ['read', 'delivered', false],
    ['sending', 'failed', true],
    ['sent', 'failed', false],
    ['delivered', 'failed', false],
    ['received', 'read', true],
    ['undecryptable', 'read', false],
  ])('%s → %s: %s', (from, to, ok) => expect(statusMayMove(from, to)).toBe(ok))
})

describe('tombstones', () => {
  const t = (over: Partial<Tombstone>): Tombstone => ({ id: 'M1', conv: 'g:team', from: 'bob', mod: false, ts: 0, ...over })

  it('drops week-old entries and older ones of the same id and sender, keeps 2,000', () => {
    const now = WEEK_MS + 10
    const old = t({ id: 'old', ts: 5 })
    const dup = t({ id: 'M1', ts: now - 5 })
    const other = t({ id: 'M1', from: 'carol', ts: now - 5 })
    const merged = mergeTombstones([old, dup, other], [t({ ts: now })], now)
    expect(merged).toEqual([other, t({ ts: now })])
    const many = Array.from({ length: 2_100 }, (_, i) => t({ id: 'x' + i, ts: now }))
    expect(mergeTombstones([], many, now)).toHaveLength(2_000)
  })

  it.each([
    ['the author deleted it', t({}), { sender_user: 'bob' }, 0],
    ['another member cannot delete it', t({ from: 'carol' }), { sender_user: 'bob' }, -1],
    ['a moderator can', t({ from: 'carol', mod: true }), { sender_user: 'bob' }, 0],
    ['I can from another device', t({ from: ME }), { sender_user: 'bob' }, 0],
    ['another conversation', t({ conv: 'g:other' }), { sender_user: 'bob' }, -1],
  ])('a late group message is removed when %s', (_name, stone, over, want) => {
    expect(matchingTombstone(msg({ conv_id: 'g:team', ...over }), [stone], ME)).toBe(want)
  })
})
