import { computed, type ComputedRef, toRaw } from 'vue'

import { pinnedMessages } from '../../messaging/controlViews'
import type { Message } from '../../messaging/records'
import { chunkedScan } from './chunks'
import { TimelineBuilder, type TimelineItem, type TimelineOptions } from './timeline'

/** Subscribes the running computed to every place of a reactive list at once, not to the records. */
function followPlaces(list: readonly unknown[]): void {
  // an iteration of a reactive array subscribes to all its places
  for (const _ of list) break
}

export interface MessageLookup {
  get(id: string): Message | undefined
}

/**
 * What the chat screen derives from its messages, each kept up to date by the part that changed:
 * the timeline rows, messages by id and the pinned messages (newest pin first, at most 20).
 * Records are replaced whole when their time or sender changes; pins and recalls may change in place.
 */
export function useTimeline(messages: ComputedRef<Message[]>, options: () => TimelineOptions) {
  const builder = new TimelineBuilder()
  const items = computed<TimelineItem[]>(() => {
    const list = messages.value
    followPlaces(list)
    return builder.build(list, options(), toRaw(list))
  })

  // one pass per chunk gives both the lookup and the pinned messages
  const scans = chunkedScan(
    () => messages.value,
    (list, from, to) => {
      const ids = new Map<string, Message>()
      const pinned: Message[] = []
      for (let i = from; i < to; i++) {
        const m = list[i]!
        ids.set(toRaw(m).id, m)
        if (m.pin?.on === true) pinned.push(m)
      }
      return { ids, pinned }
    },
  )
  // the last message with an id wins, as in a map built in list order
  const byId = computed<MessageLookup>(() => {
    const parts = scans.value
    return {
      get(id) {
        for (let k = parts.length - 1; k >= 0; k--) {
          const m = parts[k]!.ids.get(id)
          if (m) return m
        }
        return undefined
      },
    }
  })
  const pins = computed(() => pinnedMessages(scans.value.flatMap((p) => p.pinned)))

  return { items, byId, pins }
}

/** How many of my messages in the list the server still holds (sent, not yet delivered). */
export function useHeldCount(messages: () => readonly Message[], me: () => string): ComputedRef<number> {
  const counts = chunkedScan(
    messages,
    (list, from, to) => {
      const mine = me()
      let n = 0
      for (let i = from; i < to; i++) {
        const m = list[i]!
        if (toRaw(m).sender_user === mine && m.status === 'sent') n++
      }
      return n
    },
    { context: me },
  )
  return computed(() => counts.value.reduce((a, b) => a + b, 0))
}
