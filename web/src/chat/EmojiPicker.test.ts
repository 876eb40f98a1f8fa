import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../app/i18n'
import { useV2miscStore } from '../messaging/v2miscStore'
import { EMOJI_CATEGORIES } from './emojiData'
import EmojiPicker from './EmojiPicker.vue'
import { pushRecent, readRecent, RECENT_KEY } from './recentEmoji'

const t = (k: string) => i18n.global.t(k)

class MemoryStorage {
  data = new Map<string, string>()
  failWrites = false
  getItem(k: string) {
    return this.data.get(k) ?? null
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new DOMException('full', 'QuotaExceededError')
    this.data.set(k, v)
  }
}

let pinia: ReturnType<typeof createPinia>
beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
})
afterEach(() => {
  document.body.innerHTML = ''
})

function open(storage: MemoryStorage, props: Record<string, unknown> = {}) {
  return mount(EmojiPicker, {
    props: { storage: storage as unknown as Storage, ...props },
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
  })
}

const tabs = (w: VueWrapper) => w.findAll('.tab').map((b) => b.attributes('data-tab'))
const cells = (w: VueWrapper) => w.findAll('.cell').map((b) => b.text())

describe('recent emoji', () => {
  it.each([
    ['missing', null, []],
    ['not JSON', '{oops', []],
    ['not an array', '{"a":1}', []],
    ['an array with a non-text', '["😀", 3]', []],
    ['entries not in the table dropped, copies once', '["😀", "not emoji", "🐶", "😀"]', ['😀', '🐶']],
  ])('reads a stored list that is %s', (_n, stored, want) => {
    const s = new MemoryStorage()
    if (stored !== null) s.data.set(RECENT_KEY, stored)
    expect(readRecent(s)).toEqual(want)
  })

  it('keeps one copy at the front and at most 24', () => {
    let list: string[] = []
    for (let i = 0; i < 11; i++) list = pushRecent(list, '😀')
    expect(list).toEqual(['😀'])
    const many = EMOJI_CATEGORIES[2]!.emoji.slice(0, 30)
    for (const e of many) list = pushRecent(list, e)
    expect(list).toHaveLength(24)
    expect(list[0]).toBe(many[29])
    expect(list).not.toContain('😀')
  })
})

describe('EmojiPicker', () => {
  it('opens on smileys without recent emoji, renders only the open tab, and switches', async () => {
    const w = open(new MemoryStorage())
    expect(tabs(w)).toEqual(['smileys', 'people', 'nature', 'food', 'activity', 'travel', 'objects', 'symbols'])
    expect(w.get('.tab[data-tab="nature"]').attributes('title')).toBe(t('emoji.nature'))
    expect(cells(w)).toHaveLength(103)
    await w.get('.tab[data-tab="symbols"]').trigger('click')
    expect(cells(w)).toHaveLength(263)
    expect(cells(w)[0]).toBe('❤\uFE0F')
  })

  it('stores picks as recent, shows the recent tab first, and survives a refused write', async () => {
    const s = new MemoryStorage()
    const w = open(s)
    for (let i = 0; i < 11; i++) await w.findAll('.cell')[0]!.trigger('click')
    await w.findAll('.cell')[1]!.trigger('click')
    expect(w.emitted('pick')).toHaveLength(12)
    expect(JSON.parse(s.data.get(RECENT_KEY)!)).toEqual(['😃', '😀'])
    s.failWrites = true
    await w.findAll('.cell')[2]!.trigger('click')
    expect(w.emitted('pick')).toHaveLength(13)
    w.unmount()
    const again = open(s)
    expect(tabs(again)[0]).toBe('recent')
    expect(again.get('.tab[data-tab="recent"]').text()).toBe('🕘')
    expect(cells(again)).toEqual(['😃', '😀'])
  })

  it('offers the packs and saved stickers, only as PNG data addresses', async () => {
    const v2misc = useV2miscStore()
    v2misc.custom = [
      { id: 'a', mime: 'image/png', data: 'iVBORw0KGgo=', added: 1 },
      { id: 'b', mime: 'image/png', data: 'javascript:alert(1)', added: 2 },
    ]
    const remove = vi.spyOn(v2misc, 'removeCustom').mockResolvedValue()
    const w = open(new MemoryStorage(), { stickers: true })
    await w.findAll('.mode')[1]!.trigger('click')
    expect(tabs(w)).toEqual(['walker', 'planet', 'signs', 'mine'])
    expect(w.findAll('.sticker img').map((i) => i.attributes('src'))[0]).toBe('/stickers/walker/wave.svg')
    expect(w.get('.note').text()).toBe(t('v2misc.sticker.noGif'))
    await w.get('.tab[data-tab="signs"]').trigger('click')
    await w.findAll('.sticker')[2]!.trigger('click')
    expect(w.emitted('sticker')).toEqual([['signs', 'heart']])
    await w.get('.tab[data-tab="mine"]').trigger('click')
    expect(w.findAll('.sticker img').map((i) => i.attributes('src'))).toEqual(['data:image/png;base64,iVBORw0KGgo='])
    await w.get('.sticker').trigger('click')
    expect(w.emitted('custom')![0]![0]).toMatchObject({ id: 'a' })
    await w.get('.remove').trigger('click')
    expect(remove).toHaveBeenCalledWith('a')
    v2misc.custom = []
    await w.vm.$nextTick()
    expect(w.get('.empty').text()).toBe(t('v2misc.sticker.mineEmpty'))
  })

  it('closes on Escape and on a press outside, not on its toggle', async () => {
    const toggle = document.createElement('button')
    const outside = document.createElement('div')
    document.body.append(toggle, outside)
    const w = open(new MemoryStorage(), { anchor: toggle })
    toggle.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    w.get('.cell').element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    expect(w.emitted('close')).toBeUndefined()
    outside.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    expect(w.emitted('close')).toHaveLength(1)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(2)
  })
})
