import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../../app/i18n'
import { useChatStore } from '../../messaging/chatStore'
import { useExtrasStore } from '../../messaging/extrasStore'
import type { Message } from '../../messaging/records'
import { useSettingsStore } from '../../messaging/settingsStore'
import MessageBubble from '../MessageBubble.vue'
import Lightbox from './Lightbox.vue'
import VoicePlayer from './VoicePlayer.vue'

const t = (k: string, v?: Record<string, unknown>) => i18n.global.t(k, v ?? {})
const file = (over: Record<string, unknown> = {}) => ({
  file_id: 'f1',
  name: 'report.pdf',
  mime: 'application/pdf',
  size: 2_048,
  sha256: 'AA==',
  key: 'AA==',
  iv: 'AA==',
  ...over,
})
const UUID_A = '0f8fad5b-d9cb-469f-a165-70867728950e'
const UUID_B = '7c9e6679-7425-40de-944b-e07fc1f90ae7'

const msg = (over: Partial<Message> = {}): Message => ({
  id: 'm1',
  conv_id: 'g:team',
  sender_user: 'bob',
  sender_device: 'd',
  type: 'text',
  body: { text: 'hello' },
  ts: Date.now() - 5_000,
  status: 'received',
  ...over,
})

const draw = (props: Record<string, unknown>) =>
  mount(MessageBubble, {
    props: { own: false, me: 'me', ...props } as InstanceType<typeof MessageBubble>['$props'],
    global: { plugins: [i18n] },
  })

let attachment: ReturnType<typeof vi.fn>
beforeEach(() => {
  setActivePinia(createPinia())
  attachment = vi.fn(async () => ({ url: 'blob:x', data: new Uint8Array(1) }))
  useChatStore().attachment = attachment as never
  // the media elements of the test page claim every listed type
  vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue('probably')
})
afterEach(() => vi.restoreAllMocks())

describe('MessageBubble kinds', () => {
  it('draws every kind with its own part', async () => {
    const cases: [string, Partial<Message>, string][] = [
      ['poll', { type: 'poll', body: { question: 'Lunch?', options: ['Yes', 'No'] } }, '.poll'],
      ['live', { type: 'live_location', body: { lat: 1, lng: 2, until: Date.now() + 60_000 } }, '.live'],
      ['history', { type: 'history', body: { items: [{ sender: 'a', name: 'Ann', ts: 1, type: 'text', body: { text: 'x' } }] } }, '.history'],
      ['once', { type: 'view_once', body: { kind: 'image', file_id: 'f1' } }, '.once'],
      ['sticker', { type: 'sticker', body: { pack: 'walker', id: 'wave' } }, 'img.sticker[src="/stickers/walker/wave.svg"]'],
      ['unknown sticker', { type: 'sticker', body: { pack: 'walker', id: 'nope' } }, '.unknown'],
      ['saved sticker', { type: 'attachment', body: file({ kind: 'image', mime: 'image/png', sticker: true }) }, 'img.sticker'],
      ['album', { type: 'album', body: { items: [file({ kind: 'image', mime: 'image/png' }), file({ kind: 'video', mime: 'video/mp4' })] } }, '.album'],
      ['image', { type: 'attachment', body: file({ kind: 'image', mime: 'image/jpeg', w: 560, h: 280 }) }, '.image'],
      ['video', { type: 'attachment', body: file({ kind: 'video', mime: 'video/mp4' }) }, '.video'],
      ['voice', { type: 'attachment', body: file({ kind: 'voice', mime: 'audio/webm' }) }, '.voice'],
      ['file', { type: 'attachment', body: file() }, '.file'],
      ['story', { body: { text: 'nice', story: { id: UUID_A, owner: UUID_B, kind: 'text', preview: 'sunset' } } }, '.story'],
      ['link', { body: { text: 'see https://a.example/x', link: { url: 'https://a.example/x', title: 'A page' } } }, 'a.card'],
    ]
    for (const [name, over, selector] of cases) {
      const w = draw({ msg: msg(over) })
      await flushPromises()
      expect(w.find(selector).exists(), name).toBe(true)
      expect(w.text(), name).not.toContain(t('chat.unsupported'))
    }
  })

  it('draws the image at its aspect ratio up to 280 px and the file card with its size', () => {
    const img = draw({ msg: msg({ type: 'attachment', body: file({ kind: 'image', mime: 'image/jpeg', w: 560, h: 280 }) }) })
    expect(img.get('.image').attributes('style')).toContain('inline-size: 280px')
    expect(img.get('.image').attributes('style')).toContain('aspect-ratio: 280 / 140')
    const doc = draw({ msg: msg({ type: 'attachment', body: file({ name: '<b>a</b>.pdf' }) }) })
    expect(doc.get('.file-name').text()).toBe('<b>a</b>.pdf')
    expect(doc.get('.file-size').text()).toBe('2.0 KB')
  })

  it('keeps a link card away from other addresses and opens it in a new context without referrer', () => {
    const w = draw({ msg: msg({ body: { text: 'see https://a.example/x', link: { url: 'https://a.example/x', site: 'A', title: 'T' } } }) })
    const a = w.get('a.card')
    expect(a.attributes('target')).toBe('_blank')
    expect(a.attributes('rel')).toBe('noopener noreferrer nofollow')
    const other = draw({ msg: msg({ body: { text: 'no address', link: { url: 'https://a.example/x', title: 'T' } } }) })
    expect(other.find('a.card').exists()).toBe(false)
    const script = draw({ msg: msg({ body: { text: 'javascript:alert(1)', link: { url: 'javascript:alert(1)', title: 'T' } } }) })
    expect(script.find('a.card').exists()).toBe(false)
  })

  it('reports votes, retracts, ends my poll and shows the voters', async () => {
    const body = { question: 'Lunch?', options: ['Yes', 'No'] }
    const votes = { me: { c: [0], ts: 1 }, ann: { c: [0], ts: 2 }, bob: { c: [1], ts: 3 } }
    const w = draw({ msg: msg({ type: 'poll', body, votes, sender_user: 'me' }), own: true, nameOf: (u: string) => u.toUpperCase() })
    const opts = w.findAll('.opt')
    expect(opts[0]!.text()).toContain('●')
    expect(opts[0]!.text()).toContain('2')
    expect(opts[0]!.get('.opt-bar span').attributes('style')).toContain('inline-size: 67%')
    await opts[0]!.trigger('click')
    await opts[1]!.trigger('click')
    expect(w.emitted('vote')).toEqual([[[]], [[1]]])
    await w.get('.poll-foot .link:nth-child(2)').trigger('click')
    expect(w.emitted('vote')![2]).toEqual([[]])
    await w.get('.poll-foot .link:nth-child(3)').trigger('click')
    expect(w.emitted('closePoll')).toHaveLength(1)
    await w.get('.poll-foot .link').trigger('click')
    expect(w.get('.voters').text().replace(/[\u2068\u2069]/g, '')).toContain('Yes: ' + t('reactions.you') + ', ANN')
    // nobody else ends my poll, and an ended one takes no votes
    const closed = draw({ msg: msg({ type: 'poll', body, votes, closed_ts: 10 }) })
    expect(closed.findAll('.poll-foot .link')).toHaveLength(1)
    expect(closed.get('.opt').attributes('disabled')).toBeDefined()
    expect(closed.text()).toContain(t('v13msg.poll.closed'))
  })

  it('opens someone else’s view-once item and never my own', async () => {
    const other = draw({ msg: msg({ type: 'view_once', body: { kind: 'video', file_id: 'f1' } }) })
    expect(other.get('.once').text()).toContain(t('v13msg.once.video'))
    await other.get('.once').trigger('click')
    expect(other.emitted('openOnce')).toHaveLength(1)
    const mine = draw({ msg: msg({ type: 'view_once', body: { kind: 'image', file_id: 'f1' }, sender_user: 'me', opened: true }), own: true })
    expect(mine.get('.once').text()).toContain(t('v13msg.once.opened'))
    expect(mine.get('.once').attributes('disabled')).toBeDefined()
  })

  it('covers spoiler media until pressed, then opens it; in selection mode a press selects', async () => {
    const body = file({ kind: 'image', mime: 'image/jpeg', spoiler: true })
    const w = draw({ msg: msg({ type: 'attachment', body }) })
    expect(w.find('.cover').exists()).toBe(true)
    await w.get('.image').trigger('click')
    expect(w.emitted('open')).toBeUndefined()
    expect(w.find('.cover').exists()).toBe(false)
    expect(w.find('.actions').exists()).toBe(false)
    await w.get('.image').trigger('click')
    expect(w.emitted('open')).toEqual([[0]])
    const sel = draw({ msg: msg({ type: 'attachment', body }), selecting: true })
    await sel.get('.cover').trigger('click')
    expect(sel.emitted('toggle')).toHaveLength(1)
    expect(sel.find('.cover').exists()).toBe(true)
    const album = draw({ msg: msg({ type: 'album', body: { spoiler: true, items: [file({ kind: 'image', mime: 'image/png' })] } }) })
    expect(album.find('.cover').exists()).toBe(true)
  })

  it('lays albums out in rows and reports the pressed tile', async () => {
    const items = (n: number) => Array.from({ length: n }, (_, i) => file({ file_id: 'f' + i, kind: 'image', mime: 'image/png' }))
    const rows: [number, number[]][] = [
      [1, [1]],
      [3, [1, 2]],
      [7, [1, 3, 3]],
      [10, [1, 3, 3, 3]],
    ]
    for (const [n, want] of rows) {
      const w = draw({ msg: msg({ type: 'album', body: { items: items(n) } }) })
      expect(w.findAll('.album .row').map((r) => r.findAll('.tile').length), String(n)).toEqual(want)
    }
    const w = draw({ msg: msg({ type: 'album', body: { items: items(3) } }) })
    await w.findAll('.tile')[2]!.trigger('click')
    expect(w.emitted('open')).toEqual([[2]])
  })

  it('shows a saved sticker it cannot fetch as unknown', async () => {
    attachment.mockRejectedValueOnce(new Error('gone'))
    const w = draw({ msg: msg({ type: 'attachment', body: file({ kind: 'image', mime: 'image/png', sticker: true }) }) })
    await flushPromises()
    expect(w.text()).toContain(t('v2misc.sticker.unknown'))
  })

  it('names a shared history and who shared it', () => {
    const w = draw({ msg: msg({ hist: 'ann' }), nameOf: (u: string) => u.toUpperCase() })
    expect(w.text()).toContain('ANN')
  })
})

describe('VoicePlayer', () => {
  class FakeAudio {
    static made: FakeAudio[] = []
    currentTime = 0
    duration = NaN
    playbackRate = 1
    paused = true
    listeners: Record<string, () => void> = {}
    constructor(public src: string) {
      FakeAudio.made.push(this)
    }
    addEventListener(e: string, f: () => void) {
      this.listeners[e] = f
    }
    async play() {
      this.paused = false
    }
    pause() {
      this.paused = true
    }
  }
  beforeEach(() => {
    FakeAudio.made = []
    vi.stubGlobal('Audio', FakeAudio)
    vi.stubGlobal('requestAnimationFrame', () => 1)
    vi.stubGlobal('cancelAnimationFrame', () => {})
  })
  afterEach(() => vi.unstubAllGlobals())

  const body = file({ kind: 'voice', mime: 'audio/webm', duration_ms: 10_000 })
  const player = () => mount(VoicePlayer, { props: { body, own: false }, global: { plugins: [i18n] }, attachTo: document.body })

  it('seeks before the first play, then plays from there on release', async () => {
    const w = player()
    const wave = w.get('.wave')
    wave.element.getBoundingClientRect = () => ({ left: 0, width: 200 }) as DOMRect
    await wave.trigger('pointerdown', { button: 0, clientX: 50, pointerId: 1 })
    expect((w.vm as unknown as { state: string }).state).toBe('paused')
    expect(w.get('.time').text()).toBe('0:03')
    expect(w.findAll('.b.lit')).toHaveLength(12)
    await wave.trigger('pointerup', { pointerId: 1 })
    await flushPromises()
    expect(attachment).toHaveBeenCalledTimes(1)
    expect(FakeAudio.made[0]!.currentTime).toBe(2.5)
    expect(FakeAudio.made[0]!.paused).toBe(false)
    expect((w.vm as unknown as { state: string }).state).toBe('playing')
    w.unmount()
    expect(FakeAudio.made[0]!.paused).toBe(true)
  })

  it('steps the shared speed 1, 1.5, 2, 1 and applies it to a playing note', async () => {
    const settings = useSettingsStore()
    settings.voiceSpeed = 1
    const w = player()
    await w.get('.play').trigger('click')
    await flushPromises()
    const seen: number[] = []
    for (let i = 0; i < 3; i++) {
      await w.get('.speed').trigger('click')
      seen.push(FakeAudio.made[0]!.playbackRate)
    }
    expect(seen).toEqual([1.5, 2, 1])
    expect(w.get('.speed').text()).toBe('1×')
    w.unmount()
  })

  it('downloads what it cannot play and reports failed fetches', async () => {
    vi.mocked(HTMLMediaElement.prototype.canPlayType).mockReturnValue('')
    const w = player()
    expect(w.text()).toContain(t('voice.cannotPlay'))
    await w.get('.play').trigger('click')
    expect(w.emitted('download')).toHaveLength(1)
    vi.mocked(HTMLMediaElement.prototype.canPlayType).mockReturnValue('probably')
    attachment.mockRejectedValueOnce(new Error('integrity'))
    const v = player()
    await v.get('.play').trigger('click')
    await flushPromises()
    expect(v.emitted('mediaError')).toHaveLength(1)
    expect((v.vm as unknown as { state: string }).state).toBe('idle')
  })
})

describe('LiveLocationCard', () => {
  it('stops my active share, asks for my position on others’ and shows distance once known', async () => {
    const extras = useExtrasStore()
    extras.stopLive = vi.fn(async () => {}) as never
    extras.locateMe = vi.fn(async () => ({ lat: 0, lng: 0 })) as never
    const body = { lat: 0, lng: 0.1, until: Date.now() + 60_000 }
    const mine = draw({ msg: msg({ type: 'live_location', body, sender_user: 'me' }), own: true })
    await mine.get('.live .btn.danger').trigger('click')
    expect(extras.stopLive).toHaveBeenCalledWith('m1')
    const theirs = draw({ msg: msg({ type: 'live_location', body }) })
    expect(theirs.get('.coords').text()).toBe('0.00000, 0.10000')
    const ask = theirs.findAll('.live button').find((b) => b.text() === t('chatExtras.live.showDistance'))!
    await ask.trigger('click')
    extras.myPos = { lat: 0, lng: 0 }
    await flushPromises()
    expect(theirs.get('.dist').text()).toContain('11 km')
    const map = theirs.get('.live a.btn')
    expect(map.attributes('href')).toContain('openstreetmap.org')
    expect(map.attributes('rel')).toBe('noopener noreferrer nofollow')
    // presses inside the card never open the bubble's action bar
    await theirs.get('.live .head').trigger('click')
    expect(theirs.find('.actions').exists()).toBe(false)
  })

  it('reads ended after its time', () => {
    const w = draw({ msg: msg({ type: 'live_location', body: { lat: 1, lng: 2, until: Date.now() - 1 } }) })
    expect(w.get('.live .state').text()).toBe(t('chatExtras.live.ended'))
  })
})

describe('Lightbox', () => {
  const box = (props: Record<string, unknown>) =>
    mount(Lightbox, { props, global: { plugins: [i18n] }, attachTo: document.body })
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('steps by buttons, arrow keys and swipes only where there is an item', async () => {
    const w = box({ src: 'blob:a', name: 'a.jpg', index: 0, count: 3 })
    expect(document.body.textContent).toContain('a.jpg · ' + t('media.counter', { i: 1, n: 3 }))
    expect(document.querySelector('.nav.prev')).toBeNull()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }))
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }))
    const body = document.querySelector('.lightbox .body')!
    body.dispatchEvent(new PointerEvent('pointerdown', { clientX: 300 }))
    body.dispatchEvent(new PointerEvent('pointerup', { clientX: 200 }))
    body.dispatchEvent(new PointerEvent('pointerdown', { clientX: 300 }))
    body.dispatchEvent(new PointerEvent('pointerup', { clientX: 260 }))
    expect(w.emitted('prev')).toBeUndefined()
    expect(w.emitted('next')).toHaveLength(2)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('withholds download when asked and waits for the source before offering it', () => {
    const locked = box({ src: 'blob:a', name: 'a', noDownload: true })
    expect(document.querySelector(`[aria-label="${t('chat.download')}"]`)).toBeNull()
    expect(document.querySelector('img')!.getAttribute('draggable')).toBe('false')
    locked.unmount()
    const waiting = box({ name: 'a' })
    expect(document.querySelector(`[aria-label="${t('chat.download')}"]`)!.hasAttribute('disabled')).toBe(true)
    expect(document.body.textContent).toContain(t('chat.loadingImage'))
    waiting.unmount()
    const failed = box({ name: 'a', error: 'Could not load' })
    expect(document.body.textContent).toContain('Could not load')
    failed.unmount()
  })
})
