// @vitest-environment node
import { readFileSync } from 'node:fs'

import { describe, expect, it } from 'vitest'

import { generate, TABLE_PATH } from './generate'
import { buildCategories, type GroupsMeta, pickerText, qualified, type SourceEmoji } from './table'

describe('emoji table generator', () => {
  it('regenerates the committed table from the pinned package', () => {
    expect(generate()).toBe(readFileSync(TABLE_PATH, 'utf8'))
  })

  it.each([
    ['a text-default single code point gets the selector', '☺', '☺\uFE0F'],
    ['an emoji-default one below U+1F000 gets it too', '⚽', '⚽\uFE0F'],
    ['one at or above U+1F000 stays bare', '😀', '😀'],
    ['one that has it keeps one', '❤\uFE0F', '❤\uFE0F'],
    ['a keycap keeps its form', '#\uFE0F\u20E3', '#\uFE0F\u20E3'],
    ['a joined sequence keeps its form', '❤\uFE0F\u200D🔥', '❤\uFE0F\u200D🔥'],
    ['a keycap without the selector is left alone', '1\u20E3', '1\u20E3'],
  ])('%s', (_name, input, want) => {
    expect(pickerText(input)).toBe(want)
  })

  it('takes the fully qualified form: sequences from the code points, singles by presentation', () => {
    expect(qualified({ hexcode: '1F610', emoji: '😐\uFE0F', type: 1, version: 0.7 })).toBe('😐')
    expect(qualified({ hexcode: '263A', emoji: '☺\uFE0F', type: 0, version: 0.6 })).toBe('☺\uFE0F')
    expect(qualified({ hexcode: '0023-FE0F-20E3', emoji: '#\uFE0F\u20E3', type: 1, version: 0.6 })).toBe('#\uFE0F\u20E3')
  })

  it('fails when a category cannot be filled or its first entry is missing', () => {
    const real = JSON.parse(readFileSync(new URL('../../../node_modules/emojibase-data/meta/groups.json', import.meta.url), 'utf8')) as GroupsMeta
    const data = JSON.parse(readFileSync(new URL('../../../node_modules/emojibase-data/en/data.json', import.meta.url), 'utf8')) as SourceEmoji[]
    const noFood = data.filter((e) => !(e.group === 4 && e.hexcode !== '1F34F' && (e.order ?? 0) % 2 === 0))
    expect(() => buildCategories(noFood, real)).toThrow(/food: \d+ entries, 117 needed/)
    const noDog = data.filter((e) => e.hexcode !== '1F436')
    expect(() => buildCategories(noDog, real)).toThrow(/nature: first entry/)
    const newer = data.map((e) => (e.hexcode === '1F436' ? { ...e, version: 15.1 } : e))
    expect(() => buildCategories(newer, real)).toThrow(/nature: first entry/)
  })
})
