import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'

import { useAvatarsStore } from '../chat/avatarsStore'
import { useProfileStore } from '../chat/profileStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useTransferStore } from '../contacts/transferStore'
import { useVerifyStore } from '../contacts/verifyStore'
import { useStoriesStore } from '../me/storiesStore'
import { useTimeStore } from '../me/timeStore'
import { clientEvents } from '../net/clientEvents'
import { useChatStore } from '../messaging/chatStore'
import { setSessionClient, useAuthStore, type AuthClient } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import { LockedError } from '../security/errors'
import App from './App.vue'
import { firstNavigation } from './bootState'
import { i18n } from './i18n'
import Modal from './Modal.vue'
import { createAppRouter } from './router'
import { useUiStore } from './uiStore'

let pinia: Pinia
let router: Router

async function mountApp(ready: boolean) {
  setSessionClient(fakeAuthClient({ restore: async () => ready }))
  router = createAppRouter(createMemoryHistory())
  const wrapper = mount(App, { global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
  await router.push('/chats')
  firstNavigation.state = 'done'
  await flushPromises()
  return wrapper
}

const key = (k: string, init: KeyboardEventInit = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key: k, cancelable: true, ...init }))

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  firstNavigation.state = 'pending'
  firstNavigation.error = ''
  document.body.innerHTML = ''
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('App', () => {
  it('shows the splash, then the routes, and the failure screen with its message', async () => {
    setSessionClient(fakeAuthClient({ restore: async () => Promise.reject(new Error('crypto_load_failed')) }))
    router = createAppRouter(createMemoryHistory())
    const w = mount(App, { global: { plugins: [pinia, i18n, router] } })
    expect(w.find('.boot').exists()).toBe(true)
    await router.push('/chats')
    await flushPromises()
    expect(w.text()).toContain('Quvo could not start')
    expect(w.find('.fatal').text()).toBe('crypto_load_failed')
  })

  it('shows the failure screen, not a blank page, when the first navigation failed', async () => {
    router = createAppRouter(createMemoryHistory())
    useAuthStore().status = 'signed_out'
    firstNavigation.state = 'failed'
    firstNavigation.error = 'Failed to fetch dynamically imported module'
    const w = mount(App, { global: { plugins: [pinia, i18n, router] } })
    expect(w.find('.boot-failure button').text()).toBe('Reload')
    expect(w.find('.fatal').text()).toContain('dynamically imported')
  })

  it('routes again under the new status when a start retried after a network failure succeeds', async () => {
    let calls = 0
    setSessionClient(
      fakeAuthClient({
        restore: async () => {
          if (calls++ === 0) throw Object.assign(new Error('network error'), { status: 0, code: 'network' })
          return false
        },
      }),
    )
    router = createAppRouter(createMemoryHistory())
    const w = mount(App, { global: { plugins: [pinia, i18n, router] } })
    await router.push('/chats')
    firstNavigation.state = 'done'
    await flushPromises()
    expect(w.text()).toContain('Quvo could not start')
    window.dispatchEvent(new Event('online'))
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(useAuthStore().status).toBe('signed_out')
  })

  it('on losing the session clears the stores, answers the open question "no" and shows sign-in', async () => {
    await mountApp(true)
    expect(router.currentRoute.value.path).toBe('/chats')
    useContactsStore().requests = pendingRequests(4)
    useChatStore().announcements = [{ id: 'a', body: 'hi' }]
    const answer = useUiStore().ask('Delete?')
    await flushPromises()
    expect(document.querySelector('.modal-backdrop')).not.toBeNull()
    useAuthStore().status = 'signed_out'
    await flushPromises()
    expect(await answer).toBe(false)
    expect(useContactsStore().pendingCount).toBe(0)
    expect(useChatStore().announcements).toEqual([])
    expect(router.currentRoute.value.path).toBe('/login')
    expect(document.querySelector('.modal-backdrop')).toBeNull()
  })
})

describe('toasts outside the signed-in frame', () => {
  const blocked = () => Object.assign(new Error('local_db_blocked'), { code: 'local_db_blocked' })

  it.each<[string, Partial<AuthClient>, (w: ReturnType<typeof mount>) => Promise<void>, string]>([
    [
      'the lock screen, when erasing the device fails',
      { restore: () => Promise.reject(new LockedError()), eraseLocked: () => Promise.reject(blocked()) },
      async (w) => {
        await w.find('.lock-screen .link').trigger('click')
        useUiStore().answer(true)
      },
      'locked',
    ],
    [
      'sign-in, after a sign-out whose wipe was blocked',
      { restore: async () => true, logout: () => Promise.reject(blocked()) },
      async () => useAuthStore().logout(),
      'signed_out',
    ],
  ])('show on %s', async (_name, client, act, status) => {
    setSessionClient(fakeAuthClient(client))
    router = createAppRouter(createMemoryHistory())
    const w = mount(App, { global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
    await router.push('/chats').catch(() => {})
    firstNavigation.state = 'done'
    await flushPromises()
    await act(w)
    await flushPromises()
    expect(useAuthStore().status).toBe(status)
    expect(w.find('.shell').exists()).toBe(false)
    expect(w.findAll('.toast')).toHaveLength(1)
    expect(w.find('.toast').text()).toContain('Another Quvo tab')
  })
})

describe('ShellView', () => {
  it('starts the signed-in stores in order and refreshes contacts on every connection', async () => {
    const order: string[] = []
    let releaseChat: () => void = () => {}
    const chatReady = new Promise<void>((r) => (releaseChat = r))
    const spy = (name: string, impl?: () => Promise<void>) => () => {
      order.push(name)
      return impl ? impl() : Promise.resolve()
    }
    vi.spyOn(useAvatarsStore(), 'init').mockImplementation(spy('avatars.init'))
    vi.spyOn(useVerifyStore(), 'load').mockImplementation(spy('verify.load'))
    vi.spyOn(useChatStore(), 'init').mockImplementation(spy('chat.init', () => chatReady))
    vi.spyOn(useContactsStore(), 'loadLocal').mockImplementation(spy('contacts.loadLocal'))
    vi.spyOn(useTimeStore(), 'init').mockImplementation(spy('time.init'))
    const refreshAll = vi.spyOn(useContactsStore(), 'refreshAll').mockImplementation(spy('contacts.refreshAll'))
    vi.spyOn(useProfileStore(), 'loadMe').mockImplementation(spy('profile.loadMe', () => Promise.reject(new Error('offline'))))
    vi.spyOn(useTransferStore(), 'init').mockImplementation(spy('transfer.init'))
    vi.spyOn(useStoriesStore(), 'init').mockImplementation(spy('stories.init'))

    const w = await mountApp(true)
    expect(order).toEqual(['avatars.init', 'verify.load', 'chat.init', 'contacts.loadLocal', 'time.init'])
    releaseChat()
    await flushPromises()
    expect(order.slice(5)).toEqual(['contacts.refreshAll', 'profile.loadMe', 'transfer.init', 'stories.init'])

    clientEvents.dispatchEvent(new Event('connected'))
    expect(refreshAll).toHaveBeenCalledTimes(2)
    w.unmount()
    clientEvents.dispatchEvent(new Event('connected'))
    expect(refreshAll).toHaveBeenCalledTimes(2)
  })

  it('opens the conversation of a clicked notification', async () => {
    let click: (conv: string) => void = () => {}
    vi.spyOn(useChatStore(), 'onNotificationClick').mockImplementation((h) => (click = h))
    await mountApp(true)
    click('g:team/1')
    await flushPromises()
    // the chat screen is loaded on first use, which takes long on a busy machine
    await vi.waitFor(() => expect(router.currentRoute.value.params.conv).toBe('g:team/1'), { timeout: 55_000 })
  }, 60_000)

  it('shows badges, the offline banner, and toggles search with Ctrl+K', async () => {
    const w = await mountApp(true)
    useContactsStore().requests = pendingRequests(100)
    await flushPromises()
    expect(w.find('.rail .badge').text()).toBe('99+')
    expect(w.find('.list-pane .banner').text()).toBe('Offline')
    useAuthStore().connection = 'replaced'
    await flushPromises()
    expect(w.find('.list-pane .banner').text()).toContain('Quvo is open in another tab.')
    useAuthStore().connection = 'open'
    await flushPromises()
    expect(w.find('.list-pane .banner').exists()).toBe(false)

    key('k', { ctrlKey: true })
    expect(useUiStore().searchOpen).toBe(true)
    key('K', { metaKey: true })
    expect(useUiStore().searchOpen).toBe(false)
  })

  it('shows the first announcement not dismissed and stores the dismissal', async () => {
    localStorage.clear()
    const w = await mountApp(true)
    useChatStore().announcements = [
      { id: 'a1', title: 'Maintenance', body: 'line 1\nline 2' },
      { id: 'a2', body: 'second' },
    ]
    await flushPromises()
    expect(w.find('.announcement strong').text()).toBe('Maintenance')
    await w.find('.announcement button').trigger('click')
    expect(w.find('.announcement strong').text()).toBe('Announcement')
    expect(JSON.parse(localStorage.getItem('quvo.sysAnnDismissed')!)).toEqual(['a1'])
  })
})

describe('dialogs', () => {
  it('closes only the topmost dialog on Escape, and on a press of its own backdrop', async () => {
    const lowerOpen = ref(true)
    const Host = defineComponent(() => () => [
      lowerOpen.value ? h(Modal, { title: 'Lower', onClose: () => (lowerOpen.value = false) }) : null,
    ])
    setActivePinia(pinia)
    const host = mount(Host, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    const confirm = mount(App, {
      global: { plugins: [pinia, i18n, createAppRouter(createMemoryHistory())] },
      attachTo: document.body,
    })
    const answer = useUiStore().ask('Sure?')
    await flushPromises()
    expect(document.activeElement?.className).toBe('ok')
    key('Escape')
    expect(await answer).toBe(false)
    await flushPromises()
    expect(lowerOpen.value).toBe(true)
    key('Escape')
    await flushPromises()
    expect(lowerOpen.value).toBe(false)

    lowerOpen.value = true
    await flushPromises()
    document.querySelector('.modal')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(lowerOpen.value).toBe(true)
    document.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(lowerOpen.value).toBe(false)
    host.unmount()
    confirm.unmount()
  })

  it('answers true with OK', async () => {
    mount(App, { global: { plugins: [pinia, i18n, createAppRouter(createMemoryHistory())] }, attachTo: document.body })
    const answer = useUiStore().ask('Sure?')
    await flushPromises()
    ;(document.querySelector('button.ok') as HTMLButtonElement).click()
    expect(await answer).toBe(true)
  })
})

function pendingRequests(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    id: String(i),
    status: 'pending',
    from: { id: 'u' + i, username: '', display_name: '' },
    note: '',
  }))
}
