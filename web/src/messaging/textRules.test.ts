import { describe, expect, it } from 'vitest'

import { collectMentions, insertMention, mentionParts, mentionQueryAt, mentionsMe, mentionSuggestions } from './mentions'
import { maskSpoilers, normaliseSpoilers, parseSpoilerMarkup, splitSpoilers, spoilerMarkup, wrapSpoiler } from './spoilers'

const sp = (offset: number, length: number) => ({ type: 'spoiler' as const, offset, length })

describe('spoilers', () => {
  it.each([
    ['a spoiler', 'a ||b|| c', 'a b c', [sp(2, 1)]],
    ['no closing mark', 'a ||b c', 'a ||b c', []],
    ['four bars', 'a |||| b', 'a |||| b', []],
    ['an escaped mark', 'a \\|| b', 'a || b', []],
    ['an escaped mark inside', '||x\\||y||', 'x||y', [sp(0, 4)]],
    ['two spoilers', '||a|| and ||bc||', 'a and bc', [sp(0, 1), sp(6, 2)]],
  ])('parses markup with %s', (_name, markup, text, entities) => {
    expect(parseSpoilerMarkup(markup)).toEqual({ text, entities })
  })

  it('produces at most 100 entities and leaves the rest literal', () => {
    const { entities, text } = parseSpoilerMarkup('||x|| '.repeat(101))
    expect(entities).toHaveLength(100)
    expect(text.endsWith('||x|| ')).toBe(true)
  })

  it('normalises entity lists', () => {
    const text = 'abcdefghij'
    const list = [sp(5, 2), sp(0, 3), sp(1, 1), { type: 'bold', offset: 8, length: 1 }, sp(9, 2), sp(-1, 1), sp(7, 1), { type: 'spoiler', offset: 1.5, length: 1 }]
    expect(normaliseSpoilers(list, text)).toEqual([sp(0, 3), sp(5, 2), sp(7, 1)])
    expect(normaliseSpoilers('nope', text)).toEqual([])
  })

  it('writes markup back, escaping literal bars, and reads it again', () => {
    const text = 'a||b secret c'
    const entities = [sp(5, 6)]
    const markup = spoilerMarkup(text, entities)
    expect(markup).toBe('a\\||b ||secret|| c')
    expect(parseSpoilerMarkup(markup)).toEqual({ text, entities })
  })

  it('splits, masks and wraps', () => {
    expect(splitSpoilers('ab secret', [sp(3, 6)])).toEqual([{ text: 'ab ', spoiler: false }, { text: 'secret', spoiler: true }])
    expect(maskSpoilers('pin 1234 and a very long secret', [sp(4, 4), sp(15, 16)])).toBe('pin ░░░░ and a ░░░░░░░░')
    expect(wrapSpoiler('hello world', 6, 11)).toEqual({ text: 'hello ||world||', start: 8, end: 13 })
  })
})

describe('mentions', () => {
  const members = [
    { id: 'u1', name: 'Ann' },
    { id: 'u2', name: 'Anna' },
    { id: 'u3', name: 'Joanne' },
    { id: 'u4', name: 'Bob' },
  ]

  it.each([
    ['@an', 3, { start: 0, query: 'an' }],
    ['hi @an', 6, { start: 3, query: 'an' }],
    ['mail a@b', 8, null],
    ['@an x', 5, null],
    ['@' + 'x'.repeat(33), 34, null],
    ['@', 1, { start: 0, query: '' }],
  ])('mentionQueryAt(%j, %i)', (text, caret, want) => expect(mentionQueryAt(text, caret)).toEqual(want))

  it('suggests names starting with the query first', () => {
    expect(mentionSuggestions(members, 'AN').map((m) => m.id)).toEqual(['u1', 'u2', 'u3'])
    expect(mentionSuggestions(members, 'an', 1).map((m) => m.id)).toEqual(['u1'])
  })

  it('inserts a mention and moves the caret after it', () => {
    expect(insertMention('hi @an!', 3, 6, 'Anna')).toEqual({ text: 'hi @Anna !', caret: 9 })
  })

  it.each([
    ['@Ann, hi', false, ['u1']],
    ['@Anna and @Bob.', false, ['u2', 'u4']],
    ['mail@Bob', false, []],
    ['@Bobby', false, []],
    ['@all @Bob', true, ['@all']],
    ['@all @Bob', false, ['u4']],
    ['@Ann！', false, ['u1']],
  ])('collectMentions(%j, all allowed: %s)', (text, all, want) => {
    expect(collectMentions(text, members, all)).toEqual(want)
  })

  it.each([
    [['me'], 'member', true],
    [['@all'], 'admin', true],
    [['@all'], 'owner', true],
    [['@all'], 'member', false],
    [['@all'], null, true],
    [['x'.repeat(65), 'other'], 'member', false],
    ['me', 'member', false],
  ] as const)('mentionsMe(%j) from a %s', (mentions, role, want) => {
    expect(mentionsMe(mentions, 'me', role)).toBe(want)
  })

  it('splits text into mention tokens, longest first, marking mine', () => {
    const names: Record<string, string[]> = { u1: ['Ann'], u2: ['Anna'], me: ['Me'] }
    const parts = mentionParts('@Anna hi @Me x@Ann @all', ['u1', 'u2', 'me', '@all'], (u) => names[u] ?? [], 'me')
    expect(parts).toEqual([
      { text: '@Anna', mention: 'u2', mine: false },
      { text: ' hi ', mine: false },
      { text: '@Me', mention: 'me', mine: true },
      { text: ' x@Ann ', mine: false },
      { text: '@all', mention: '@all', mine: true },
    ])
  })
})
