import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import type { Message } from '../messaging/records'
import MessageBubble from './MessageBubble.vue'

const msg = (over: Partial<Message> = {}): Message => ({
  id: 'm1',
  conv_id: 'g:team',
  sender_user: 'bob',
  sender_device: 'd',
  type: 'text',
  body: { text: 'hello' },
  ts: new Date(2026, 5, 10, 9, 5).getTime(),
  status: 'received',
  ...over,
})

const draw = (props: Record<string, unknown>) =>
  mount(MessageBubble, {
    props: { own: false, me: 'me', ...props } as InstanceType<typeof MessageBubble>['$props'],
    global: { plugins: [i18n] },
  })

describe('MessageBubble', () => {
  it('draws the trail by status and hides "read" when receipts are off', () => {
    const cases: [Message['status'], boolean, string][] = [
      ['sending', false, 'Encrypting'],
      ['sent', false, 'EncryptedRelayed'],
      ['delivered', false, 'EncryptedRelayedDelivered'],
      ['read', false, 'EncryptedRelayedDelivered · Read'],
      ['read', true, 'EncryptedRelayedDelivered'],
    ]
    for (const [status, hideRead, want] of cases) {
      const w = draw({ msg: msg({ sender_user: 'me', status }), own: true, trail: true, hideRead })
      expect(w.get('.trail').text().replace(/\s+/g, ''), status).toBe(want.replace(/\s+/g, ''))
      expect(w.get('.trail').attributes('aria-label')).toBe(i18n.global.t('status.' + status))
    }
    const other = draw({ msg: msg({ sender_user: 'me', status: 'read' }), own: true, trail: false })
    expect(other.find('.trail').exists()).toBe(false)
  })

  it('offers retry on a failed message of mine', async () => {
    const w = draw({ msg: msg({ sender_user: 'me', status: 'failed' }), own: true })
    await w.get('.trail.failed').trigger('click')
    expect(w.emitted('retry')).toHaveLength(1)
  })

  it('renders text as text, highlights my mention and reveals spoilers', async () => {
    const body = {
      text: '<b>x</b> @Me secret',
      mentions: ['me'],
      entities: [{ type: 'spoiler', offset: 13, length: 6 }],
    }
    const w = draw({ msg: msg({ body }), mentionNames: (u: string) => (u === 'me' ? ['Me'] : []) })
    expect(w.find('b').exists()).toBe(false)
    expect(w.get('.text').text()).toContain('<b>x</b>')
    expect(w.get('.row').classes()).toContain('mentions-me')
    expect(w.get('.mention.me').text()).toBe('@Me')
    await w.get('.spoiler').trigger('click')
    expect(w.find('.spoiler').exists()).toBe(false)
    expect(w.emitted('toggle')).toBeUndefined()
  })

  it('keeps a file size left to right, so right-to-left text around it cannot turn "30 MB" round', () => {
    const body = { kind: 'file', file_id: 'f1', name: 'تقرير.pdf', mime: 'application/pdf', size: 31_457_280, sha256: 's', key: 'k', iv: 'i' }
    const w = draw({ msg: msg({ type: 'attachment', body }) })
    const size = w.get('.file-size bdi')
    expect(size.text()).toBe('30 MB')
    expect(size.attributes('dir')).toBe('ltr')
  })

  it('shows recalled, undecryptable and unsupported states without reactions', () => {
    const reactions = { bob: { e: '👍', ts: 1 } }
    const cases: [Partial<Message>, boolean, string][] = [
      [{ recalled: true, reactions }, true, 'chat.youRecalled'],
      [{ recalled: true, reactions }, false, 'chat.recalled'],
      [{ status: 'undecryptable' }, false, 'chat.undecryptable'],
      [{ type: 'album', body: { items: [] } }, false, 'chat.unsupported'],
    ]
    for (const [over, own, key] of cases) {
      const w = draw({ msg: msg(over), own })
      expect(w.get('.bubble').text()).toContain(i18n.global.t(key))
      expect(w.find('.reactions').exists()).toBe(false)
    }
  })

  it('quotes the replied message and jumps to it, or says it is gone', async () => {
    const w = draw({ msg: msg({ type: 'reply', reply_to: 'q1' }), replySender: 'Ann', replyText: 'earlier' })
    expect(w.get('.quote').text()).toContain('Ann')
    await w.get('.quote').trigger('click')
    expect(w.emitted('jump')).toEqual([['q1']])
    const gone = draw({ msg: msg({ type: 'reply', reply_to: 'q1' }), replyGone: true })
    expect(gone.get('.quote').text()).toBe(i18n.global.t('tgdelete.deletedReply'))
  })

  it('orders reactions, marks mine and removes mine by choosing it again', async () => {
    const reactions = { a: { e: '❤️', ts: 1 }, b: { e: '👍', ts: 2 }, me: { e: '👍', ts: 3 } }
    const w = draw({ msg: msg({ reactions }), canReact: true, nameOf: (u: string) => u.toUpperCase() })
    const chips = w.findAll('.chip')
    expect(chips.map((c) => c.text())).toEqual(['👍2', '❤️'])
    expect(chips[0]!.classes()).toContain('mine')
    expect(chips[0]!.attributes('title')).toBe('B, ' + i18n.global.t('reactions.you'))
    await w.get('.bubble').trigger('click')
    await w.get(`.actions button[title="${i18n.global.t('reactions.add')}"]`).trigger('click')
    const quick = w.findAll('.quick button')
    await quick.find((b) => b.text() === '👍')!.trigger('click')
    expect(w.emitted('react')).toEqual([['']])
  })

  it('opens the full emoji picker from the quick row, without stickers, and reacts with the pick', async () => {
    setActivePinia(createPinia())
    const w = draw({ msg: msg(), canReact: true })
    await w.get('.bubble').trigger('click')
    await w.get(`.actions button[title="${i18n.global.t('reactions.add')}"]`).trigger('click')
    expect(w.find('[data-view="EmojiPicker"]').exists()).toBe(false)
    await w.get(`.quick button[aria-label="${i18n.global.t('reactions.more')}"]`).trigger('click')
    const picker = w.get('[data-view="EmojiPicker"]')
    expect(picker.find('.modes').exists()).toBe(false)
    const cell = picker.findAll('.cell').find((c) => c.text() !== '')!
    await cell.trigger('click')
    expect(w.emitted('react')).toEqual([[cell.text()]])
    expect(w.find('[data-view="EmojiPicker"]').exists()).toBe(false)
  })

  it('toggles selection on press in selection mode and keeps unselectable rows disabled', async () => {
    const w = draw({ msg: msg(), selecting: true })
    await w.get('.bubble').trigger('click')
    expect(w.emitted('toggle')).toHaveLength(1)
    expect(w.find('.actions').exists()).toBe(false)
    const locked = draw({ msg: msg(), selecting: true, restricted: true })
    expect(locked.get('.pick').attributes('disabled')).toBeDefined()
    await locked.get('.bubble').trigger('click')
    expect(locked.emitted('toggle')).toBeUndefined()
  })

  it('draws system rows as one line with the actor', () => {
    const cases: [Partial<Message>, boolean, string][] = [
      [{ type: 'restrict', body: { on: true } }, true, 'You restricted'],
      [{ type: 'screenshot', body: {} }, false, 'bob took a screenshot'],
      [{ type: 'timer', body: { ttl: 0 } }, false, 'bob turned off'],
    ]
    for (const [over, own, want] of cases) {
      const w = draw({ msg: msg(over), own })
      expect(w.find('.system').exists()).toBe(true)
      expect(w.get('.system').text().replace(/[\u2068\u2069]/g, '')).toContain(want)
      expect(w.get('.system').text()).toContain('09:05')
    }
  })
})
