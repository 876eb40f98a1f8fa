import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { computed, reactive, ref } from 'vue'

import { pinnedMessages } from '../../messaging/controlViews'
import type { Message } from '../../messaging/records'
import { buildTimeline, TimelineBuilder } from './timeline'
import { useHeldCount, useTimeline } from './timelineView'

const HOUR = 3_600_000
const base = new Date(2026, 5, 10, 22).getTime()

let next = 0
const msg = (ts: number, sender: string, over: Partial<Message> = {}): Message => ({
  id: 'm' + next++,
  conv_id: 'g:team',
  sender_user: sender,
  sender_device: 'd',
  type: 'text',
  body: { text: 'hi' },
  ts,
  status: 'received',
  ...over,
})

// gaps around the five-minute sender rule and across midnight and the new year
const gap = fc.constantFrom(0, 1_000, 299_999, 300_000, 300_001, HOUR, 5 * HOUR, 26 * HOUR)
const sender = fc.constantFrom('ann', 'bob')
const change = fc.oneof(
  fc.record({ op: fc.constant('append' as const), more: fc.array(fc.tuple(gap, sender), { minLength: 1, maxLength: 30 }) }),
  fc.record({ op: fc.constant('insert' as const), at: fc.nat(), sender }),
  fc.record({ op: fc.constant('replace' as const), at: fc.nat(), sender }),
  fc.record({ op: fc.constant('remove' as const), at: fc.nat() }),
  fc.record({ op: fc.constant('options' as const), group: fc.boolean(), nextYear: fc.boolean() }),
)

describe('TimelineBuilder', () => {
  it('equals the full timeline over any appends, inserts, replacements and removals', () => {
    fc.assert(
      fc.property(fc.array(change, { minLength: 1, maxLength: 25 }), (changes) => {
        const list: Message[] = []
        const builder = new TimelineBuilder()
        let o = { group: true, now: base, locale: 'en' }
        const lastTs = () => list[list.length - 1]?.ts ?? base
        for (const c of changes) {
          if (c.op === 'append') {
            let ts = lastTs()
            for (const [d, s] of c.more) list.push(msg((ts += d), s))
          } else if (c.op === 'insert' && list.length) {
            const at = c.at % list.length
            list.splice(at, 0, msg(list[at]!.ts, c.sender))
          } else if (c.op === 'replace' && list.length) {
            const at = c.at % list.length
            // the same message again as a new record (an edit, a status)
            list[at] = { ...list[at]!, sender_user: c.sender, body: { text: 'edited' } }
          } else if (c.op === 'remove' && list.length) {
            list.splice(c.at % list.length, 1)
          } else if (c.op === 'options') {
            o = { ...o, group: c.group, now: c.nextYear ? new Date(2027, 0, 2).getTime() : base }
          }
          expect(builder.build(list, o)).toEqual(buildTimeline(list, o))
        }
      }),
      { numRuns: 300 },
    )
  })

  it('hands back the same rows while nothing changed, and new rows only for what came', () => {
    const list = [msg(base, 'ann'), msg(base + 1_000, 'bob')]
    const b = new TimelineBuilder()
    const o = { group: true, now: base, locale: 'en' }
    const first = b.build(list, o)
    expect(b.build(list, { ...o, now: base + 30_000 })).toBe(first)
    list.push(msg(base + 2 * HOUR + 1, 'bob'))
    const second = b.build(list, o)
    expect(second).not.toBe(first)
    // rows before the seam are the same objects; the new day starts at the seam
    expect(second.slice(0, first.length)).toEqual(first)
    expect(second[first.length]!.kind).toBe('day')
  })
})

describe('useTimeline', () => {
  it('follows appends, records set in place and pins changed in place', () => {
    const store = reactive({ list: [msg(base, 'ann'), msg(base + 1_000, 'bob')] as Message[] })
    const view = useTimeline(
      computed(() => store.list),
      () => ({ group: true, now: base, locale: 'en' }),
    )
    expect(view.items.value.map((i) => i.kind)).toEqual(['start', 'day', 'msg', 'msg'])
    // more than one chunk, so the scan of full chunks is kept between reads
    for (let i = 0; i < 600; i++) store.list.push(msg(base + 2_000 + i, 'ann'))
    expect(view.items.value).toHaveLength(604)
    const early = store.list[10]!
    expect(view.byId.value.get(early.id)).toBe(early)
    store.list[10] = { ...early, body: { text: 'edited' } }
    expect(view.byId.value.get(early.id)!.body.text).toBe('edited')
    expect((view.items.value[12] as { msg: Message }).msg.body.text).toBe('edited')
    expect(view.pins.value).toEqual([])
    store.list[20]!.pin = { on: true, ts: 5, by: 'ann' }
    store.list[300]!.pin = { on: true, ts: 9, by: 'bob' }
    expect(view.pins.value.map((m) => m.id)).toEqual([store.list[300]!.id, store.list[20]!.id])
    store.list[300]!.recalled = true
    expect(view.pins.value.map((m) => m.id)).toEqual([store.list[20]!.id])
    store.list.splice(0, 30)
    expect(view.pins.value).toEqual([])
    expect(view.byId.value.get(early.id)).toBeUndefined()
    expect(view.items.value).toHaveLength(2 + store.list.length)
    store.list = [msg(base, 'bob')]
    expect(view.items.value).toHaveLength(3)
  })

  it('keeps pins equal to a full pass over random pin changes', () => {
    fc.assert(
      fc.property(fc.array(fc.tuple(fc.nat(699), fc.boolean(), fc.nat(50)), { maxLength: 40 }), (edits) => {
        const store = reactive({ list: Array.from({ length: 700 }, (_, i) => msg(base + i, 'ann')) as Message[] })
        const view = useTimeline(
          computed(() => store.list),
          () => ({ group: false, now: base, locale: 'en' }),
        )
        for (const [at, on, ts] of edits) {
          store.list[at]!.pin = { on, ts, by: 'ann' }
          expect(view.pins.value).toEqual(pinnedMessages(store.list))
        }
      }),
      { numRuns: 40 },
    )
  })

  it('counts my held messages as statuses change in place', () => {
    const me = ref('me')
    const store = reactive({ list: Array.from({ length: 600 }, (_, i) => msg(base + i, i % 2 ? 'me' : 'ann', { status: 'sent' })) as Message[] })
    const held = useHeldCount(() => store.list, () => me.value)
    expect(held.value).toBe(300)
    store.list[1]!.status = 'delivered'
    store.list[2]!.status = 'delivered'
    expect(held.value).toBe(299)
    store.list.push(msg(base + 1_000, 'me', { status: 'sent' }))
    expect(held.value).toBe(300)
    me.value = 'ann'
    expect(held.value).toBe(299)
  })
})
