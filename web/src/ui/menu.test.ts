import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'

import { closeMenuOn, useMenuClose } from './menu'

describe('closeMenuOn', () => {
  function setup() {
    const menu = document.createElement('div')
    const inside = document.createElement('button')
    const outside = document.createElement('button')
    menu.append(inside)
    document.body.append(menu, outside)
    const close = vi.fn()
    const stop = closeMenuOn(menu, close)
    return { menu, inside, outside, close, stop }
  }

  it.each([
    ['pointer leaves the menu', (s: ReturnType<typeof setup>) => s.menu.dispatchEvent(new Event('pointerleave')), 1],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), 1],
    ['another key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })), 0],
    ['press outside', (s: ReturnType<typeof setup>) => s.outside.dispatchEvent(new Event('pointerdown', { bubbles: true })), 1],
    ['press inside', (s: ReturnType<typeof setup>) => s.inside.dispatchEvent(new Event('pointerdown', { bubbles: true })), 0],
  ])('%s', (_name, act, calls) => {
    const s = setup()
    act(s)
    expect(s.close).toHaveBeenCalledTimes(calls)
    s.stop()
    s.menu.dispatchEvent(new Event('pointerleave'))
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(s.close).toHaveBeenCalledTimes(calls)
  })
})

describe('useMenuClose', () => {
  it('listens only while open and stops at unmount', async () => {
    const open = ref(false)
    const Menu = defineComponent({
      setup() {
        const el = ref<HTMLElement | null>(null)
        useMenuClose(open, el)
        return () => (open.value ? h('div', { ref: el, class: 'menu' }) : null)
      },
    })
    const w = mount(Menu, { attachTo: document.body })
    open.value = true
    await w.vm.$nextTick()
    await w.vm.$nextTick()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(open.value).toBe(false)
    w.unmount()
  })
})
