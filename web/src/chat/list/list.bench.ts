import { bench, describe } from 'vitest'

import type { Message } from '../../messaging/records'
import { bubbleKind, textParts } from './bubble'
import { buildTimeline } from './timeline'
import { VirtualLayout } from './virtualLayout'

// The per-change work of a 10,000-message chat: timeline, offsets, window, a measuring round and a
// jump. Goal: each well under one 16.7 ms frame. Run with `npx vitest bench --run --root web src/chat`.
const TYPES = ['text', 'reply', 'poll', 'timer', 'attachment', 'sticker']
const messages: Message[] = Array.from({ length: 10_000 }, (_, i) => ({
  id: 'm' + i,
  conv_id: 'g:team',
  sender_user: 'u' + (i % 4),
  sender_device: 'd',
  type: TYPES[i % TYPES.length]!,
  body: { text: 'message @Ann number ' + i, mentions: ['ann'], question: 'q', options: ['a', 'b'], ttl: 30 },
  ts: 1_750_000_000_000 + i * 97_000,
  status: 'received',
}))
const keys = messages.map((m) => m.id)
const layout = new VirtualLayout(56, 6)
layout.setKeys(keys)
const names = () => ['Ann']

describe('message list, 10,000 messages', () => {
  bench('timeline with day rows and sender labels', () => {
    buildTimeline(messages, { group: true, now: Date.now(), locale: 'en' })
  })
  bench('offsets of 10,000 rows', () => {
    layout.setKeys(keys)
  })
  bench('window at a scroll position', () => {
    layout.range(Math.random() * layout.total, 820)
  })
  bench('a round of 30 measurements', () => {
    const at = Math.floor(Math.random() * 9_970)
    const sizes: [string, number][] = []
    for (let i = 0; i < 30; i++) sizes.push([keys[at + i]!, 40 + Math.random() * 100])
    layout.measure(sizes, layout.offsetOf(at + 10))
  })
  bench('jump 9,000 back', () => {
    layout.scrollTopFor('m1000', 820)
  })
  bench('kind and text parts of 30 rows', () => {
    for (let i = 0; i < 30; i++) {
      const m = messages[i]!
      bubbleKind(m)
      textParts(String(m.body.text), m.body, names, 'me')
    }
  })
})
