import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { ApiError } from '../net/apiError'
import StoryComposer from './StoryComposer.vue'
import { setStoriesDeps, type StoriesDeps, useStoriesStore } from './storiesStore'
import StoryStrip from './StoryStrip.vue'
import StoryViewer from './StoryViewer.vue'
import { canPost, type StoryItem } from './storyRules'

const ME = '00000000-0000-4000-8000-000000000000'
const BOB = 'b0b00000-0000-4000-8000-000000000001'
const CAROL = 'ca001000-0000-4000-8000-000000000002'
const T = Date.UTC(2026, 0, 1)

let pinia: Pinia
const views: string[] = []
const gone = new Set<string>()

function deps(): StoriesDeps {
  return {
    user: () => ({ id: ME }),
    db: () => null,
    messenger: () => ({
      sendStoryCtl: async (to, type, body) => {
        views.push(type + ':' + String(body(to[0]!).story_id))
        return []
      },
    }),
    api: () =>
      ({
        storyStatus: async (id: string) => {
          if (gone.has(id)) throw new ApiError(404, 'not_found', 'gone')
          return {}
        },
      }) as never,
    on: () => () => {},
    contactIds: () => [BOB, CAROL],
    blocked: () => [],
    now: () => T,
  }
}

const story = (n: number, owner = BOB, text = 'x'.repeat(100)): StoryItem => ({
  story_id: `5${n}000000-0000-4000-8000-000000000000`,
  kind: 'text',
  text,
  bg: 1,
  expires_at: T + 3_600_000,
  owner,
  ts: T - n * 60_000,
  seen: false,
})

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  setStoriesDeps(deps())
  views.length = 0
  gone.clear()
})
afterEach(() => {
  setStoriesDeps(null)
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('composer', () => {
  it.each<[string, Parameters<typeof canPost>[0], boolean]>([
    ['text to contacts', { posting: false, audienceSize: 2, tab: 'text', text: 'hi', hasFile: false }, true],
    ['nobody in the audience', { posting: false, audienceSize: 0, tab: 'text', text: 'hi', hasFile: false }, false],
    ['a blank text', { posting: false, audienceSize: 2, tab: 'text', text: '  ', hasFile: false }, false],
    ['media without a file', { posting: false, audienceSize: 2, tab: 'media', text: 'hi', hasFile: false }, false],
    ['while posting', { posting: true, audienceSize: 2, tab: 'media', text: '', hasFile: true }, false],
  ])('post button: %s', (_n, s, want) => {
    expect(canPost(s)).toBe(want)
  })

  it('keeps the post button disabled for a custom audience with nobody chosen', async () => {
    const w = mount(StoryComposer, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    const post = () => document.querySelector<HTMLButtonElement>('button[type="submit"]')!
    document.querySelector<HTMLTextAreaElement>('textarea')!.value = 'hello'
    document.querySelector('textarea')!.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(post().disabled).toBe(false)
    document.querySelector<HTMLInputElement>('input[value="custom"]')!.click()
    await flushPromises()
    expect(post().disabled).toBe(true)
    expect(document.body.textContent).toContain('People: 0')
    w.unmount()
  })
})

describe('strip', () => {
  it('lists unseen authors first and draws more entries as it scrolls to its end', async () => {
    const stories = useStoriesStore()
    stories.now = T
    const owner = (n: number) => `c${String(n).padStart(7, '0')}-0000-4000-8000-000000000000`
    stories.items = Array.from({ length: 100 }, (_, n) => ({ ...story(n % 9, owner(n)), story_id: owner(n).replace('c', 'd'), seen: n !== 99 }))
    const w = mount(StoryStrip, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    const list = w.find('.strip').element as HTMLElement
    expect(w.findAll('.entry')).toHaveLength(41)
    expect(w.findAll('.entry .ring.live:not(.seen)')).toHaveLength(1)
    Object.defineProperties(list, { scrollWidth: { value: 3000 }, clientWidth: { value: 400 }, scrollLeft: { value: 2500, writable: true } })
    await w.find('.strip').trigger('scroll')
    expect(w.findAll('.entry')).toHaveLength(81)
    w.unmount()
  })
})

describe('viewer', () => {
  async function open(queue: { owner: string; items: StoryItem[] }[], start = 0) {
    vi.useFakeTimers()
    const stories = useStoriesStore()
    stories.items = queue.flatMap((g) => g.items)
    const w = mount(StoryViewer, { props: { queue, start }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flushPromises()
    const stage = document.querySelector<HTMLElement>('.stage')!
    stage.getBoundingClientRect = () => ({ left: 0, width: 300, top: 0, height: 500 }) as DOMRect
    const text = () => document.querySelector('.card-text')?.textContent
    const press = async (x: number, holdMs: number) => {
      stage.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientX: x, bubbles: true }))
      await vi.advanceTimersByTimeAsync(holdMs)
      stage.dispatchEvent(new PointerEvent('pointerup', { button: 0, clientX: x, bubbles: true }))
      await flushPromises()
    }
    return { w, text, press, stories }
  }

  it('starts at the first unseen item, advances after its display time and stands still while held', async () => {
    const a = story(1, BOB, 'a'.repeat(100))
    const b = story(2, BOB, 'b')
    const first = { ...story(3, BOB, 'seen'), seen: true }
    const { w, text, press } = await open([{ owner: BOB, items: [first, a, b] }])
    expect(text()).toBe(a.text)
    expect(views).toEqual(['story_view:' + a.story_id])
    await press(200, 9_500)
    expect(text()).toBe(a.text)
    await vi.advanceTimersByTimeAsync(8_900)
    expect(text()).toBe(a.text)
    await vi.advanceTimersByTimeAsync(200)
    expect(text()).toBe('b')
    w.unmount()
  })

  it('taps back in the leading third, forward elsewhere, mirrored right to left; keys move and close', async () => {
    const items = [story(1, BOB, 'one'), story(2, BOB, 'two')]
    const carol = [story(3, CAROL, 'three')]
    const { w, text, press } = await open([{ owner: BOB, items }, { owner: CAROL, items: carol }])
    await press(250, 100)
    expect(text()).toBe('two')
    await press(50, 100)
    expect(text()).toBe('one')
    document.documentElement.dir = 'rtl'
    try {
      await press(250, 100)
      expect(text()).toBe('one')
      await press(50, 100)
      expect(text()).toBe('two')
    } finally {
      document.documentElement.dir = 'ltr'
    }
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }))
    await flushPromises()
    expect(text()).toBe('three')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('a story gone on the server shows the expired toast and moves on', async () => {
    const items = [story(1, BOB, 'one'), story(2, BOB, 'two')]
    gone.add(items[0]!.story_id)
    const { w, text } = await open([{ owner: BOB, items }])
    await flushPromises()
    expect(useUiStore().toastText).toBe('This story has expired.')
    expect(text()).toBe('two')
    w.unmount()
  })
})
