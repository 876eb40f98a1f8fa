import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useChatStore } from '../messaging/chatStore'
import type { LinkPreview } from '../messaging/linkPreview'
import { useSettingsStore } from '../messaging/settingsStore'
import { setStoreClient, type StoreClient } from '../messaging/storeClient'
import Composer from './Composer.vue'
import { composerKeyAction, type KeyInput, mentionsToSend } from './composer'
import { FakeVoicePlatform, type FakeVoiceOptions, flush } from './testing/fakeVoicePlatform'

const t = (k: string) => i18n.global.t(k)
const members = [
  { id: 'u1', name: 'Alice' },
  { id: 'u2', name: 'Albert' },
  { id: 'u3', name: 'Bob' },
  { id: 'u4', name: 'Malika' },
]

beforeEach(() => {
  vi.useFakeTimers()
  setStoreClient({ user: { id: 'me' }, db: null, messenger: null, socket: null, api: {}, on: () => () => {} } as unknown as StoreClient)
})
afterEach(() => {
  setStoreClient(null)
  vi.useRealTimers()
  document.body.innerHTML = ''
})

function setup(props: Record<string, unknown> = {}, voice: FakeVoiceOptions = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  const chat = useChatStore()
  const prefetch = vi.fn<(text: string) => Promise<LinkPreview | undefined>>(async () => undefined)
  chat.prefetchLink = prefetch
  const ui = useUiStore()
  const toast = vi.spyOn(ui, 'toast')
  const platform = new FakeVoicePlatform({ decode: () => Promise.reject(new Error('x')), ...voice })
  const w = mount(Composer, {
    props: { conv: 'u:bob', voicePlatform: platform, ...props },
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
  })
  return { w, chat, prefetch, toast, platform, settings: useSettingsStore() }
}

const field = (w: VueWrapper) => w.get('textarea').element as HTMLTextAreaElement

async function type(w: VueWrapper, value: string, caret = value.length) {
  const el = field(w)
  el.value = value
  el.setSelectionRange(caret, caret)
  await w.get('textarea').trigger('input')
}

const key = (w: VueWrapper, k: string, o: Partial<KeyboardEventInit> & { keyCode?: number } = {}) =>
  w.get('textarea').trigger('keydown', { key: k, ...o })

describe('composerKeyAction', () => {
  const k = (o: Partial<KeyInput>): KeyInput => ({ key: 'Enter', shiftKey: false, ctrlKey: false, metaKey: false, isComposing: false, keyCode: 13, ...o })
  it.each<[string, Partial<KeyInput>, boolean, boolean, string | null]>([
    ['Enter sends', {}, false, false, 'send'],
    ['Shift+Enter is a new line', { shiftKey: true }, false, false, null],
    ['Enter in a composition', { isComposing: true }, false, false, null],
    ['the composition key code 229', { keyCode: 229 }, false, false, null],
    ['Down with suggestions', { key: 'ArrowDown' }, true, false, 'next'],
    ['Up with suggestions', { key: 'ArrowUp' }, true, false, 'prev'],
    ['Enter with suggestions picks', {}, true, false, 'pick'],
    ['Tab with suggestions picks', { key: 'Tab' }, true, false, 'pick'],
    ['Enter in a composition with suggestions', { isComposing: true }, true, false, null],
    ['Escape closes the suggestions before the reply', { key: 'Escape' }, true, true, 'closeSuggestions'],
    ['then Escape cancels the reply', { key: 'Escape' }, false, true, 'cancelReply'],
    ['Escape without a reply', { key: 'Escape' }, false, false, null],
    ['Ctrl+Shift+P', { key: 'P', ctrlKey: true, shiftKey: true }, false, false, 'spoiler'],
    ['Cmd+Shift+P on another layout', { key: 'З', code: 'KeyP', metaKey: true, shiftKey: true }, false, false, 'spoiler'],
    ['Ctrl+P alone', { key: 'p', ctrlKey: true }, false, false, null],
    ['Tab without suggestions', { key: 'Tab' }, false, false, null],
  ])('%s', (_n, e, suggestions, replying, want) => {
    expect(composerKeyAction(k(e), { suggestions, replying })).toBe(want)
  })
})

describe('mentionsToSend', () => {
  const all = { id: '@all', name: 'all' }
  it.each<[string, string, boolean, string[]]>([
    ['a picked member still in the text', 'hi @Alice how are you', false, ['u1']],
    ['one removed from the text is not sent', 'hi Alice', false, []],
    ['one cut short is not whole', 'hi @Alic', false, []],
    ['"@all," counts for who may use it', '@all, look', true, ['@all']],
    ['"@alla" does not', '@alla look', true, ['u1']],
    ['"@all" without the right is not sent', '@all look', false, []],
  ])('%s', (_n, text, canAll, want) => {
    const picked = text.includes('@all') ? [all, members[0]!] : [members[0]!]
    expect(mentionsToSend(text.replace('@alla look', '@alla @Alice'), picked, canAll)).toEqual(want)
  })

  it('sends at most 100 ids', () => {
    const many = Array.from({ length: 150 }, (_, i) => ({ id: 'u' + i, name: 'n' + i }))
    expect(mentionsToSend(many.map((m) => '@' + m.name).join(' '), many, false)).toHaveLength(100)
  })
})

describe('Composer', () => {
  it('sends the trimmed text and clears everything; blank text neither sends nor offers sending', async () => {
    const { w } = setup()
    await type(w, '   ')
    expect(w.find('button.send').exists()).toBe(false)
    expect(w.find('button.voice').exists()).toBe(true)
    await key(w, 'Enter')
    expect(w.emitted('send')).toBeUndefined()

    await type(w, '  hello  ')
    expect(w.find('button.send').exists()).toBe(true)
    await key(w, 'Enter', { shiftKey: true })
    expect(w.emitted('send')).toBeUndefined()
    await key(w, 'Enter')
    expect(w.emitted('send')).toEqual([['hello', [], { noLink: false }]])
    expect(field(w).value).toBe('')
    expect(w.emitted('typing')!.at(-1)).toEqual([''])
    vi.advanceTimersByTime(1_000)
    // the cancelled draft timer does not bring the sent text back
    expect((w.emitted('draft') ?? []).map((d) => d[0])).not.toContain('  hello  ')
  })

  it('does not send while disabled', async () => {
    const { w } = setup({ disabled: true })
    await type(w, 'x')
    await w.get('form').trigger('submit')
    expect(w.emitted('send')).toBeUndefined()
  })

  it('reports typing on each input and the draft once, 400 ms after the last, and at once on leaving', async () => {
    const { w } = setup()
    await type(w, 'h')
    vi.advanceTimersByTime(399)
    await type(w, 'he')
    vi.advanceTimersByTime(399)
    expect(w.emitted('draft')).toBeUndefined()
    vi.advanceTimersByTime(1)
    expect(w.emitted('draft')).toEqual([['he', 'u:bob']])
    expect(w.emitted('typing')).toEqual([['h'], ['he']])
    await type(w, 'hey')
    await w.get('textarea').trigger('blur')
    expect(w.emitted('draft')!.at(-1)).toEqual(['hey', 'u:bob'])
    vi.advanceTimersByTime(1_000)
    expect(w.emitted('draft')).toHaveLength(2)
  })

  it('reports a pending draft for the conversation it was typed in before taking the next one', async () => {
    const { w } = setup({ draft: '' })
    await type(w, 'for bob')
    await w.setProps({ conv: 'u:carol', draft: 'carol draft' })
    expect(w.emitted('draft')).toEqual([['for bob', 'u:bob']])
    expect(field(w).value).toBe('carol draft')
    vi.advanceTimersByTime(1_000)
    expect(w.emitted('draft')).toEqual([['for bob', 'u:bob']])
  })

  it('takes a new draft from the screen only when it differs from the text', async () => {
    const { w } = setup({ draft: 'saved' })
    expect(field(w).value).toBe('saved')
    await type(w, 'saved and more')
    await w.setProps({ draft: 'saved and more' })
    expect(field(w).value).toBe('saved and more')
    await w.setProps({ draft: 'edited message' })
    expect(field(w).value).toBe('edited message')
  })

  it('suggests members, wraps the highlight, picks with Tab and sends the picked ids once', async () => {
    const { w } = setup({ members, canMentionAll: true })
    await type(w, 'hi @al')
    const rows = () => w.findAll('.suggestion').map((r) => r.text())
    // "@all" first, then names starting with the query, then those containing it
    expect(rows()).toEqual([t('mention.all') + t('mention.allHint'), '@Alice', '@Albert', '@Malika'])
    await key(w, 'ArrowUp')
    expect(w.get('.suggestion.active').text()).toBe('@Malika')
    await key(w, 'ArrowDown')
    await key(w, 'ArrowDown')
    expect(w.get('.suggestion.active').text()).toBe('@Alice')
    await key(w, 'Tab')
    await flushPromises()
    expect(field(w).value).toBe('hi @Alice ')
    expect(field(w).selectionStart).toBe(10)
    expect(w.findAll('.suggestion')).toHaveLength(0)
    await type(w, 'hi @Alice and @Ali')
    await key(w, 'Enter')
    await flushPromises()
    expect(field(w).value).toBe('hi @Alice and @Alice ')
    await key(w, 'Enter')
    expect(w.emitted('send')![0]).toEqual(['hi @Alice and @Alice', ['u1'], { noLink: false }])
  })

  it('closes the suggestions on Escape, and then Escape cancels the reply', async () => {
    const { w } = setup({ members, replyName: 'Bob' })
    await type(w, '@bo')
    expect(w.findAll('.suggestion')).toHaveLength(1)
    await key(w, 'Escape')
    expect(w.findAll('.suggestion')).toHaveLength(0)
    expect(w.emitted('cancelReply')).toBeUndefined()
    await key(w, 'Escape')
    expect(w.emitted('cancelReply')).toHaveLength(1)
  })

  it.each([
    ['a 32-character query', 32, 0],
    ['a 33-character query', 33, 1],
  ])('%s shows suggestions only within the limit', async (_n, len, none) => {
    const long = { id: 'u9', name: 'x'.repeat(40) }
    const { w } = setup({ members: [long] })
    await type(w, '@' + 'x'.repeat(len))
    expect(w.findAll('.suggestion')).toHaveLength(1 - none)
  })

  it('offers no mentions in a direct chat', async () => {
    const { w } = setup()
    await type(w, '@a')
    expect(w.findAll('.suggestion')).toHaveLength(0)
  })

  it.each<[string, string, number, number, string, number, number]>([
    ['wraps the selection and keeps it selected', 'say secret now', 4, 10, 'say ||secret|| now', 6, 12],
    ['wraps the whole text without a selection', 'all of it', 3, 3, '||all of it||', 2, 11],
  ])('the spoiler action %s', async (_n, text, s, e, want, ws, we) => {
    const { w } = setup()
    await type(w, text)
    field(w).setSelectionRange(s, e)
    await key(w, 'P', { ctrlKey: true, shiftKey: true })
    await flushPromises()
    expect(field(w).value).toBe(want)
    expect([field(w).selectionStart, field(w).selectionEnd]).toEqual([ws, we])
  })

  it('leaves blank text alone under the spoiler action', async () => {
    const { w } = setup()
    await type(w, '  ')
    await key(w, 'P', { ctrlKey: true, shiftKey: true })
    await flushPromises()
    expect(field(w).value).toBe('  ')
  })

  it('looks the first address up 700 ms after typing, once, drops a stale answer and remembers a removal', async () => {
    const { w, prefetch, settings } = setup()
    settings.linkPreviews = true
    const answers: ((p: LinkPreview | undefined) => void)[] = []
    prefetch.mockImplementation(() => new Promise((r) => answers.push(r)))
    await type(w, 'see https://a.test/x')
    vi.advanceTimersByTime(699)
    expect(prefetch).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(prefetch).toHaveBeenCalledWith('see https://a.test/x')
    await flushPromises()
    expect(w.get('.chip').text()).toContain(t('media.link.loading'))
    await type(w, 'see https://a.test/x, nice')
    vi.advanceTimersByTime(700)
    expect(prefetch).toHaveBeenCalledTimes(1)

    await type(w, 'see https://b.test/y')
    vi.advanceTimersByTime(700)
    expect(prefetch).toHaveBeenCalledTimes(2)
    answers[0]!({ url: 'https://a.test/x', title: 'Stale' })
    await flushPromises()
    expect(w.get('.chip').text()).toContain(t('media.link.loading'))
    answers[1]!({ url: 'https://b.test/y', title: 'Bee <b>', desc: 'About' })
    await flushPromises()
    expect(w.get('.chip-text').text()).toBe('Bee <b> · About')
    expect(w.find('.chip b').exists()).toBe(false)

    await w.get('.chip button').trigger('click')
    expect(w.find('.chip').exists()).toBe(false)
    await type(w, 'see https://b.test/y again')
    vi.advanceTimersByTime(700)
    expect(prefetch).toHaveBeenCalledTimes(2)
    await key(w, 'Enter')
    expect(w.emitted('send')![0]).toEqual(['see https://b.test/y again', [], { noLink: true }])
  })

  it('shows no chip and fetches nothing while previews are off, and hides a preview that yields nothing', async () => {
    const { w, prefetch, settings } = setup()
    settings.linkPreviews = false
    await type(w, 'https://a.test')
    vi.advanceTimersByTime(700)
    expect(prefetch).not.toHaveBeenCalled()
    settings.linkPreviews = true
    await type(w, 'https://b.test')
    vi.advanceTimersByTime(700)
    await flushPromises()
    expect(w.find('.chip').exists()).toBe(false)
  })

  it('reports pasted files as files, never as text, and only while attachments are allowed', async () => {
    for (const [attachEnabled, want] of [[null, 1], [false, 0]] as const) {
      const { w } = setup({ attachEnabled })
      const file = new File([new Uint8Array(4)], 'shot.png', { type: 'image/png' })
      const event = new Event('paste', { cancelable: true }) as ClipboardEvent
      Object.defineProperty(event, 'clipboardData', { value: { files: [file] } })
      field(w).dispatchEvent(event)
      expect(event.defaultPrevented).toBe(true)
      expect(w.emitted('files') ?? []).toHaveLength(want)
      if (want) expect(w.emitted('files')![0]).toEqual([[file]])
      expect(field(w).value).toBe('')
      w.unmount()
    }
  })

  it('lists uploads and the reply line as text', async () => {
    const { w } = setup({ uploading: ['<img src=x>.png'], replyName: '<b>Eve</b>', replyPreview: 'the <i>note</i>' })
    expect(w.find('.uploads img').exists()).toBe(false)
    expect(w.get('.uploads').text()).toContain('<img src=x>.png')
    expect(w.get('.reply').text()).toContain('<b>Eve</b>')
    expect(w.find('.reply b').exists()).toBe(false)
    await w.get('.reply button').trigger('click')
    expect(w.emitted('cancelReply')).toHaveLength(1)
  })

  it('offers the extras and reports each; the spoiler entry wraps the text', async () => {
    const { w } = setup({ extras: true, whisperable: true })
    await type(w, 'later')
    const open = async () => w.get('.extras > button').trigger('click')
    const entries = async () => {
      await open()
      return w.findAll('.menu button')
    }
    const texts = (await entries()).map((b) => b.text())
    expect(texts).toEqual([
      t('v13msg.poll.create'),
      t('v13msg.once.send'),
      t('chatExtras.menu.live'),
      t('chatExtras.menu.schedule'),
      t('chatExtras.menu.theme'),
      t('tgdelete.spoiler.action'),
      t('tgdelete.whisper.action'),
    ])
    for (const [i, event, args] of [
      [0, 'poll', []],
      [2, 'live', []],
      [3, 'schedule', ['later']],
      [4, 'theme', []],
      [6, 'whisper', []],
    ] as const) {
      if (!w.find('.menu').exists()) await open()
      await w.findAll('.menu button')[i]!.trigger('click')
      expect(w.emitted(event)![0]).toEqual(args)
      expect(w.find('.menu').exists()).toBe(false)
    }
    await open()
    await w.findAll('.menu button')[5]!.trigger('click')
    await flushPromises()
    expect(field(w).value).toBe('||later||')
  })

  it('blocks view once and attachments when the server refuses them', async () => {
    const { w } = setup({ extras: true, attachEnabled: false })
    await w.get('.extras > button').trigger('click')
    expect(w.findAll('.menu button')[1]!.attributes('disabled')).toBeDefined()
    expect(w.get('button[aria-label="' + t('chat.attachDisabled') + '"]').attributes('disabled')).toBeDefined()
    expect(w.get('button.voice').attributes('disabled')).toBeDefined()
  })

  it('puts a picked emoji at the caret and keeps the picker open; a sticker closes it', async () => {
    localStorage.clear()
    const { w } = setup()
    await type(w, 'ab', 1)
    await w.get('.emoji > button').trigger('click')
    await w.findAll('.picker .cell')[0]!.trigger('click')
    await flushPromises()
    expect(field(w).value).toBe('a😀b')
    expect(field(w).selectionStart).toBe(3)
    expect(w.find('.picker').exists()).toBe(true)
    await w.findAll('.picker .mode')[1]!.trigger('click')
    await w.findAll('.picker .sticker')[0]!.trigger('click')
    expect(w.emitted('sticker')![0]).toEqual(['walker', 'wave'])
    expect(w.find('.picker').exists()).toBe(false)
  })

  describe('voice', () => {
    const press = async (w: VueWrapper) => {
      await w.get('button.voice').trigger('pointerdown', { button: 0, pointerId: 1 })
      await flush()
    }

    it.each([
      [599, true, 0],
      [600, false, 1],
    ])('a %i ms hold: recording on %s, %i sent', async (ms, recording, sent) => {
      const { w } = setup()
      await press(w)
      expect(w.find('.recbar').exists()).toBe(true)
      await vi.advanceTimersByTimeAsync(ms)
      // the bar has replaced the button: the release lands elsewhere
      window.dispatchEvent(new Event('pointerup'))
      await vi.advanceTimersByTimeAsync(0)
      await flushPromises()
      expect(w.find('.recbar').exists()).toBe(recording)
      expect(w.emitted('voice') ?? []).toHaveLength(sent)
    })

    it('records with the bar: levels, pause leaves the time still, send reports the recording', async () => {
      const { w } = setup({}, { level: 0.5 })
      await press(w)
      window.dispatchEvent(new Event('pointerup'))
      await vi.advanceTimersByTimeAsync(2_000)
      expect(w.findAll('.level')).toHaveLength(48)
      expect((w.get('.level').element as HTMLElement).style.blockSize).toBe('16px')
      expect(w.get('.time').text()).toBe('0:02')
      await w.get(`button[aria-label="${t('media.voice.pause')}"]`).trigger('click')
      expect(w.get('.status').text()).toBe(t('media.voice.paused'))
      await vi.advanceTimersByTimeAsync(5_000)
      expect(w.get('.time').text()).toBe('0:02')
      await w.get(`button[aria-label="${t('media.voice.resume')}"]`).trigger('click')
      await vi.advanceTimersByTimeAsync(1_000)
      await w.get(`button[aria-label="${t('voice.send')}"]`).trigger('click')
      await flushPromises()
      expect(w.emitted('voice')![0]![0]).toMatchObject({ mime: 'audio/webm;codecs=opus', duration_ms: 3_000 })
      expect(w.find('.recbar').exists()).toBe(false)
    })

    it.each([
      ['a short recording', {}, 'voice.tooShort'],
      ['a refused microphone', { denied: true }, 'voice.micDenied'],
      ['no recorder', { recorder: false }, 'voice.unsupported'],
    ])('%s toasts', async (_n, o: FakeVoiceOptions, k) => {
      const { w, toast } = setup({}, o)
      await press(w)
      if (w.find('.recbar').exists()) {
        await vi.advanceTimersByTimeAsync(300)
        await w.get(`button[aria-label="${t('voice.send')}"]`).trigger('click')
        await flushPromises()
      }
      expect(toast).toHaveBeenCalledWith(t(k))
      expect(w.emitted('voice')).toBeUndefined()
    })

    it('discards without a toast, and leaving the screen cancels a recording', async () => {
      const { w, toast, platform } = setup()
      await press(w)
      await vi.advanceTimersByTimeAsync(1_000)
      await w.get(`button[aria-label="${t('voice.cancel')}"]`).trigger('click')
      expect(w.find('.recbar').exists()).toBe(false)
      expect(platform.liveTracks).toBe(0)
      await press(w)
      await vi.advanceTimersByTimeAsync(1_000)
      expect(platform.liveTracks).toBe(2)
      w.unmount()
      expect(platform.liveTracks).toBe(0)
      await vi.advanceTimersByTimeAsync(700_000)
      expect(toast).not.toHaveBeenCalled()
    })

    it('does not start while disabled or when attachments are refused', async () => {
      for (const props of [{ disabled: true }, { attachEnabled: false }]) {
        const { w, platform } = setup(props)
        await press(w)
        expect(w.find('.recbar').exists()).toBe(false)
        expect(platform.constraints).toHaveLength(0)
        w.unmount()
      }
    })
  })
})
