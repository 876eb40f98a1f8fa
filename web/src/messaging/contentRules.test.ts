import { describe, expect, it } from 'vitest'

import { albumRows, groupForSending, isValidTtl, parseLiveLocation, parsePoll, parseTimer, parseWhisper, isKnownSticker, isStickerBody, stickerUrl } from './bodies'
import { isSelfChat, parseConvId } from './convId'
import { readEnvelope, receiveDisposition, type Envelope } from './envelope'
import { cleanPreviewText, parseLinkPreview } from './linkPreview'

describe('conversation ids', () => {
  it.each([
    ['u:alice', { kind: 'u', id: 'alice' }],
    ['g:x', { kind: 'g', id: 'x' }],
    ['u:a:b', { kind: 'u', id: 'a:b' }],
  ])('parses %s', (text, want) => expect(parseConvId(text)).toEqual(want))

  it.each(['ualice', 'x:alice', 'u:', 'g:', '', 'U:alice'])('rejects %j by name', (text) => {
    expect(() => parseConvId(text)).toThrow('bad conversation id ' + text)
  })

  it('knows the saved-messages chat', () => {
    expect(isSelfChat('u:me', 'me')).toBe(true)
    expect(isSelfChat('g:me', 'me')).toBe(false)
  })
})

describe('envelope', () => {
  const good: Envelope = { v: 1, id: 'A', conv: 'u:b', type: 'text', sender: 'a', sender_device: 'd', body: { text: 'hi' }, ts: 1 }

  it.each([
    ['version 2', { v: 2 }],
    ['no id', { id: undefined }],
    ['a null body', { body: null }],
    ['an array body', { body: [] }],
    ['a text time', { ts: '1' }],
    ['an empty sender', { sender: '' }],
  ])('is unreadable with %s', (_name, change) => {
    expect(readEnvelope({ ...good, ...change })).toBeNull()
  })

  it('reads a good envelope', () => expect(readEnvelope(good)).toEqual(good))

  it('reads a body nested 63 deep and no deeper', () => {
    // `levels` objects and arrays, one inside the other
    const nest = (levels: number): Record<string, unknown> => {
      let v: unknown = []
      for (let i = 2; i < levels; i++) v = i % 2 ? { a: v } : [v]
      return { b: v }
    }
    // the envelope itself is the first level
    expect(readEnvelope({ ...good, body: nest(63) })).not.toBeNull()
    expect(readEnvelope({ ...good, body: nest(64) })).toBeNull()
  })

  it.each([
    ['a known stored kind', { type: 'poll' }, 'store'],
    ['a control kind', { type: 'reaction', ctl: true as const }, 'control'],
    ['an unknown kind', { type: 'hologram' }, 'store'],
    ['an unknown control kind', { type: 'hologram', ctl: true as const }, 'drop'],
  ])('handles %s', (_name, change, want) => {
    expect(receiveDisposition({ ...good, ...change })).toBe(want)
  })

  it.each([[0, false], [1.5, false], [-5, false], [2_419_201, false], [1, true], [2_419_200, true]])(
    'treats the timer %s as valid: %s',
    (ttl, want) => expect(isValidTtl(ttl)).toBe(want),
  )
})

describe('bodies', () => {
  const opts = (n: number) => Array.from({ length: n }, (_, i) => `option ${i}`)
  it.each([
    ['two options', { question: ' Lunch? ', options: [' a ', 'b'] }, { question: 'Lunch?', options: ['a', 'b'] }],
    ['multi only when exactly true', { question: 'q', options: ['a', 'b'], multi: 'yes' }, { question: 'q', options: ['a', 'b'] }],
    ['multi', { question: 'q', options: opts(12), multi: true }, { question: 'q', options: opts(12), multi: true }],
    ['duplicates after trimming', { question: 'q', options: ['a', ' a'] }, null],
    ['13 options', { question: 'q', options: opts(13) }, null],
    ['one option', { question: 'q', options: ['a'] }, null],
    ['a 301-character question', { question: 'x'.repeat(301), options: ['a', 'b'] }, null],
    ['a blank option', { question: 'q', options: ['a', '  '] }, null],
    ['a 101-character option', { question: 'q', options: ['a', 'b'.repeat(101)] }, null],
  ])('parsePoll: %s', (_name, body, want) => expect(parsePoll(body)).toEqual(want))

  it.each([[{ ttl: 0 }, 0], [{ ttl: 86_400 }, 86_400], [{ ttl: -1 }, null], [{ ttl: '5' }, null], [{}, null]])(
    'parseTimer(%j) is %j',
    (body, want) => expect(parseTimer(body)).toBe(want),
  )

  it('checks stickers by name and knows the built-in packs', () => {
    expect(isStickerBody({ pack: 'walker', id: 'wave' })).toBe(true)
    expect(isKnownSticker({ pack: 'walker', id: 'wave' })).toBe(true)
    expect(isKnownSticker({ pack: 'walker', id: 'toString' })).toBe(false)
    expect(isKnownSticker({ pack: 'constructor', id: 'x' })).toBe(false)
    expect(isStickerBody({ pack: '../etc', id: 'x' })).toBe(false)
    expect(isStickerBody({ pack: 'A', id: 'x' })).toBe(false)
    expect(stickerUrl({ pack: 'signs', id: 'ok' })).toBe('/stickers/signs/ok.svg')
  })

  it.each([
    ['an id outside the pack', { pack: 'signs', id: 'wave' }],
    ['an unknown pack', { pack: 'extra', id: 'ok' }],
    ['a name inherited by every object', { pack: 'walker', id: 'constructor' }],
    ['a pack named after an object member', { pack: '__proto__', id: 'ok' }],
    ['a path in the pack', { pack: '../../legal', id: 'privacy' }],
    ['a path in the id', { pack: 'signs', id: 'ok/../../../index' }],
    ['a full address', { pack: 'signs', id: 'https://evil.test/x' }],
  ])('names no picture for %s', (_name, body) => {
    expect(isKnownSticker(body)).toBe(false)
    expect(stickerUrl(body)).toBeNull()
  })

  it.each([
    ['a position for an hour', { lat: 1, lng: 2, until: 1_000 + 3_600_000 }, true],
    ['exactly the longest share', { lat: 1, lng: 2, acc: 5, until: 1_000 + 28_860_000 }, true],
    ['longer than allowed', { lat: 1, lng: 2, until: 1_000 + 28_860_001 }, false],
    ['ending before it was sent', { lat: 1, lng: 2, until: 1_000 }, false],
    ['latitude out of range', { lat: 91, lng: 2, until: 2_000 }, false],
    ['accuracy out of range', { lat: 1, lng: 2, acc: 100_001, until: 2_000 }, false],
    ['not finite', { lat: Number.NaN, lng: 2, until: 2_000 }, false],
  ])('parseLiveLocation: %s', (_name, body, ok) => {
    expect(parseLiveLocation(body, 1_000) !== null).toBe(ok)
  })

  it('lays out album rows and clamps the count', () => {
    expect([1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => albumRows(n).reduce((a, b) => a + b))).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    expect(albumRows(0)).toEqual([1])
    expect(albumRows(11)).toEqual([1, 3, 3, 3])
  })

  it('groups files for sending in runs of media of at most ten', () => {
    const files = [...'mmmmmmmmmmmm', 'f', 'm', 'f', 'm', 'm']
    const groups = groupForSending(files, (f) => f === 'm').map((g) => g.join(''))
    expect(groups).toEqual(['mmmmmmmmmm', 'mm', 'f', 'm', 'f', 'mm'])
  })

  it.each([
    ['readers', ['b', 'c', 'b'], ['b', 'c']],
    ['the sender among them', ['b', 'a'], null],
    ['none', [], null],
    ['51 readers', Array.from({ length: 51 }, (_, i) => `u${i}`), null],
    ['an over-long id', ['x'.repeat(65)], null],
    ['not a list', 'b', null],
  ])('parseWhisper with %s', (_name, list, want) => expect(parseWhisper(list, 'a')).toEqual(want))
})

describe('link previews', () => {
  const image = { file_id: 'f-1', size: 10, sha256: 'AAAA', key: 'AAAA', iv: 'AAAA', w: 10.4, h: 20 }
  it('keeps a preview only for a text that holds its address', () => {
    const link = { url: 'https://example.test/a', title: ' A\u200Btitle\n\n', image }
    expect(parseLinkPreview(link, 'see https://example.test/a now')).toEqual({
      url: 'https://example.test/a',
      title: 'A title',
      image: { ...image, w: 10 },
    })
    expect(parseLinkPreview(link, 'another text')).toBeUndefined()
    expect(parseLinkPreview({ url: 'javascript:alert(1)', title: 't' }, 'javascript:alert(1)')).toBeUndefined()
    expect(parseLinkPreview({ url: 'https://example.test/' }, 'https://example.test/')).toBeUndefined()
    expect(parseLinkPreview({ url: 'https://e.test/', image: { ...image, size: 204_801 } }, 'https://e.test/')).toBeUndefined()
  })

  it('cuts cleaned texts on code points', () => {
    expect(cleanPreviewText('😀😀😀', 2)).toBe('😀😀')
    expect(cleanPreviewText(' \u202E ', 5)).toBeUndefined()
  })
})
