import { describe, expect, it } from 'vitest'

import { bytesToBase64 } from '../app/base64'
import {
  ageText,
  displayTime,
  mergeItem,
  nextPos,
  parsePrefs,
  parseStoryBody,
  parseStoryRef,
  prevPos,
  reportEvidence,
  type StoryItem,
  storyGroups,
  tapAction,
} from './storyRules'

const T = 1_800_000_000_000
const ID = '0a1b2c3d-0000-4000-8000-00000000000a'
const U1 = '11111111-1111-4111-8111-111111111111'
const U2 = '22222222-2222-4222-8222-222222222222'
const b64 = (n: number) => bytesToBase64(new Uint8Array(n).fill(7))
const media = { story_id: ID, kind: 'image', expires_at: T + 3_600_000, file_id: 'f-1', key: b64(32), iv: b64(12), sha256: b64(32), mime: 'image/jpeg', size: 10 }
const text = { story_id: ID, kind: 'text', expires_at: T + 3_600_000, text: 'hi', bg: 3 }

describe('received story bodies', () => {
  it.each<[string, Record<string, unknown>, Partial<Record<string, unknown>> | null]>([
    ['a valid text story, id lower-cased', { ...text, story_id: ID.toUpperCase() }, { story_id: ID, text: 'hi', bg: 3 }],
    ['expiry three days ahead is clamped to envelope + 24 h 5 min', { ...text, expires_at: T + 3 * 86_400_000 }, { expires_at: T + 86_700_000 }],
    ['an expired story', { ...text, expires_at: T - 1 }, null],
    ['an expiry that is not finite', { ...text, expires_at: Infinity }, null],
    ['700 characters', { ...text, text: 'x'.repeat(700) }, { text: 'x'.repeat(700) }],
    ['701 characters', { ...text, text: 'x'.repeat(701) }, null],
    ['a blank text', { ...text, text: '  \n' }, null],
    ['bg 8 falls back to 0', { ...text, bg: 8 }, { bg: 0 }],
    ['bg 1.5 falls back to 0', { ...text, bg: 1.5 }, { bg: 0 }],
    ['a bad id', { ...text, story_id: 'not-a-uuid' }, null],
    ['an unknown kind', { ...text, kind: 'audio' }, null],
    ['a valid image', media, { file_id: 'f-1', mime: 'image/jpeg' }],
    ['a key of 31 bytes', { ...media, key: b64(31) }, null],
    ['an iv of 16 bytes', { ...media, iv: b64(16) }, null],
    ['a bad file id', { ...media, file_id: 'a/b' }, null],
    ['a size that is text', { ...media, size: '10' }, null],
    ['a thumb of 200,000 characters', { ...media, thumb: 'A'.repeat(200_000) }, { thumb: 'A'.repeat(200_000) }],
    ['a thumb of 200,001 characters is left out', { ...media, thumb: 'A'.repeat(200_001) }, { thumb: undefined }],
    ['a caption is cut to 200', { ...media, caption: 'c'.repeat(250) }, { caption: 'c'.repeat(200) }],
    ['a blank caption is left out', { ...media, caption: ' ' }, { caption: undefined }],
    ['negative sizes are left out', { ...media, w: -1, h: 20, duration_ms: NaN }, { w: undefined, h: 20, duration_ms: undefined }],
    ['an audience is de-duplicated', { ...text, audience: [U1, U1, U2] }, { audience: [U1, U2] }],
    ['a bad audience is left out', { ...text, audience: [U1, 'x'] }, { audience: undefined }],
  ])('%s', (_name, body, want) => {
    const got = parseStoryBody(body, T, T)
    if (want === null) expect(got).toBeNull()
    else {
      expect(got).not.toBeNull()
      for (const [k, v] of Object.entries(want)) expect((got as unknown as Record<string, unknown>)[k]).toEqual(v)
    }
  })

  it('never throws on junk', () => {
    for (const v of [null, 5, 'x', [], { story_id: {} }, { ...media, key: '!!!!' }]) expect(parseStoryBody(v, T, T)).toBeNull()
  })

  it('needs every member of received prefs', () => {
    const ok = { mode: 'close', close: [U1], except: [], muted: [U2, U2], ts: 5 }
    expect(parsePrefs(ok)).toEqual({ ...ok, muted: [U2] })
    expect(parsePrefs({ ...ok, mode: 'custom' })).toBeNull()
    expect(parsePrefs({ ...ok, close: ['x'] })).toBeNull()
    expect(parsePrefs({ ...ok, ts: undefined })).toBeNull()
  })
})

const item = (owner: string, ts: number, seen = false, id = ID): StoryItem => ({
  story_id: id,
  kind: 'text',
  text: 't',
  bg: 0,
  expires_at: T + 1000,
  owner,
  ts,
  seen,
})

describe('groups and merging', () => {
  it('orders unseen authors first, then the newest; leaves out mine, muted and expired', () => {
    const items = [
      item(U1, 10, true),
      item(U2, 5),
      item(U2, 3, true),
      item('me', 20),
      { ...item('33333333-3333-4333-8333-333333333333', 30), expires_at: T },
      item('44444444-4444-4444-8444-444444444444', 50, true),
      item('55555555-5555-4555-8555-555555555555', 40),
    ]
    const groups = storyGroups(items, 'me', ['55555555-5555-4555-8555-555555555555'], T)
    expect(groups.map((g) => [g.owner.slice(0, 1), g.unseen, g.latest])).toEqual([
      ['2', true, 5],
      ['4', false, 50],
      ['1', false, 10],
    ])
    expect(groups[0]!.items.map((x) => x.ts)).toEqual([3, 5])
  })

  it('replaces an owner’s item keeping seen and views; another owner’s same id is left alone', () => {
    const list = [{ ...item(U1, 1, true), views: { [U2]: 7 } }]
    expect(mergeItem(list, { ...item(U1, 2), text: 'new', views: {} })).toBe(true)
    expect(list[0]).toMatchObject({ text: 'new', seen: true, views: { [U2]: 7 }, ts: 2 })
    expect(mergeItem(list, { ...item(U2, 3), text: 'forged' })).toBe(false)
    expect(list).toHaveLength(1)
    expect(list[0]!.text).toBe('new')
  })
})

describe('references and evidence', () => {
  it('parses a message’s story reference with its limits', () => {
    expect(parseStoryRef({ id: ID, owner: U1, kind: 'image', preview: 'p'.repeat(130), thumb: 'A'.repeat(12_000), reaction: 'yes' })).toEqual({
      id: ID,
      owner: U1,
      kind: 'image',
      preview: 'p'.repeat(120),
      thumb: 'A'.repeat(12_000),
    })
    expect(parseStoryRef({ id: ID, owner: U1, kind: 'text', thumb: 'A'.repeat(12_004), reaction: true })).toEqual({ id: ID, owner: U1, kind: 'text', reaction: true })
    expect(parseStoryRef({ id: ID, owner: 'bob', kind: 'text' })).toBeNull()
    expect(parseStoryRef({ id: ID, owner: U1, kind: 'gif' })).toBeNull()
  })

  it('drops the picture from evidence over 60,000 characters', () => {
    const small = JSON.parse(reportEvidence({ ...item(U1, T), kind: 'image', thumb: 'A'.repeat(100), mime: 'image/png', caption: 'c' }))
    expect(small).toEqual({ story_id: ID, owner: U1, kind: 'image', created_at: new Date(T).toISOString(), caption: 'c', mime: 'image/png', image: 'A'.repeat(100), text: 't' })
    const big = JSON.parse(reportEvidence({ ...item(U1, T), kind: 'image', thumb: 'A'.repeat(60_000) }))
    expect(big.image).toBeUndefined()
    expect(big.story_id).toBe(ID)
  })
})

describe('viewer helpers', () => {
  it.each<[string, Parameters<typeof displayTime>[0], number]>([
    ['text of 100 characters', { kind: 'text', text: 'x'.repeat(100) }, 9_000],
    ['text of 700 characters', { kind: 'text', text: 'x'.repeat(700) }, 12_000],
    ['image', { kind: 'image' }, 5_000],
    ['video of unknown length', { kind: 'video' }, 15_000],
    ['video of 300 ms', { kind: 'video', duration_ms: 300 }, 1_000],
    ['video of 90 s', { kind: 'video', duration_ms: 90_000 }, 61_000],
    ['video of 8 s', { kind: 'video', duration_ms: 8_000 }, 8_000],
  ])('display time: %s', (_n, it_, want) => {
    expect(displayTime(it_)).toBe(want)
  })

  const queue = [{ items: [{ seen: true }, { seen: true }] }, { items: [{ seen: true }, { seen: false }, { seen: false }] }, { items: [{ seen: true }] }]
  it('moves next and previous across groups', () => {
    expect(nextPos(queue, { group: 0, item: 0 })).toEqual({ group: 0, item: 1 })
    expect(nextPos(queue, { group: 0, item: 1 })).toEqual({ group: 1, item: 1 })
    expect(nextPos(queue, { group: 1, item: 2 })).toEqual({ group: 2, item: 0 })
    expect(nextPos(queue, { group: 2, item: 0 })).toBeNull()
    expect(prevPos(queue, { group: 1, item: 1 })).toEqual({ group: 1, item: 0 })
    expect(prevPos(queue, { group: 1, item: 0 })).toEqual({ group: 0, item: 0 })
    expect(prevPos(queue, { group: 0, item: 0 })).toEqual({ group: 0, item: 0 })
  })

  it.each<[number, number, boolean, 'prev' | 'next' | null]>([
    [10, 100, false, 'prev'],
    [50, 100, false, 'next'],
    [90, 100, false, 'next'],
    [10, 249, false, 'prev'],
    [10, 250, false, null],
    [90, 100, true, 'prev'],
    [10, 100, true, 'next'],
    [90, 400, true, null],
  ])('a release at x=%i of 100 after %i ms (rtl %s) → %s', (x, held, rtl, want) => {
    expect(tapAction(x, 100, held, rtl)).toBe(want)
  })

  it.each([
    [10_000, '1m'],
    [150_000, '3m'],
    [59 * 60_000, '59m'],
    [60 * 60_000, '1h'],
    [150 * 60_000, '3h'],
  ])('age of %i ms is %s', (ms, want) => {
    expect(ageText(ms)).toBe(want)
  })
})
