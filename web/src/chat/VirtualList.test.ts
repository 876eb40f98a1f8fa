import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h } from 'vue'

import VirtualList from './VirtualList.vue'

class FakeObserver {
  static live: FakeObserver[] = []
  watched = new Set<Element>()
  constructor() {
    FakeObserver.live.push(this)
  }
  observe(el: Element) {
    this.watched.add(el)
  }
  unobserve(el: Element) {
    this.watched.delete(el)
  }
  disconnect() {
    this.watched.clear()
  }
}

beforeEach(() => {
  FakeObserver.live = []
  vi.stubGlobal('ResizeObserver', FakeObserver)
})
afterEach(() => vi.unstubAllGlobals())

describe('VirtualList', () => {
  it('lets go of rows scrolled out of range, so a long scroll keeps no detached rows', async () => {
    const items = Array.from({ length: 2_000 }, (_, i) => ({ id: 'k' + i }))
    const w = mount(VirtualList, {
      props: { items, getKey: (i: unknown) => (i as { id: string }).id, estimate: 50 },
      slots: { default: ({ item }: { item: unknown }) => h('p', (item as { id: string }).id) },
      attachTo: document.body,
    })
    const el = w.get('.vlist').element as HTMLElement
    Object.defineProperty(el, 'clientHeight', { value: 500 })
    await flushPromises()
    for (let top = 0; top < 60_000; top += 2_500) {
      el.scrollTop = top
      await w.get('.vlist').trigger('scroll')
      await flushPromises()
    }
    const watched = [...FakeObserver.live[0]!.watched]
    expect(watched.every((e) => e.isConnected)).toBe(true)
    expect(watched.length).toBe(w.findAll('.vrow').length)
    w.unmount()
  })
})
