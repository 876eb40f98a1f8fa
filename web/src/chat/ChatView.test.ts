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
import { setStoreClient, type StoreClient } from '../messaging/storeClient'
import ChatView from './ChatView.vue'
import Composer from './Composer.vue'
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
  setStoreClient({
    user: { id: 'me' },
    db: null,
    messenger: null,
    socket: null,
    api: {},
    on: () => () => {},
    setReadReceipts() {},
    setTyping() {},
    checkZone() {},
  } as unknown as StoreClient)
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

  it('edits in the text field and keeps the draft apart', async () => {
    const { w, chat } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = { ...newConversation('u:bob', 0), draft: 'half written' }
      chat.messages['u:bob'] = [msg('a', { sender_user: 'me', status: 'sent' })]
    })
    chat.edit = vi.fn(async () => {})
    const field = () => w.get('.composer .field').element as HTMLInputElement
    expect(field().value).toBe('half written')
    w.findComponent(MessageBubble).vm.$emit('edit')
    await flushPromises()
    expect(field().value).toBe('text a')
    await w.get('.composer .field').setValue('text a, fixed')
    await w.get('.composer').trigger('submit')
    await flushPromises()
    expect(chat.edit).toHaveBeenCalledWith('a', 'text a, fixed')
    expect(chat.send).not.toHaveBeenCalled()
    expect(field().value).toBe('half written')
    expect(chat.conversations['u:bob']!.draft).toBe('half written')
  })

  it('leaves editing on Escape and gives the draft back', async () => {
    const { w } = await open('/chats/u:bob', (chat) => {
      chat.conversations['u:bob'] = { ...newConversation('u:bob', 0), draft: 'half written' }
      chat.messages['u:bob'] = [msg('a', { sender_user: 'me', status: 'sent' })]
    })
    const field = () => w.get('.composer .field').element as HTMLTextAreaElement
    w.findComponent(MessageBubble).vm.$emit('edit')
    await flushPromises()
    expect(field().value).toBe('text a')
    await w.get('.composer .field').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(field().value).toBe('half written')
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
