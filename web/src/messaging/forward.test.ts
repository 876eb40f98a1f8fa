import { describe, expect, it } from 'vitest'

import type { AttachmentRef } from './attachmentRef'
import { canForward, forwardForm } from './forward'
import { buildHistoryBundle, historySenders, parseHistoryBundle } from './historyBundle'
import type { Message } from './records'

const ref = (over: Partial<AttachmentRef> = {}): AttachmentRef => ({
  kind: 'image', file_id: 'file-1', name: 'a.jpg', mime: 'image/jpeg', size: 3, sha256: 'h', key: 'k', iv: 'i', thumb: 'T', w: 1, h: 2, ...over,
})

const msg = (type: string, body: Record<string, unknown>, over: Partial<Message> = {}): Message => ({
  id: 'm' + Math.random(), conv_id: 'u:b', sender_user: 'a', sender_device: 'd', type, body, ts: 1, status: 'received', ...over,
})

describe('forwardForm', () => {
  it.each([
    ['a reply, without its quote', msg('reply', { text: 'hi', reply_to: { id: 'x' }, entities: [{ type: 'spoiler', offset: 0, length: 9 }] }), { type: 'text', body: { text: 'hi' } }],
    ['an album, without spoiler and invalid items', msg('album', { items: [ref(), ref({ kind: 'file' }), { bad: 1 }], spoiler: true }), { type: 'album', body: { items: [ref()] } }],
    ['a custom sticker', msg('attachment', { ...ref({ mime: 'IMAGE/PNG' }), sticker: true, spoiler: true }), { type: 'attachment', body: { ...ref({ mime: 'IMAGE/PNG' }), sticker: true } }],
    ['a sticker', msg('sticker', { pack: 'walker', id: 'wave', extra: 1 }), { type: 'sticker', body: { pack: 'walker', id: 'wave' } }],
    ['an empty text', msg('text', { text: '' }), null],
    ['a poll', msg('poll', { question: 'q', options: ['a', 'b'] }), null],
    ['a recalled message', msg('text', { text: 'x' }, { recalled: true }), null],
    ['an undecryptable one', msg('text', { text: 'x' }, { status: 'undecryptable' }), null],
    ['a local call log', msg('call_log', {}, { local: true }), null],
  ])('of %s', (_name, m, want) => expect(forwardForm(m)).toEqual(want))
})

describe('canForward', () => {
  it('answers as forwardForm does for every kind, body and state', () => {
    const bodies: Record<string, unknown>[] = [
      {},
      { text: 'hi' },
      { text: '' },
      { text: 7 },
      { ...ref() },
      { ...ref(), sticker: true },
      { ...ref({ kind: 'file' }) },
      { ...ref({ file_id: '' }) },
      { items: [ref()] },
      { items: [ref({ kind: 'file' }), { bad: 1 }] },
      { items: [...Array.from({ length: 10 }, () => ({ bad: 1 })), ref()] },
      { items: [] },
      { items: 'x' },
      { pack: 'walker', id: 'wave' },
      { pack: 'Bad Pack', id: 'wave' },
      { items: [{ v: 1, msg: { text: 'x' } }] },
    ]
    const types = ['text', 'reply', 'album', 'attachment', 'sticker', 'history', 'poll', 'call_log', 'unknown']
    const states: Partial<Message>[] = [{}, { recalled: true }, { local: true }, { status: 'undecryptable' }, { status: 'sending' }]
    let forwardable = 0
    for (const type of types)
      for (const body of bodies)
        for (const state of states) {
          const m = msg(type, body, state)
          const want = forwardForm(m) !== null
          if (want) forwardable++
          expect([type, body, state, canForward(m)]).toEqual([type, body, state, want])
        }
    expect(forwardable).toBeGreaterThan(20)
  })
})

describe('history bundles', () => {
  const names = (u: string) => ({ a: '  Alice  ', b: 'Bob' })[u] ?? u

  it('merges forwardable messages in time order and leaves stickers and polls out', () => {
    const bundle = buildHistoryBundle(
      [
        msg('text', { text: 'second' }, { ts: 2, sender_user: 'b' }),
        msg('text', { text: 'first' }, { ts: 1 }),
        msg('sticker', { pack: 'walker', id: 'wave' }, { ts: 3 }),
        msg('poll', { question: 'q', options: ['a', 'b'] }, { ts: 4 }),
      ],
      names,
    )
    expect(bundle?.items.map((i) => [i.name, i.body.text])).toEqual([['Alice', 'first'], ['Bob', 'second']])
    expect(historySenders(bundle!)).toEqual(['Alice', 'Bob'])
    expect(parseHistoryBundle(bundle)).toEqual(bundle)
  })

  it('refuses no items and 101 items', () => {
    expect(buildHistoryBundle([msg('poll', {})], names)).toBeNull()
    const many = Array.from({ length: 101 }, (_, i) => msg('text', { text: 't' }, { ts: i }))
    expect(buildHistoryBundle(many, names)).toBeNull()
    expect(buildHistoryBundle(many.slice(0, 100), names)?.items).toHaveLength(100)
  })

  it('drops thumbnails when that makes it fit, and fails when nothing does', () => {
    const big = (thumb: string) => msg('album', { items: [ref({ thumb })] })
    const slim = buildHistoryBundle([big('x'.repeat(30_000)), big('y'.repeat(30_000))], names)
    expect(slim?.items).toHaveLength(2)
    expect(JSON.stringify(slim)).not.toContain('thumb')
    expect(buildHistoryBundle([msg('text', { text: 'z'.repeat(48_000) })], names)).toBeNull()
  })

  it('parses received bundles, skipping invalid items and limiting depth', () => {
    const item = (over: Record<string, unknown> = {}) => ({ sender: 'a', name: 'A', ts: 1, type: 'text', body: { text: 'x' }, ...over })
    const nest = (levels: number): Record<string, unknown> =>
      levels === 0 ? { items: [item()] } : { items: [item({ type: 'history', body: nest(levels - 1) })] }
    expect(parseHistoryBundle({ items: [item(), item({ sender: '' }), item({ ts: Number.NaN }), item({ type: 'poll' }), item({ body: { text: 'y'.repeat(16_001) } })] })?.items).toHaveLength(1)
    expect(parseHistoryBundle({ title: '  T  ', items: [item({ name: ' ' + 'n'.repeat(70) })] })).toEqual({ title: 'T', items: [item({ name: 'n'.repeat(64) })] })
    expect(parseHistoryBundle(nest(2))).not.toBeNull()
    expect(parseHistoryBundle(nest(3))).toBeNull()
    expect(parseHistoryBundle({ items: [] })).toBeNull()
    expect(parseHistoryBundle({ items: [item({ sender: '' })] })).toBeNull()
  })
})

describe('forwardForm of a stored record', () => {
  it('copies a history bundle held by a reactive store', async () => {
    const { reactive } = await import('vue')
    const body = reactive({ items: [{ sender: 'a', name: 'A', ts: 1, type: 'text', body: { text: 'x' } }] })
    const form = forwardForm({ type: 'history', body, status: 'received' })
    expect(form?.body).toEqual({ items: [{ sender: 'a', name: 'A', ts: 1, type: 'text', body: { text: 'x' } }] })
    expect(form?.body).not.toBe(body)
  })
})
