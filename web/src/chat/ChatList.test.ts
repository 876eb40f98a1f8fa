import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useListsStore } from '../contacts/listsStore'
import { useTimeStore } from '../me/timeStore'
import { useChatStore } from '../messaging/chatStore'
import { newConversation, type Conversation, type Message } from '../messaging/records'
import { setStoreClient } from '../messaging/storeClient'
import { fakeStoreClient } from '../messaging/testing/fakeStoreClient'
import ChatList from './ChatList.vue'
import FolderEditor from './FolderEditor.vue'
import { listTime } from './listView'
import SearchPalette from './SearchPalette.vue'

const uuid = (i: number) => '00000000-0000-4000-8000-' + String(i).padStart(12, '0')

let router: Router

beforeEach(async () => {
  setActivePinia(createPinia())
  setStoreClient(fakeStoreClient())
  router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/chats')
})
afterEach(() => {
  setStoreClient(null)
  document.body.innerHTML = ''
})

function put(id: string, over: Partial<Conversation> = {}): Conversation {
  const c = { ...newConversation(id, 0), ...over }
  useChatStore().conversations[id] = c
  return c
}

const mountIt = (c: unknown) =>
  mount(c as never, { global: { plugins: [i18n, router] }, attachTo: document.body })

describe('list time', () => {
  const now = Date.UTC(2026, 11, 19, 12, 0)
  it.each([
    ['today', now - 3_600_000, '11:00'],
    ['5 d 23 h ago', now - (5 * 24 + 23) * 3_600_000, 'Sun'],
    ['6 d ago', now - 6 * 86_400_000, 'Dec 13'],
    ['no message', undefined, ''],
  ])('%s', (_name, ts, text) => {
    expect(listTime(ts, now, 'en-US', 'UTC')).toBe(text)
  })
})

describe('ChatList', () => {
  it('shows rows with badges, the orbit only for all chats, folder tabs and the empty states', async () => {
    put('u:' + uuid(1), { title: 'Ann', last_ts: 30, unread: 100, last_msg_id: 'm', last_preview: 'hello <b>', pinned: true })
    put('u:' + uuid(2), { last_ts: 20, unread: 3, muted: true, draft: 'later', last_msg_id: 'n' })
    put('g:' + uuid(3), { kind: 'group', last_ts: 10, mentions: 2 })
    const w = mountIt(ChatList)
    await flushPromises()
    const rows = w.findAll('.conv-item')
    expect(rows).toHaveLength(3)
    expect(rows[0]!.attributes('href')).toBe('/chats/u%3A' + uuid(1))
    expect(rows[0]!.find('.badge.unread').text()).toBe('99+')
    expect(rows[0]!.find('.preview').text()).toBe('hello <b>')
    expect(rows[1]!.find('.badge.unread').classes()).toContain('muted')
    expect(rows[1]!.find('.preview').classes()).toContain('draft')
    expect(rows[2]!.find('.badge.mention').exists()).toBe(true)
    expect(w.find('[data-view="PinnedOrbit"]').exists()).toBe(true)

    const lists = useListsStore()
    const f = await lists.saveFolder({ name: 'Groups', include: ['groups'] })
    await flushPromises()
    await w.find(`[data-folder="${f.id}"]`).trigger('click')
    expect(w.findAll('.conv-item')).toHaveLength(1)
    expect(w.find('[data-view="PinnedOrbit"]').exists()).toBe(false)
    await w.findAll('.chip')[1]!.trigger('click')
    expect(w.find('.empty').text()).toBe('No chats match this filter.')
    w.unmount()
  })

  it('shows my side of the day, the peer times and group awake counts, and the orbit labels', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(Date.parse('2026-01-15T12:00:00Z'))
    try {
      const time = useTimeStore()
      time.now = Date.now()
      time.myTz = 'Asia/Kolkata'
      time.peers = { [uuid(1)]: { tz: 'Asia/Tokyo', ts: 1 }, [uuid(7)]: { tz: 'Europe/London', ts: 1 }, [uuid(8)]: { tz: 'Pacific/Auckland', ts: 1 } }
      const member = (id: string) => ({ user: { id, username: id, display_name: id }, role: 'member' as const })
      useContactsStore().groups = { [uuid(3)]: { id: uuid(3), name: 'Team', members: [member('me'), member(uuid(7)), member(uuid(8)), member(uuid(9))] } }
      put('u:me', { last_ts: 40 })
      put('u:' + uuid(1), { last_ts: 30, pinned: true })
      put('u:' + uuid(2), { last_ts: 20 })
      put('g:' + uuid(3), { kind: 'group', last_ts: 10, pinned: true })
      const w = mountIt(ChatList)
      await flushPromises()
      expect(w.get('.your-side').text()).toBe('For you it is 17:30 in Kolkata, daytime.')
      const nodes = w.findAll('.conv-item').map((r) => {
        const n = r.find('[data-view="TimeNode"]')
        return n.exists() ? [n.get('.top').text(), n.get('.point').classes().at(-1)] : null
      })
      // saved messages (no node: my time is in the header), pinned ones, then the rest: Tokyo 21:00
      // evening; London awake, Auckland asleep, one unknown; no zone
      expect(nodes).toEqual([null, ['21:00', 'evening'], ['1/2', 'hollow'], null])
      expect(w.findAll('[data-view="PinnedOrbit"] .label').map((l) => l.text())).toEqual(['21:00', '1/2'])
      expect(w.find('.list-items').classes()).not.toContain('no-nodes')
      time.peers = {}
      await flushPromises()
      expect(w.find('.list-items').classes()).toContain('no-nodes')
      expect(w.findAll('[data-view="PinnedOrbit"] .label').map((l) => l.text())).toEqual(['—', '—'])
      w.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('loads each group once while it lives, failures ignored', async () => {
    const asked: string[] = []
    const contacts = useContactsStore() as unknown as { loadGroup: (id: string) => Promise<void> }
    contacts.loadGroup = async (id) => {
      asked.push(id)
      throw new Error('offline')
    }
    put('g:' + uuid(3), { kind: 'group' })
    const w = mountIt(ChatList)
    await flushPromises()
    put('g:' + uuid(4), { kind: 'group' })
    await flushPromises()
    put('u:' + uuid(5))
    await flushPromises()
    expect(asked).toEqual([uuid(3), uuid(4)])
    w.unmount()
  })

  it('asks for many groups a slice at a time, the top of the list first, each once', async () => {
    const asked: string[] = []
    const contacts = useContactsStore() as unknown as { loadGroup: (id: string) => Promise<void> }
    contacts.loadGroup = async (id) => {
      asked.push(id)
    }
    for (let i = 0; i < 60; i++) put('g:' + uuid(i), { kind: 'group', last_ts: 1_000 - i })
    const w = mountIt(ChatList)
    expect(asked).toEqual(Array.from({ length: 24 }, (_, i) => uuid(i)))
    expect(w.findAll('.conv-item').length).toBeGreaterThan(0)
    await new Promise((r) => setTimeout(r, 20))
    await flushPromises()
    expect(asked).toEqual(Array.from({ length: 60 }, (_, i) => uuid(i)))
    w.unmount()
  })

  it('asks for no more groups once the list is gone', async () => {
    const asked: string[] = []
    const contacts = useContactsStore() as unknown as { loadGroup: (id: string) => Promise<void> }
    contacts.loadGroup = async (id) => {
      asked.push(id)
    }
    for (let i = 0; i < 60; i++) put('g:' + uuid(i), { kind: 'group', last_ts: 1_000 - i })
    mountIt(ChatList).unmount()
    await new Promise((r) => setTimeout(r, 20))
    expect(asked).toHaveLength(24)
  })
})

describe('FolderEditor', () => {
  it('refuses a blank name, saves, moves and deletes', async () => {
    put('u:' + uuid(1), { last_ts: 5 })
    useContactsStore().displayName = () => 'Ann'
    const lists = useListsStore()
    const w = mountIt(FolderEditor)
    const modal = () => document.body.querySelector('.modal') as HTMLElement
    const click = async (el: Element | null | undefined) => {
      ;(el as HTMLElement).click()
      await flushPromises()
    }
    expect(modal().textContent).toContain('No folders yet.')
    await click([...modal().querySelectorAll('button')].find((b) => b.textContent === 'New folder'))
    const input = modal().querySelector('input') as HTMLInputElement
    input.value = '   '
    input.dispatchEvent(new Event('input'))
    await click(modal().querySelector('button[type="submit"]'))
    expect(modal().querySelector('[role="alert"]')?.textContent).toBe('Give the folder a name.')
    input.value = 'Work'
    input.dispatchEvent(new Event('input'))
    await click(modal().querySelector('[data-list="excluded"] button'))
    await click(modal().querySelector('[data-mode="pick"] input[type="checkbox"]'))
    await click([...modal().querySelectorAll('button')].find((b) => b.textContent === 'Done'))
    expect(modal().querySelector('[data-list="excluded"] .line')?.textContent).toBe('Ann')
    await click(modal().querySelector('button[type="submit"]'))
    expect(lists.folderList.map((f) => [f.name, f.excluded])).toEqual([['Work', ['u:' + uuid(1)]]])
    const rows = () => modal().querySelectorAll('.row')
    expect((rows()[0]!.querySelectorAll('button')[1] as HTMLButtonElement).disabled).toBe(true)
    expect((rows()[0]!.querySelectorAll('button')[2] as HTMLButtonElement).disabled).toBe(true)
    await lists.saveFolder({ name: 'Zed' })
    await flushPromises()
    await click(rows()[0]!.querySelectorAll('button')[2])
    expect(lists.folderList.map((f) => f.name)).toEqual(['Zed', 'Work'])
    await click(rows()[0]!.querySelectorAll('button')[3])
    expect(useUiStore().confirmText).toBe('Delete the folder Zed? The chats stay.')
    useUiStore().answer(true)
    await flushPromises()
    expect([...rows()].map((r) => r.querySelector('.name')?.textContent)).toEqual(['Work'])
    w.unmount()
  })
})

describe('SearchPalette', () => {
  function seed(): void {
    const chat = useChatStore()
    for (let i = 0; i < 50; i++) put('u:' + uuid(i), { title: 'Chat ' + i, last_ts: 100 - i })
    chat.searchMessages = async (q: string) =>
      q === 'ch' ? ([{ id: 'hit1', conv_id: 'u:' + uuid(7), body: { text: 'chat hit' } }] as unknown as Message[]) : []
    const contacts = useContactsStore()
    contacts.displayName = (id: string) => 'Chat ' + Number(id.slice(-12))
  }

  it('moves the highlight without wrapping and opens a message hit with ?msg=', async () => {
    seed()
    let closed = 0
    const w = mount(SearchPalette, { global: { plugins: [i18n, router] }, attachTo: document.body, props: { onClose: () => closed++ } })
    await flushPromises()
    const input = document.body.querySelector('.palette input') as HTMLInputElement
    expect(document.activeElement).toBe(input)
    const key = async (k: string) => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key: k }))
      await flushPromises()
    }
    const selected = () => document.body.querySelector('[aria-selected="true"]')?.getAttribute('data-route')
    await key('ArrowUp')
    expect(selected()).toBe('/chats/u%3A' + uuid(0))
    input.value = 'ch'
    input.dispatchEvent(new Event('input'))
    await new Promise((r) => setTimeout(r, 200))
    await flushPromises()
    const options = document.body.querySelectorAll('[role="option"]')
    expect(options).toHaveLength(51)
    for (let i = 0; i < 60; i++) input.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown' }))
    await flushPromises()
    expect(selected()).toBe(`/chats/u%3A${uuid(7)}?msg=hit1`)
    await key('Enter')
    expect(router.currentRoute.value.fullPath).toBe(`/chats/u%3A${uuid(7)}?msg=hit1`)
    expect(closed).toBe(1)
    w.unmount()
  })

  it('drops hits of an earlier text when going back to one character', async () => {
    seed()
    const w = mount(SearchPalette, { global: { plugins: [i18n, router] }, attachTo: document.body })
    const input = document.body.querySelector('.palette input') as HTMLInputElement
    const type = async (v: string, wait: number) => {
      input.value = v
      input.dispatchEvent(new Event('input'))
      await new Promise((r) => setTimeout(r, wait))
      await flushPromises()
    }
    await type('ch', 200)
    expect(document.body.querySelector('[data-route$="?msg=hit1"]')).not.toBeNull()
    await type('c', 10)
    expect(document.body.querySelector('[data-route$="?msg=hit1"]')).toBeNull()
    w.unmount()
  })
})
