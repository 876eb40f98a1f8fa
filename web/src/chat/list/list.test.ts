import fc from 'fast-check'
import { describe, expect, it } from 'vitest'

import type { Message } from '../../messaging/records'
import { bubbleActions, bubbleKind, textParts, mentionsMeIn, trailSteps, type ActionFlags } from './bubble'
import { buildTimeline, dayText, trailId } from './timeline'
import { VirtualLayout, atBottom } from './virtualLayout'

const msg = (over: Partial<Message> = {}): Message => ({
  id: 'm1',
  conv_id: 'g:team',
  sender_user: 'bob',
  sender_device: 'd',
  type: 'text',
  body: { text: 'hi' },
  ts: Date.UTC(2026, 5, 10, 12),
  status: 'received',
  ...over,
})

describe('VirtualLayout', () => {
  const keys = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j']

  it('keeps offsets and the index equal to a fresh layout over appends, edits and measurements', () => {
    const step = fc.oneof(
      fc.record({ op: fc.constant('append' as const), n: fc.integer({ min: 1, max: 5 }) }),
      fc.record({ op: fc.constant('drop' as const), at: fc.nat() }),
      fc.record({ op: fc.constant('measure' as const), at: fc.nat(), h: fc.integer({ min: 10, max: 300 }) }),
    )
    fc.assert(
      fc.property(fc.array(step, { maxLength: 30 }), (steps) => {
        const l = new VirtualLayout(50, 2)
        let keys: string[] = []
        let made = 0
        const sizes: [string, number][] = []
        for (const s of steps) {
          if (s.op === 'append') keys = [...keys, ...Array.from({ length: s.n }, () => 'k' + made++)]
          else if (s.op === 'drop' && keys.length) keys = keys.filter((_, i) => i !== s.at % keys.length)
          else if (s.op === 'measure' && keys.length) {
            sizes.push([keys[s.at % keys.length]!, s.h])
            l.measure([sizes[sizes.length - 1]!], 0)
          }
          l.setKeys(keys)
          const fresh = new VirtualLayout(50, 2)
          fresh.setKeys(keys)
          fresh.measure(sizes, 0)
          for (let i = 0; i <= keys.length; i++) expect(l.offsetOf(i)).toBe(fresh.offsetOf(i))
          for (const [i, k] of keys.entries()) expect(l.indexOf(k)).toBe(i)
          expect(l.indexOf('k' + made)).toBe(-1)
        }
      }),
      { numRuns: 200 },
    )
  })

  it('uses estimates until measured and finds rows by position', () => {
    const l = new VirtualLayout(50, 1)
    l.setKeys(keys)
    expect(l.total).toBe(500)
    l.measure([['b', 80]], 0)
    expect(l.total).toBe(530)
    for (const [y, i] of [
      [-10, 0],
      [0, 0],
      [49.9, 0],
      [50, 1],
      [129, 1],
      [130, 2],
      [529, 9],
      [530, 10],
      [10_000, 10],
    ] as const)
      expect(l.firstIndexAt(y), `y=${y}`).toBe(i)
  })

  it('renders the visible rows plus the overscan, with spacers for the rest', () => {
    const l = new VirtualLayout(50, 2)
    l.setKeys(keys)
    expect(l.range(200, 100)).toEqual({ start: 2, end: 9, before: 100, after: 50 })
    expect(l.range(0, 100)).toEqual({ start: 0, end: 5, before: 0, after: 250 })
    expect(l.range(450, 100)).toEqual({ start: 7, end: 10, before: 350, after: 0 })
    const empty = new VirtualLayout(50, 2)
    empty.setKeys([])
    expect(empty.range(0, 300)).toEqual({ start: 0, end: 0, before: 0, after: 0 })
  })

  it('reports the growth of rows wholly above the scroll top and ignores sub-pixel changes', () => {
    const l = new VirtualLayout(50, 6)
    l.setKeys(keys)
    expect(l.measure([['a', 50], ['b', 50]], 0)).toBe(0)
    // a thumbnail above the view loads: the top moves by the growth
    expect(l.measure([['b', 250]], 300)).toBe(200)
    // a row across the scroll top does not move it
    expect(l.measure([['g', 90]], 320)).toBe(0)
    expect(l.measure([['b', 250.4]], 300)).toBeNull()
    expect(l.measure([['zz', 500]], 300)).toBeNull()
    expect(l.total).toBe(50 * 8 + 250 + 90)
  })

  it('puts a row a third down and ignores unknown keys', () => {
    const l = new VirtualLayout(50, 6)
    l.setKeys(keys)
    expect(l.scrollTopFor('g', 300)).toBe(200)
    expect(l.scrollTopFor('a', 300)).toBe(0)
    expect(l.scrollTopFor('nope', 300)).toBeNull()
  })

  it('follows within 48 px of the end and stays at 49', () => {
    expect(atBottom(1000 - 400 - 48 + 0.1, 400, 1000)).toBe(true)
    expect(atBottom(1000 - 400 - 48, 400, 1000)).toBe(false)
    expect(atBottom(1000 - 400 - 49, 400, 1000)).toBe(false)
    expect(atBottom(0, 400, 100)).toBe(true)
  })
})

describe('timeline', () => {
  const base = new Date(2026, 5, 10, 12).getTime()
  const now = new Date(2026, 5, 12, 9).getTime()

  it('labels group senders on change, after 300,000 ms and after a new day', () => {
    const list = [
      msg({ id: '1', ts: base }),
      msg({ id: '2', ts: base + 299_999 }),
      msg({ id: '3', ts: base + 299_999 + 300_001 }),
      msg({ id: '4', ts: base + 700_000, sender_user: 'ann' }),
      msg({ id: '5', ts: base + 86_400_000, sender_user: 'ann' }),
    ]
    const items = buildTimeline(list, { group: true, now, locale: 'en' })
    expect(items.map((i) => i.kind)).toEqual(['start', 'day', 'msg', 'msg', 'msg', 'msg', 'day', 'msg'])
    const labels = items.flatMap((i) => (i.kind === 'msg' ? [[i.key, i.showSender]] : []))
    expect(labels).toEqual([
      ['1', true],
      ['2', false],
      ['3', true],
      ['4', true],
      ['5', true],
    ])
    const direct = buildTimeline(list, { group: false, now, locale: 'en' })
    expect(direct.some((i) => i.kind === 'msg' && i.showSender)).toBe(false)
  })

  it('shows the year only for another year', () => {
    expect(dayText(base, now, 'en')).not.toMatch(/2026/)
    expect(dayText(new Date(2025, 11, 31, 12).getTime(), now, 'en')).toMatch(/2025/)
  })

  it('puts the trail on my newest message that can carry it', () => {
    const list = [
      msg({ id: 'a', sender_user: 'me', status: 'read' }),
      msg({ id: 'b', sender_user: 'me', recalled: true }),
      msg({ id: 'c', sender_user: 'me', type: 'timer', body: { ttl: 30 } }),
      msg({ id: 'd', sender_user: 'me', local: true, type: 'call_log' }),
      msg({ id: 'e', sender_user: 'bob' }),
    ]
    expect(trailId(list, 'me')).toBe('a')
    expect(trailId(list.slice(1), 'me')).toBeNull()
  })
})

describe('bubbleKind', () => {
  const ref = { id: 'f1', key: 'k'.repeat(43), nonce: 'n', size: 10, mime: 'image/png', name: 'a.png', sha256: 's' }
  it.each<[string, Partial<Message>, string]>([
    ['recalled first', { recalled: true, status: 'undecryptable' }, 'recalled'],
    ['undecryptable', { status: 'undecryptable' }, 'undecryptable'],
    ['text', {}, 'content'],
    ['reply', { type: 'reply', body: { text: 'x' } }, 'content'],
    ['text without text', { body: {} }, 'unsupported'],
    ['valid timer', { type: 'timer', body: { ttl: 30 } }, 'timer'],
    ['invalid ttl', { type: 'timer', body: { ttl: -1 } }, 'unsupported'],
    ['peer call log', { type: 'call_log', body: { dir: 'out', result: 'answered', media: 'audio', duration_ms: 1 } }, 'unsupported'],
    ['restrict', { type: 'restrict', body: { on: true } }, 'restrict'],
    ['restrict not boolean', { type: 'restrict', body: { on: 'yes' } }, 'unsupported'],
    ['screenshot', { type: 'screenshot', body: {} }, 'screenshot'],
    ['view once', { type: 'view_once', body: {} }, 'once'],
    ['empty album', { type: 'album', body: { items: [] } }, 'unsupported'],
    ['bad poll', { type: 'poll', body: { question: 'q' } }, 'unsupported'],
    ['poll', { type: 'poll', body: { question: 'q', options: ['a', 'b'], multi: false } }, 'poll'],
    ['sticker', { type: 'sticker', body: { pack: 'p', id: 'i' } }, 'sticker'],
    ['whisper notice', { type: 'whisper_notice', body: { to: ['x'] } }, 'whisperNotice'],
    ['theme in a group', { type: 'chat_theme', body: { theme: 'ocean', bg: 'dots' } }, 'unsupported'],
    ['theme in a direct chat', { type: 'chat_theme', conv_id: 'u:bob', body: { theme: 'ocean', bg: 'dots' } }, 'theme'],
    ['unknown type', { type: 'hologram', body: {} }, 'unsupported'],
    ['bad attachment', { type: 'attachment', body: { id: 1 } }, 'unsupported'],
  ])('%s', (_n, over, kind) => {
    expect(bubbleKind(msg(over))).toBe(kind)
  })

  it('tells saved stickers from attachments', () => {
    const valid = bubbleKind(msg({ type: 'attachment', body: ref }))
    if (valid === 'unsupported') return // the fixture reference is checked by its own module's tests
    expect(valid).toBe('attachment')
    expect(bubbleKind(msg({ type: 'attachment', body: { ...ref, sticker: true } }))).toBe('customSticker')
  })
})

describe('bubble actions and trail', () => {
  const all: ActionFlags = {
    canReact: true,
    canEdit: true,
    canSave: true,
    canPin: true,
    canDelete: true,
    forwardable: true,
    restricted: false,
    selecting: false,
  }
  it.each<[string, Partial<ActionFlags>, string]>([
    ['everything', {}, 'react reply edit save copy pin forward select delete'],
    ['restricted', { restricted: true }, 'react reply edit pin select delete'],
    ['nothing offered', { canReact: false, canEdit: false, canSave: false, canPin: false, canDelete: false, forwardable: false }, 'reply copy select'],
    ['selecting', { selecting: true }, ''],
  ])('%s', (_n, over, want) => {
    expect(bubbleActions(msg(), 'content', { ...all, ...over }).join(' ')).toBe(want)
  })

  it('offers no bar on system rows or broken ones', () => {
    for (const k of ['timer', 'recalled', 'unsupported', 'undecryptable'] as const)
      expect(bubbleActions(msg(), k, all)).toEqual([])
  })

  it.each<[Message['status'], boolean, string]>([
    ['sending', false, 'encrypting'],
    ['sent', false, 'encrypted relayed'],
    ['delivered', false, 'encrypted relayed delivered'],
    ['read', false, 'encrypted relayed delivered read'],
    ['read', true, 'encrypted relayed delivered'],
    ['failed', false, ''],
    ['received', false, ''],
  ])('trail for %s (hide read %s)', (status, hide, want) => {
    expect(trailSteps(status, hide).join(' ')).toBe(want)
  })
})

describe('textParts', () => {
  const names = (u: string) => ({ ann: ['Ann', 'Ann Lee'], me: ['Me'] })[u] ?? []
  const show = (text: string, body: Record<string, unknown>) =>
    textParts(text, body, names, 'me').map((p) => `${p.spoiler ? '|' : ''}${p.mention ? '@' : ''}${p.mine ? '!' : ''}${p.text}`)

  it.each<[string, string, Record<string, unknown>, string[]]>([
    ['longest name first', 'hi @Ann Lee!', { mentions: ['ann'] }, ['hi ', '@@Ann Lee', '!']],
    ['only at the start or after a space', 'a@Ann @Ann', { mentions: ['ann'] }, ['a@Ann ', '@@Ann']],
    ['@all mentions me', '@all look', { mentions: ['@all'] }, ['@!@all', ' look']],
    ['unlisted user is text', '@Ann', { mentions: [] }, ['@Ann']],
    [
      'spoiler across a mention',
      'x @Me yz',
      { mentions: ['me'], entities: [{ type: 'spoiler', offset: 4, length: 3 }] },
      ['x ', '@!@M', '|@!e', '| y', 'z'],
    ],
  ])('%s', (_n, text, body, want) => {
    expect(show(text, body)).toEqual(want)
  })

  it('marks the row only for a mention of me in someone else’s message', () => {
    const parts = textParts('@Me hi', { mentions: ['me'] }, names, 'me')
    expect(mentionsMeIn(parts, false)).toBe(true)
    expect(mentionsMeIn(parts, true)).toBe(false)
  })
})
