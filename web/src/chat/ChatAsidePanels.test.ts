import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'

import { i18n } from '../app/i18n'
import { useChatStore } from '../messaging/chatStore'
import type { Message } from '../messaging/records'
import ChatAsidePanels from './ChatAsidePanels.vue'
import { setPanelClient, type PanelClient } from './panelClient'

const stub = (name: string) => defineComponent({ name, inheritAttrs: false, setup: (_p, { attrs }) => () => h('div', { 'data-stub': name, 'data-props': JSON.stringify(attrs) }) })

beforeEach(() => {
  setActivePinia(createPinia())
  setPanelClient({ userId: 'me' } as PanelClient)
})
afterEach(() => setPanelClient(null))

function show(conv: string, details: boolean) {
  return mount(ChatAsidePanels, {
    props: { conv, details },
    global: {
      plugins: [i18n],
      stubs: { DayPanel: stub('DayPanel'), GroupTimes: stub('GroupTimes'), DirectPanel: stub('DirectPanel'), GroupPanel: stub('GroupPanel') },
    },
  })
}

describe('ChatAsidePanels', () => {
  it.each([
    ['u:bob', true, 'DirectPanel'],
    ['g:team', true, 'GroupPanel'],
    ['u:bob', false, 'DayPanel'],
    ['g:team', false, 'GroupTimes'],
  ])('shows %s with details %s as %s', (conv, details, panel) => {
    expect(show(conv, details).find('[data-stub]').attributes('data-stub')).toBe(panel)
  })

  it('counts my messages the server still holds, with the timer, for the day panel', () => {
    const chat = useChatStore()
    const m = (id: string, sender_user: string, status: Message['status']) =>
      ({ id, conv_id: 'u:bob', sender_user, sender_device: 'd', type: 'text', body: {}, ts: 1, status }) as Message
    chat.messages['u:bob'] = [m('1', 'me', 'sent'), m('2', 'me', 'sent'), m('3', 'me', 'delivered'), m('4', 'me', 'sending'), m('5', 'bob', 'sent')]
    chat.conversations['u:bob'] = { id: 'u:bob', kind: 'direct', title: 'Bob', last_ts: 1, unread: 0, pinned: false, muted: false, draft: '', ttl: 3600 }
    const props = JSON.parse(show('u:bob', false).find('[data-stub]').attributes('data-props')!) as Record<string, unknown>
    expect(props).toMatchObject({ 'peer-id': 'bob', pending: 2, ttl: 3600 })
  })
})
