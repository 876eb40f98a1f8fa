import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import type { Group } from '../contacts/groupRules'
import { ApiError } from '../net/apiError'
import { newConversation } from '../messaging/records'
import { useChatStore } from '../messaging/chatStore'
import type { Message } from '../messaging/records'
import { offlineStoreClient, setStoreClient } from '../messaging/storeClient'
import { useV2miscStore } from '../messaging/v2miscStore'
import CallButtons from './CallButtons.vue'
import { type CallsView, setCallsSource } from './callsSeam'
import ChatView from './ChatView.vue'
import GroupCallBanner from './GroupCallBanner.vue'
import Composer from './Composer.vue'
import { useChatDialogsStore } from './dialogs/chatDialogs'
import MessageBubble from './MessageBubble.vue'

const t = (k: string) => i18n.global.t(k)
let pinia: Pinia

const msg = (id: string, over: Partial<Message> = {}): Message => ({
  id,
  conv_id: 'u:bob',
  sender_user: 'bob',
  sender_device: 'd',
  type: 'text',
  body: { text: 'text ' + id },
  ts: Date.now() - 60_000,
  status: 'received',
  ...over,
})

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  setStoreClient(offlineStoreClient({ id: 'me' }))
})
afterEach(() => setStoreClient(null))

async function open(path: string, setup: (chat: ReturnType<typeof useChatStore>) => void = () => {}) {
  const chat = useChatStore()
  chat.open = vi.fn(async () => {})
  chat.send = vi.fn(async () => {})
  chat.close = vi.fn()
  setup(chat)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/chats', component: { template: '<p/>' } },
      { path: '/chats/:conv', component: ChatView },
    ],
  })
  await router.push(path)
  const w = mount({ template: '<RouterView/>' }, { global: { plugins: [pinia, i18n, router] } })
  await flushPromises()
  return { w, chat, router }
}

describe('ChatView', () => {
  it.each(['/chats/u:100%25', '/chats/nothing', '/chats/u:stranger'])('shows "not found" for %s', async (path) => {
    const { w } = await open(path)
    expect(w.text()).toContain(t('chat.notFound'))
  })

  it('draws the messages and sends the text field through the store', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = newConversation('u:bob', 0)
      chat.messages['u:bob'] = [msg('a'), msg('b', { sender_user: 'me', status: 'sent' })]
    })
    expect(w.findAll('.row').map((r) => r.text())).toEqual([
      expect.stringContaining('text a'),
      expect.stringContaining('text b'),
    ])
    expect(w.get('.row.own .trail').text()).toContain(t('trail.relayed'))
    await w.get('.composer .field').setValue('  hello  ')
    await w.get('.composer').trigger('submit')
    expect(chat.send).toHaveBeenCalledWith('u:bob', 'hello', undefined, [], { noLink: false })
    expect((w.get('.composer .field').element as HTMLInputElement).value).toBe('')
  })

  it('keeps a draft typed just before switching chats with the chat it was typed in', async () => {
    const { w, chat, router } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = newConversation('u:bob', 0)
      chat.conversations['u:carol'] = { ...newConversation('u:carol', 0), draft: 'for carol' }
    })
    await w.get('.composer .field').setValue('for bob')
    await router.push('/chats/u:carol')
    await flushPromises()
    expect(chat.conversations['u:bob']!.draft).toBe('for bob')
    expect(chat.conversations['u:carol']!.draft).toBe('for carol')
    expect((w.get('.composer .field').element as HTMLTextAreaElement).value).toBe('for carol')
  })

  it('sends a recorded voice note to the open chat', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = newConversation('u:bob', 0)
    })
    chat.sendVoice = vi.fn(async () => undefined)
    const rec = { blob: new Blob(['x']), mime: 'audio/webm;codecs=opus', duration_ms: 1_200, waveform: 'AA==' }
    w.findComponent(Composer).vm.$emit('voice', rec)
    await flushPromises()
    expect(chat.sendVoice).toHaveBeenCalledWith('u:bob', rec)
  })

  it('edits through the edit dialog, leaves the draft alone and reports a late edit', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = { ...newConversation('u:bob', 0), draft: 'half written' }
      chat.messages['u:bob'] = [msg('a', { sender_user: 'me', status: 'sent' })]
    })
    chat.edit = vi.fn(async () => {})
    const dialogs = useChatDialogsStore()
    const field = () => w.get('.composer .field').element as HTMLTextAreaElement
    w.findComponent(MessageBubble).vm.$emit('edit')
    await flushPromises()
    expect(dialogs.current?.kind).toBe('edit')
    expect(document.body.querySelector('[role="dialog"] textarea, [role="dialog"] input')).not.toBeNull()
    // Escape closes it without an edit
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(dialogs.current).toBeNull()
    w.findComponent(MessageBubble).vm.$emit('edit')
    await flushPromises()
    expect((dialogs.current!.props as { body: { text: string } }).body.text).toBe('text a')
    dialogs.current!.answer('text a, fixed' as never)
    await flushPromises()
    expect(chat.edit).toHaveBeenCalledWith('a', 'text a, fixed')
    expect(chat.edit).toHaveBeenCalledTimes(1)
    expect(chat.send).not.toHaveBeenCalled()
    expect(field().value).toBe('half written')
    chat.edit = vi.fn(async () => {
      throw new Error('edit_not_allowed')
    })
    w.findComponent(MessageBubble).vm.$emit('edit')
    await flushPromises()
    dialogs.current!.answer('again' as never)
    await flushPromises()
    expect(useUiStore().toastText).toBe(t('edit.tooLate'))
  })

  it('cycles three pins 1/3 → 2/3 → 3/3 → 1/3, jumping to each, and unpins', async () => {
    const pin = (ts: number) => ({ pin: { on: true, ts, by: 'me' } })
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = newConversation('u:bob', 0)
      chat.messages['u:bob'] = [
        msg('a', pin(3)),
        msg('b', { ...pin(2), type: 'poll', body: { question: 'Lunch?', options: ['x', 'y'] } }),
        msg('c', { ...pin(1), body: { text: 'secret plan', entities: [{ type: 'spoiler', offset: 0, length: 6 }] } }),
        msg('d', { pin: { on: true, ts: 9, by: 'me' }, recalled: true }),
      ]
    })
    chat.pinMessage = vi.fn(async () => {})
    const seen: string[] = []
    for (let i = 0; i < 4; i++) {
      seen.push(w.get('.pin-label').text() + ' | ' + w.get('.pin-preview').text())
      await w.get('.pin-main').trigger('click')
    }
    expect(seen).toEqual([
      'Pinned message 1 of 3 | text a',
      'Pinned message 2 of 3 | Poll: Lunch?',
      'Pinned message 3 of 3 | ░░░░░░ plan',
      'Pinned message 1 of 3 | text a',
    ])
    await w.get(`.pinbar [aria-label="${t('v13msg.pin.unpin')}"]`).trigger('click')
    expect(chat.pinMessage).toHaveBeenCalledWith('b', false)
  })

  it('shows the announcement until dismissed and again when its text changes', async () => {
    localStorage.clear()
    const contacts = useContactsStore()
    contacts.groups = { team: { id: 'team', name: 'Team', announcement: ' Lunch at one \n', members: [] } as unknown as Group }
    contacts.reloadGroup = vi.fn(async () => undefined)
    const { w } = await open('/chats/g:team', (chat) => {
      chat.conversations['g:team'] = newConversation('g:team', 0)
      chat.messages['g:team'] = []
    })
    expect(w.get('.ann-text').text()).toBe('Lunch at one')
    await w.get(`.annbar [aria-label="${t('groupAdmin.dismiss')}"]`).trigger('click')
    expect(w.find('.annbar').exists()).toBe(false)
    expect(localStorage.getItem('quvo.ann.team')).toBe('Lunch at one')
    contacts.groups = { team: { ...contacts.groups.team!, announcement: 'Lunch at two' } }
    await flushPromises()
    expect(w.get('.ann-text').text()).toBe('Lunch at two')
  })

  it('refuses copying, saving as a sticker and saving in a restricted chat', async () => {
    const { w } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = { ...newConversation('u:bob', 0), restrict: true }
      chat.messages['u:bob'] = [msg('a')]
    })
    const ui = useUiStore()
    for (const event of ['copy', 'saveSticker', 'save', 'download', 'forward']) {
      ui.toastText = ''
      w.findComponent(MessageBubble).vm.$emit(event)
      await flushPromises()
      expect(ui.toastText, event).toBe(t('v13msg.restrict.blocked'))
    }
  })

  it.each<[string, unknown, boolean]>([
    ['404', new ApiError(404, 'not_found', ''), true],
    ['403', new ApiError(403, 'forbidden', ''), true],
    ['500', new ApiError(500, 'server', ''), false],
    ['429', new ApiError(429, 'rate_limited', ''), false],
    ['offline', new TypeError('Failed to fetch'), false],
  ])('a group load failing with %s marks it left: %s', async (_n, error, left) => {
    const contacts = useContactsStore()
    contacts.reloadGroup = vi.fn(() => Promise.reject(error))
    const { w, chat } = await open('/chats/g:team', (chat) => {
      chat.conversations['g:team'] = newConversation('g:team', 0)
      chat.messages['g:team'] = []
    })
    await flushPromises()
    expect(chat.conversations['g:team']!.left === true).toBe(left)
    expect(w.text().includes(t('groups.notMember'))).toBe(left)
    expect(w.find('.composer').exists()).toBe(!left)
  })
})

describe('ChatView header, actions and viewers', () => {
  const view = (w: ReturnType<typeof mount>) =>
    w.findComponent(ChatView).vm as unknown as {
      onFiles(files: File[]): Promise<void>
      onSchedule(text: string): Promise<void>
    }
  /** The open dialog: its kind and props, and its answer. */
  const shown = () => useChatDialogsStore().current
  const answer = async (result: unknown) => {
    shown()!.answer(result as never)
    await flushPromises()
  }
  const direct = (chat: ReturnType<typeof useChatStore>, list: Message[] = [msg('a')]) => {
    chat.conversations['u:bob'] = newConversation('u:bob', 0)
    chat.messages['u:bob'] = list
  }

  it('offers calls and the full menu in a direct chat, and neither calls nor hide nor restrict in the self chat', async () => {
    useContactsStore().contacts = { bob: { user_id: 'bob', username: 'bob', display_name: 'Bob', alias: '', blocked: false } }
    const { w } = await open('/chats/u:bob', (chat) => direct(chat))
    expect(w.find(`[aria-label="${t('call.audio')}"]`).exists()).toBe(true)
    await w.get(`[aria-label="${t('common.more')}"]`).trigger('click')
    expect(w.findAll('.menu [data-entry]').map((b) => b.attributes('data-entry'))).toEqual([
      'pin', 'mute', 'mute', 'mute', 'timer', 'restrict', 'select', 'clear', 'hide', 'deleteChat',
    ])
    expect(w.get('.menu').text()).toContain(t('lists.mute.off') + ' ✓')
    const self = await open('/chats/u:me', (chat) => {
      chat.conversations['u:me'] = newConversation('u:me', 0)
      chat.messages['u:me'] = [msg('s', { conv_id: 'u:me', sender_user: 'me', status: 'sent' })]
    })
    expect(self.w.find(`[aria-label="${t('call.audio')}"]`).exists()).toBe(false)
    expect(self.w.get('.sub').text()).toContain(t('saved.subtitle'))
    await self.w.get(`[aria-label="${t('common.more')}"]`).trigger('click')
    const ids = self.w.findAll('.menu [data-entry]').map((b) => b.attributes('data-entry'))
    expect(ids).not.toContain('hide')
    expect(ids).not.toContain('restrict')
    expect(self.w.find('.start').text()).toContain(t('saved.subtitle'))
    expect(self.w.findComponent(MessageBubble).props('canSave')).toBe(false)
    expect(self.w.findComponent(MessageBubble).props('canPin')).toBe(false)
  })

  it('drops a file one byte over the limit with the size toast and sends the rest one by one', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => direct(chat))
    const sent: string[] = []
    chat.sendFile = vi.fn(async (_c: string, f: File) => {
      sent.push(f.name)
      if (f.name === 'bad.pdf') throw new Error('offline')
    }) as never
    const sized = (name: string, size: number, type = 'application/pdf') => {
      const f = new File([''], name, { type })
      Object.defineProperty(f, 'size', { value: size })
      return f
    }
    const ui = useUiStore()
    const fail = vi.spyOn(ui, 'fail')
    const toast = vi.spyOn(ui, 'toast')
    await view(w).onFiles([sized('exact.pdf', 104_857_584), sized('over.pdf', 104_857_585), sized('bad.pdf', 3), sized('c.pdf', 1)])
    // the size is isolated left to right, so "100 MB" reads the same inside right-to-left text
    expect(toast).toHaveBeenCalledWith(i18n.global.t('chat.attachTooLarge', { size: '\u2066100 MB\u2069' }))
    expect(toast).toHaveBeenCalledTimes(1)
    expect(sent).toEqual(['exact.pdf', 'bad.pdf', 'c.pdf'])
    expect(fail).toHaveBeenCalledTimes(1)
    // an image among them sends them all through the media dialog
    chat.sendMedia = vi.fn(async () => {}) as never
    const files = [sized('a.pdf', 1), sized('b.png', 1, 'image/png')]
    const sending = view(w).onFiles(files)
    await flushPromises()
    expect(shown()!.kind).toBe('media')
    expect((shown()!.props as { files: File[] }).files.map((f) => f.name)).toEqual(['a.pdf', 'b.png'])
    await answer({ original: true, spoiler: false })
    await sending
    expect(chat.sendMedia).toHaveBeenCalledWith('u:bob', files, true, false)
    expect(sent).toHaveLength(3)
    // closed without an answer: nothing goes out
    const dropped = view(w).onFiles([sized('c.png', 1, 'image/png')])
    await flushPromises()
    await answer(null)
    await dropped
    expect(chat.sendMedia).toHaveBeenCalledTimes(1)
  })

  it('offers deletion for everyone only when a sent message allows it and deletes on confirm', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) =>
      direct(chat, [msg('f', { sender_user: 'me', status: 'failed' }), msg('s', { sender_user: 'me', status: 'sent' })]),
    )
    chat.canDeleteForAll = vi.fn(() => true)
    chat.deleteMessages = vi.fn(async () => 1)
    const bubbles = w.findAllComponents(MessageBubble)
    bubbles[0]!.vm.$emit('delete')
    await flushPromises()
    expect(shown()!.kind).toBe('delete')
    expect(shown()!.props).toMatchObject({ mode: 'messages', count: 1, canForAll: false, group: false })
    // the dialog's own box is not offered, so even a ticked answer deletes for me only
    await answer({ forAll: true })
    expect(chat.deleteMessages).toHaveBeenCalledWith('u:bob', ['f'], false)
    bubbles[1]!.vm.$emit('delete')
    await flushPromises()
    expect(shown()!.props).toMatchObject({ canForAll: true })
    await answer({ forAll: true })
    expect(chat.deleteMessages).toHaveBeenLastCalledWith('u:bob', ['s'], true)
    expect(useUiStore().toastText).toBe(t('tgdelete.done'))
  })

  it('forwards the selection, keeps "Forward as one" for two or more and follows a single other target', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => direct(chat, [msg('a'), msg('b')]))
    chat.forward = vi.fn(async () => 1)
    const bubbles = w.findAllComponents(MessageBubble)
    bubbles[0]!.vm.$emit('select')
    await flushPromises()
    const merge = () => w.findAll('.selbar button').find((b) => b.text() === t('chatExtras.history.merge'))!
    expect(merge().attributes('disabled')).toBeDefined()
    bubbles[1]!.vm.$emit('toggle')
    await flushPromises()
    expect(merge().attributes('disabled')).toBeUndefined()
    await w.findAll('.selbar button').find((b) => b.text() === t('fwd.forward'))!.trigger('click')
    expect(shown()!.kind).toBe('forward')
    expect(shown()!.props).toEqual({ count: 2 })
    await answer(['g:team'])
    expect(chat.forward).toHaveBeenCalledWith([expect.objectContaining({ id: 'a' }), expect.objectContaining({ id: 'b' })], ['g:team'])
    expect(w.find('.selbar').exists()).toBe(false)
    expect(useUiStore().toastText).toBe(t('fwd.done'))
    const router = (w.vm as unknown as { $router: { currentRoute: { value: { fullPath: string } } } }).$router
    expect(router.currentRoute.value.fullPath).toBe('/chats/g%3Ateam')
  })

  it.each([
    { entry: 'timer', kind: 'timer', props: { ttl: 60 }, result: 300, call: ['setTimer', 'u:bob', 300] },
    { entry: 'timer', kind: 'timer', props: { ttl: 60 }, result: 60, call: null },
    { entry: 'restrict', kind: 'restrict', props: { restricted: false, chatAdmin: true }, result: true, call: ['setRestrict', 'u:bob', true] },
    { entry: 'restrict', kind: 'restrict', props: { restricted: false, chatAdmin: true }, result: null, call: null },
  ])('opens the $kind dialog from the menu and acts on the answer $result', async ({ entry, kind, props, result, call }) => {
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      direct(chat)
      chat.conversations['u:bob']!.ttl = 60
    })
    chat.setTimer = vi.fn(async () => {})
    chat.setRestrict = vi.fn(async () => {})
    await w.get(`[aria-label="${t('common.more')}"]`).trigger('click')
    await w.get(`.menu [data-entry="${entry}"]`).trigger('click')
    await flushPromises()
    expect(shown()).toMatchObject({ kind, props })
    await answer(result)
    expect(shown()).toBeNull()
    for (const name of ['setTimer', 'setRestrict'] as const) {
      if (call?.[0] === name) expect(chat[name]).toHaveBeenCalledWith(...call.slice(1))
      else expect(chat[name]).not.toHaveBeenCalled()
    }
  })

  it('opens the composer extras as dialogs: poll sends, whisper picks, schedule clears the composer', async () => {
    const contacts = useContactsStore()
    contacts.reloadGroup = vi.fn(async () => {}) as never
    const { w, chat } = await open('/chats/g:team', (chat) => {
      chat.conversations['g:team'] = { ...newConversation('g:team', 0), draft: 'see you at 9' }
      chat.messages['g:team'] = []
    })
    chat.sendPoll = vi.fn(async () => {})
    chat.setWhisper = vi.fn()
    chat.setDraft = vi.fn()
    const composer = w.findComponent(Composer)
    composer.vm.$emit('poll')
    await flushPromises()
    expect(shown()!.kind).toBe('poll')
    await answer({ question: 'Lunch?', options: ['a', 'b'], multi: true })
    expect(chat.sendPoll).toHaveBeenCalledWith('g:team', 'Lunch?', ['a', 'b'], true)
    composer.vm.$emit('whisper')
    await flushPromises()
    expect(shown()).toMatchObject({ kind: 'whisper', props: { selected: [] } })
    await answer(['ann'])
    expect(chat.setWhisper).toHaveBeenCalledWith('g:team', ['ann'])
    composer.vm.$emit('theme')
    await flushPromises()
    expect(shown()).toMatchObject({ kind: 'theme', props: { conv: 'g:team', canShare: false } })
    composer.vm.$emit('live')
    await flushPromises()
    // opening one dialog closes the other
    expect(shown()).toMatchObject({ kind: 'live', props: { conv: 'g:team' } })
    await answer(null)
    composer.vm.$emit('schedule', 'see you at 9')
    await flushPromises()
    expect(shown()).toMatchObject({ kind: 'schedule', props: { conv: 'g:team', text: 'see you at 9' } })
    await answer(true)
    expect((w.get('.composer .field').element as HTMLTextAreaElement).value).toBe('')
    expect(chat.setDraft).toHaveBeenCalledWith('g:team', '')
  })

  it('opens a forwarded history bundle in the viewer, without saving in a restricted chat', async () => {
    const body = { title: 'Chat', items: [{ sender: 'bob', name: 'Bob', ts: 1, type: 'text', body: { text: 'hi' } }] }
    const { w } = await open('/chats/u:bob', (chat) => {
      direct(chat, [msg('h', { type: 'history', body })])
      chat.conversations['u:bob']!.restrict = true
    })
    w.findComponent(MessageBubble).vm.$emit('openHistory')
    await flushPromises()
    expect(shown()).toMatchObject({ kind: 'history', props: { restricted: true } })
  })

  it('shows neither forward in the selection bar of a restricted chat', async () => {
    const { w } = await open('/chats/u:bob', (chat) => {
      direct(chat)
      chat.conversations['u:bob']!.restrict = true
    })
    w.findComponent(MessageBubble).vm.$emit('select')
    await flushPromises()
    const labels = w.findAll('.selbar button').map((b) => b.text())
    expect(labels).not.toContain(t('fwd.forward'))
    expect(labels).not.toContain(t('chatExtras.history.merge'))
  })

  it('marks a view-once item viewed as soon as it is shown, with an address of its own', async () => {
    const body = { kind: 'image', file_id: 'f1', name: 'x.jpg', mime: 'image/jpeg', size: 1, sha256: 'A', key: 'A', iv: 'A' }
    const { w, chat } = await open('/chats/u:bob', (chat) => direct(chat, [msg('o', { type: 'view_once', body })]))
    chat.attachment = vi.fn(async () => ({ url: 'blob:chat-copy', data: new Uint8Array([1]) })) as never
    chat.markViewed = vi.fn(async () => {})
    const made = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:viewer-own')
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    w.findComponent(MessageBubble).vm.$emit('openOnce')
    await flushPromises()
    expect(chat.markViewed).toHaveBeenCalledTimes(1)
    expect(document.body.querySelector('.lightbox img')!.getAttribute('src')).toBe('blob:viewer-own')
    expect(document.body.querySelector(`.lightbox [aria-label="${t('chat.download')}"]`)).toBeNull()
    ;(document.body.querySelector(`.lightbox [aria-label="${t('common.close')}"]`) as HTMLButtonElement).click()
    await flushPromises()
    expect(revoked).toHaveBeenCalledWith('blob:viewer-own')
    expect(chat.markViewed).toHaveBeenCalledTimes(1)
    made.mockRestore()
    revoked.mockRestore()
  })

  it('applies a late group load to the chat it was started for', async () => {
    const contacts = useContactsStore()
    const loads: Record<string, (e: unknown) => void> = {}
    contacts.reloadGroup = vi.fn((gid: string) => new Promise((_, reject) => (loads[gid] = reject))) as never
    const { w, chat } = await open('/chats/g:a', (chat) => {
      for (const id of ['g:a', 'g:b']) {
        chat.conversations[id] = newConversation(id, 0)
        chat.messages[id] = []
      }
    })
    const router = (w.vm as unknown as { $router: { push(p: string): Promise<unknown> } }).$router
    await router.push('/chats/g:b')
    await flushPromises()
    loads.a!(new ApiError(404, 'not_found', ''))
    await flushPromises()
    expect(chat.conversations['g:a']!.left).toBe(true)
    expect(chat.conversations['g:b']!.left).toBeUndefined()
    expect(w.find('.composer').exists()).toBe(true)
  })

  it('drops a view-once item that arrives after the viewer moved on, and never marks it', async () => {
    const once = (id: string) => msg(id, { type: 'view_once', body: { kind: 'image', file_id: id, name: 'x', mime: 'image/jpeg', size: 1, sha256: 'A', key: 'A', iv: 'A' } })
    const { w, chat } = await open('/chats/u:bob', (chat) => direct(chat, [once('o1'), once('o2')]))
    const answers: ((v: { url: string; data: Uint8Array }) => void)[] = []
    chat.attachment = vi.fn(() => new Promise((r) => answers.push(r))) as never
    chat.markViewed = vi.fn(async () => {})
    const made = vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:own-' + made.mock.calls.length)
    const bubbles = w.findAllComponents(MessageBubble)
    bubbles[0]!.vm.$emit('openOnce')
    await flushPromises()
    bubbles[1]!.vm.$emit('openOnce')
    await flushPromises()
    answers[0]!({ url: 'blob:o1', data: new Uint8Array([1]) })
    await flushPromises()
    expect(chat.markViewed).not.toHaveBeenCalled()
    expect(document.body.querySelector('.lightbox img')).toBeNull()
    answers[1]!({ url: 'blob:o2', data: new Uint8Array([2]) })
    await flushPromises()
    expect(vi.mocked(chat.markViewed).mock.calls.map((c) => (c[0] as Message).id)).toEqual(['o2'])
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    made.mockRestore()
  })

  it('shows a fetched media item only while the viewer still shows it', async () => {
    const item = (id: string) => ({ kind: 'image', file_id: id, name: id + '.jpg', mime: 'image/jpeg', size: 1, sha256: 'A', key: 'A', iv: 'A' })
    const { w, chat } = await open('/chats/u:bob', (chat) =>
      direct(chat, [msg('al', { type: 'album', body: { items: [item('p1'), item('p2')] } })]),
    )
    const answers: ((v: { url: string; data: Uint8Array }) => void)[] = []
    chat.attachment = vi.fn(() => new Promise((r) => answers.push(r))) as never
    w.findComponent(MessageBubble).vm.$emit('open', 0)
    await flushPromises()
    ;(document.body.querySelector(`.lightbox [aria-label="${t('media.next')}"]`) as HTMLButtonElement).click()
    await flushPromises()
    answers[1]!({ url: 'blob:p2', data: new Uint8Array() })
    answers[0]!({ url: 'blob:p1', data: new Uint8Array() })
    await flushPromises()
    expect(document.body.querySelector('.lightbox img')!.getAttribute('src')).toBe('blob:p2')
    expect(document.body.querySelector('.lightbox .name')!.textContent).toContain('p2.jpg')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.body.querySelector('.lightbox')).toBeNull()
  })

  it('saves an image as a sticker through the custom stickers and refuses scheduling under a timer', async () => {
    const body = { kind: 'image', file_id: 'f1', name: 'x.png', mime: 'image/png', size: 1, sha256: 'A', key: 'A', iv: 'A' }
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      direct(chat, [msg('i', { type: 'attachment', body })])
      chat.conversations['u:bob']!.ttl = 60
    })
    chat.attachment = vi.fn(async () => ({ url: 'blob:x', data: new Uint8Array([1]) })) as never
    const v2 = useV2miscStore()
    v2.saveCustom = vi.fn(async () => true)
    w.findComponent(MessageBubble).vm.$emit('saveSticker')
    await flushPromises()
    expect((vi.mocked(v2.saveCustom).mock.calls[0]![0] as Blob).type).toBe('image/png')
    expect(useUiStore().toastText).toBe(t('v2misc.sticker.saved'))
    await view(w).onSchedule('later')
    expect(useUiStore().toastText).toBe(t('chatExtras.schedule.timerOff'))
    expect(shown()).toBeNull()
  })

  it('keeps the side panel collapsed over a reload', async () => {
    localStorage.clear()
    const { w } = await open('/chats/u:bob', (chat) => direct(chat))
    expect(w.find('[data-view="ChatAside"]').exists()).toBe(true)
    await w.get(`.aside [aria-label="${t('quvodian.collapse')}"]`).trigger('click')
    expect(localStorage.getItem('quvo.sidePanel')).toBe('0')
    expect(w.find('[data-view="ChatAside"]').exists()).toBe(false)
    w.unmount()
    const again = await open('/chats/u:bob', (chat) => direct(chat))
    expect(again.w.find('[data-view="ChatAside"]').exists()).toBe(false)
    await again.w.get(`[aria-label="${t('quvodian.expand')}"]`).trigger('click')
    expect(localStorage.getItem('quvo.sidePanel')).toBe('1')
  })

  it('shows the mute notice in place of the composer', async () => {
    const contacts = useContactsStore()
    const until = new Date(Date.now() + 3_600_000).toISOString()
    contacts.groups = {
      team: { id: 'team', name: 'Team', members: [{ user: { id: 'me' }, role: 'member', muted_until: until }] } as unknown as Group,
    }
    contacts.reloadGroup = vi.fn(async () => undefined)
    const { w } = await open('/chats/g:team', (chat) => {
      chat.conversations['g:team'] = newConversation('g:team', 0)
      chat.messages['g:team'] = []
    })
    expect(w.find('.composer').exists()).toBe(false)
    expect(w.get('.bottom .notice').text()).toContain(i18n.global.t('groupAdmin.youMuted', { date: '@' }).split('@')[0]!)
    expect(w.get('.bottom .notice').text()).not.toBe(t('groupAdmin.youMutedForever'))
  })
})

describe('call parts', () => {
  const calls = (over: Partial<CallsView> = {}): CallsView => ({
    phase: 'idle',
    call: null,
    groupCall: () => null,
    start: vi.fn(async () => {}),
    refreshGroupCall: vi.fn(async () => null),
    joinGroupCall: vi.fn(async () => {}),
    ...over,
  })
  afterEach(() => setCallsSource(null))

  it('starts calls by media and disables both buttons while a call is busy', async () => {
    const c = calls()
    setCallsSource(() => c)
    const w = mount(CallButtons, { props: { conv: 'g:team' }, global: { plugins: [pinia, i18n] } })
    await w.findAll('button')[1]!.trigger('click')
    expect(c.start).toHaveBeenCalledWith('g:team', 'video', true)
    const busy = calls({ phase: 'connecting' })
    setCallsSource(() => busy)
    const b = mount(CallButtons, { props: { conv: 'u:bob' }, global: { plugins: [pinia, i18n] } })
    expect(b.findAll('button').every((x) => x.attributes('disabled') !== undefined)).toBe(true)
  })

  it('polls the group call every 20 s while visible, replaces the timer on a group change and stops on unmount', async () => {
    vi.useFakeTimers()
    const c = calls({
      groupCall: (gid) => (gid === 'a' ? { media: 'video', participants: ['u1', 'u2', 'u3', 'u4'] } : null),
    })
    setCallsSource(() => c)
    const contacts = useContactsStore()
    contacts.displayName = (u: string) => u.toUpperCase()
    const w = mount(GroupCallBanner, { props: { conv: 'g:a' }, global: { plugins: [pinia, i18n] } })
    expect(c.refreshGroupCall).toHaveBeenCalledTimes(1)
    expect(w.text().replace(/[\u2068\u2069]/g, '')).toContain('4 people in the call · U1, U2, U3')
    expect(w.findAll('.join')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(c.refreshGroupCall).toHaveBeenCalledTimes(2)
    await w.setProps({ conv: 'g:b' })
    expect(vi.mocked(c.refreshGroupCall).mock.calls.map((x) => x[0])).toEqual(['a', 'a', 'b'])
    expect(w.find('.gcall').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(vi.mocked(c.refreshGroupCall).mock.calls.map((x) => x[0])).toEqual(['a', 'a', 'b', 'b'])
    w.unmount()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(c.refreshGroupCall).toHaveBeenCalledTimes(4)
    vi.useRealTimers()
  })

  it('reads "joined" when I am in that very call', () => {
    setCallsSource(() => calls({ phase: 'active', call: { conv: 'g:a' }, groupCall: () => ({ media: 'audio', participants: [] }) }))
    const w = mount(GroupCallBanner, { props: { conv: 'g:a' }, global: { plugins: [pinia, i18n] } })
    expect(w.text()).toContain(t('groupCall.joined'))
    expect(w.text()).toContain(i18n.global.t('groupCall.inCall', 0))
    expect(w.find('.join').exists()).toBe(false)
  })
})
