import { describe, expect, it } from 'vitest'

import type { Message } from '../messaging/records'
import { buildReport, evidenceText, MAX_EVIDENCE, reasonText, reportCandidates, type EvidenceEntry } from './report'

const t = (key: string) => ({ 'v2misc.sticker.preview': 'Sticker', 'chat.file': 'File' })[key] ?? key

let n = 0
function msg(over: Partial<Message> = {}): Message {
  n++
  return {
    id: 'm' + n,
    conv_id: 'u:bob',
    sender_user: 'bob',
    sender_device: 'B1',
    type: 'text',
    body: { text: 'hello ' + n },
    ts: 1_000 + n,
    status: 'received',
    ...over,
  }
}
const frank = (ts: number) => ({ p: '{"v":1}', c: 'c' + ts, s: 's' + ts, ts })

describe('report candidates', () => {
  it('keeps reportable kinds from the right people, newest first, at most 50', () => {
    const keep = [
      msg({ conv_id: 'g:team', ts: 50 }),
      msg({ type: 'sticker', ts: 40 }),
      msg({ type: 'attachment', body: { name: 'a.pdf' }, ts: 60 }),
      msg({ type: 'reply', ts: 30 }),
    ]
    const drop = [
      msg({ recalled: true }),
      msg({ status: 'undecryptable' }),
      msg({ type: 'poll' }),
      msg({ sender_user: 'me', conv_id: 'u:bob' }),
      msg({ sender_user: 'cat', conv_id: 'u:cat' }),
    ]
    expect(reportCandidates([...drop, ...keep], { kind: 'user', id: 'bob' }, 'me').map((m) => m.ts)).toEqual([60, 50, 40, 30])
    // a group report: the group's messages from anyone but me
    const g = [msg({ conv_id: 'g:team', sender_user: 'cat' }), msg({ conv_id: 'g:team', sender_user: 'me' }), msg({ conv_id: 'g:other' })]
    expect(reportCandidates(g, { kind: 'group', id: 'team' }, 'me').map((m) => m.sender_user)).toEqual(['cat'])
    const many = Array.from({ length: 60 }, (_, i) => msg({ ts: i }))
    const got = reportCandidates(many, { kind: 'user', id: 'bob' }, 'me')
    expect(got).toHaveLength(50)
    expect(got[0]!.ts).toBe(59)
  })
})

describe('report request', () => {
  it('sends an empty evidence text and no franked records when nothing is ticked', () => {
    expect(buildReport({ kind: 'user', id: 'bob' }, 'spam', '  ', [], t)).toEqual({ reason: 'spam', evidence: '', franked: [] })
  })

  it('writes entries newest first with summaries, "direct" or the group id, and senders for groups', () => {
    const a = msg({ type: 'sticker', ts: 5 })
    const b = msg({ type: 'attachment', body: { name: 'cv.pdf' }, ts: 9, conv_id: 'g:team', sender_user: 'cat' })
    const user = JSON.parse(buildReport({ kind: 'user', id: 'bob' }, 'spam', '', [a, b], t).evidence) as EvidenceEntry[]
    expect(user).toEqual([
      { msg_id: b.id, conv: 'g:team', ts: 9, type: 'attachment', text: '[File] cv.pdf' },
      { msg_id: a.id, conv: 'direct', ts: 5, type: 'sticker', text: '[Sticker]' },
    ])
    const group = JSON.parse(buildReport({ kind: 'group', id: 'team' }, 'spam', '', [b], t).evidence) as EvidenceEntry[]
    expect(group[0]!.sender).toBe('cat')
  })

  it.each([
    ['400 characters after harassment are sent whole', 'harassment', 'd'.repeat(400), 412],
    ['details are trimmed', 'other', '  why  ', 'other: why'.length],
    ['longer details are held to 400', 'spam', 'd'.repeat(450), 'spam: '.length + 400],
  ])('reason: %s', (_name, reason, details, length) => {
    const text = reasonText(reason, details)
    expect(text.length).toBe(length)
    expect(text.length).toBeLessThanOrEqual(500)
    expect(text.startsWith(reason)).toBe(true)
  })

  it('sends only the 20 newest franked records of 21 ticked', () => {
    const chosen = Array.from({ length: 21 }, (_, i) => msg({ ts: 100 + i, frank: frank(100 + i) }))
    chosen.push(msg({ ts: 500 }))
    const { franked } = buildReport({ kind: 'user', id: 'bob' }, 'spam', '', chosen, t)
    expect(franked).toHaveLength(20)
    expect(franked[0]).toEqual({ msg_id: chosen[20]!.id, from_user: 'bob', from_device: 'B1', ts: 120, plaintext: '{"v":1}', frank: 'c120', frank_sig: 's120' })
    expect(franked.map((f) => f.ts)).not.toContain(100)
  })
})

describe('evidence text', () => {
  const entry = (text: string, ts = 1): EvidenceEntry => ({ msg_id: 'm' + ts, conv: 'direct', ts, type: 'text', text })

  it('drops the oldest entries until it fits', () => {
    const entries = [entry('a'.repeat(9_000), 3), entry('b'.repeat(9_000), 2), entry('c'.repeat(9_000), 1)]
    const parsed = JSON.parse(evidenceText(entries)) as EvidenceEntry[]
    expect(parsed.map((e) => e.ts)).toEqual([3, 2])
  })

  it.each([
    ['plain text', 'x'.repeat(30_000)],
    ['emoji at the edge', '😀'.repeat(12_000)],
    ['quotes that JSON escapes', '"\\'.repeat(10_000)],
    ['control characters', '\u0001'.repeat(5_000)],
  ])('shortens one oversize entry at a code point and stays a JSON array (%s)', (_name, text) => {
    const out = evidenceText([entry(text)])
    expect(out.length).toBeLessThanOrEqual(MAX_EVIDENCE)
    const parsed = JSON.parse(out) as EvidenceEntry[]
    expect(parsed).toHaveLength(1)
    expect(text.startsWith(parsed[0]!.text)).toBe(true)
    expect(parsed[0]!.text.length).toBeGreaterThan(0)
    // no lone surrogate half at the end
    expect(/[\uD800-\uDBFF]$/.test(parsed[0]!.text)).toBe(false)
    // as long as fits: one more code point would not
    const next = Array.from(text)[Array.from(parsed[0]!.text).length]!
    expect(JSON.stringify([{ ...parsed[0], text: parsed[0]!.text + next }]).length).toBeGreaterThan(MAX_EVIDENCE)
  })
})
