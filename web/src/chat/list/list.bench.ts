import { bench, describe } from 'vitest'
import { reactive } from 'vue'

import { sampleMessages } from '../../gallery/chatSamples'
import { placeMessage } from '../../messaging/chatStore'
import { canForward } from '../../messaging/forward'
import type { Message } from '../../messaging/records'
import { bubbleKind, textParts } from './bubble'
import { TimelineBuilder } from './timeline'
import { VirtualLayout } from './virtualLayout'

// The per-change work of a 10,000-message chat: the timeline as the screen builds it, placing an
// arriving message, offsets, window, a measuring round, a jump and what a drawn row asks. Goal:
// each well under one 16.7 ms frame. Run with `npx vitest bench --run --root web src/chat`.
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
const options = { group: true, now: Date.now(), locale: 'en' }
// the screen's builder, kept between changes: the last message alternates between two records,
// as when one arrives or changes at the end
const builder = new TimelineBuilder()
const growing = messages.slice()
builder.build(growing, options)
const ends = [messages.at(-1)!, { ...messages.at(-1)!, id: 'm-new', ts: messages.at(-1)!.ts + 1_000 }]
let flip = 0
// a loaded chat as the store holds it: a reactive list that one arriving message is placed in
const loaded = reactive(messages.slice())
let arrived = 0
// one of each kind a chat shows, read through the store's reactive wrapper as the bubbles do
const kinds = reactive(sampleMessages('u:u_mia', 'u_mia'))

describe('message list, 10,000 messages', () => {
  bench('timeline, first build with day rows and sender labels', () => {
    new TimelineBuilder().build(messages, options)
  })
  bench('timeline after one message at the end', () => {
    growing[growing.length - 1] = ends[(flip ^= 1)]!
    builder.build(growing, options)
  })
  bench('placing one arriving message', () => {
    placeMessage(loaded, { ...messages[0]!, id: 'a' + arrived++, ts: 1_750_000_000_000 + 10_000 * 97_000 + arrived })
    if (loaded.length > 10_500) loaded.splice(10_000)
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
  bench(`forward checks of ${kinds.length} rows of every kind, twice each as drawn`, () => {
    for (const m of kinds) {
      canForward(m)
      canForward(m)
    }
  })
})
