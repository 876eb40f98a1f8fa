import { describe, expect, it } from 'vitest'

import { EMOJI_CATEGORIES } from './emojiData'

const RGI = new RegExp('^\\p{RGI_Emoji}$', 'v')
const SKIN_TONE = /[\u{1F3FB}-\u{1F3FF}]/u
const REGIONAL = /[\u{1F1E6}-\u{1F1FF}]/u

describe('emoji table', () => {
  it('has the eight categories with their sizes and first entries', () => {
    expect(EMOJI_CATEGORIES.map((c) => [c.id, c.emoji.length, c.emoji[0]])).toEqual([
      ['smileys', 103, '😀'],
      ['people', 130, '👋'],
      ['nature', 175, '🐶'],
      ['food', 117, '🍏'],
      ['activity', 70, '⚽\uFE0F'],
      ['travel', 120, '🚗'],
      ['objects', 191, '⌚\uFE0F'],
      ['symbols', 263, '❤\uFE0F'],
    ])
    expect(EMOJI_CATEGORIES.reduce((n, c) => n + c.emoji.length, 0)).toBe(1_169)
  })

  it('holds only well formed base emoji, each once', () => {
    const all = EMOJI_CATEGORIES.flatMap((c) => c.emoji)
    expect(new Set(all).size).toBe(all.length)
    const bad = all.filter((e) => {
      // A single code point may carry one extra selector to ask for emoji presentation.
      const core = [...e].length === 2 && e.endsWith('\uFE0F') ? e.slice(0, -1) : e
      const ok = RGI.test(e) || RGI.test(core) || /^\p{Emoji}$/u.test(core)
      return !ok || e === '\u20E3' || e === '\uFE0F' || e.includes('\uFE0F\uFE0F') || SKIN_TONE.test(e) || REGIONAL.test(e)
    })
    expect(bad).toEqual([])
    // Keycaps and joined sequences are exactly as the standard writes them.
    expect(all).toContain('#\uFE0F\u20E3')
    expect(all.filter((e) => e.includes('\u20E3')).every((e) => RGI.test(e))).toBe(true)
    expect(all.filter((e) => e.includes('\u200D')).every((e) => RGI.test(e))).toBe(true)
  })
})
