import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { LockedError, WrongPasscodeError } from '../security/errors'
import { setSessionClient, useAuthStore, type AuthClient } from './authStore'
import LockScreen from './LockScreen.vue'
import { fakeAuthClient } from './testing/fakeAuthClient'

let pinia: Pinia
let router: Router

async function showLocked(overrides: Partial<AuthClient> = {}, at = '/chats') {
  const client = fakeAuthClient({
    restore: () => Promise.reject(new LockedError()),
    ...overrides,
  })
  setSessionClient(client)
  const auth = useAuthStore()
  await auth.boot()
  const Blank = { template: '<div />' }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: Blank, meta: { public: true } },
      { path: '/chats', component: Blank },
    ],
  })
  await router.push(at)
  const w = mount(LockScreen, { global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
  return { w, auth, client }
}

async function enter(w: Awaited<ReturnType<typeof showLocked>>['w'], passcode: string) {
  await w.find('input').setValue(passcode)
  await w.find('form').trigger('submit')
  await flushPromises()
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  sessionStorage.clear()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  setSessionClient(null)
  document.body.innerHTML = ''
})

describe('LockScreen', () => {
  it('counts wrong passcodes and waits 5 s after the fifth and 10 s after the sixth', async () => {
    const unlock = vi.fn(() => Promise.reject(new WrongPasscodeError()))
    const { w } = await showLocked({ unlock })
    for (let i = 1; i <= 4; i++) {
      await enter(w, '0000')
      expect(w.find('.error').text()).toBe('Wrong passcode.')
      expect((w.find('input').element as HTMLInputElement).value).toBe('')
    }
    expect(sessionStorage.getItem('quvo.lockFails')).toBe('4')
    await enter(w, '0000')
    expect(sessionStorage.getItem('quvo.lockFails')).toBe('5')
    expect(w.find('.wait').text()).toBe('Too many attempts. Try again in 5 s.')
    await w.find('input').setValue('1111')
    expect(w.find('button[type=submit]').attributes('disabled')).toBeDefined()
    await w.find('form').trigger('submit')
    expect(unlock).toHaveBeenCalledTimes(5)
    await vi.advanceTimersByTimeAsync(4_500)
    expect(w.find('.wait').text()).toContain('1 s')
    await vi.advanceTimersByTimeAsync(500)
    expect(w.find('.wait').exists()).toBe(false)
    await enter(w, '0000')
    expect(w.find('.wait').text()).toBe('Too many attempts. Try again in 10 s.')
  })

  it('starts the wait again when shown after a reload past the free attempts', async () => {
    sessionStorage.setItem('quvo.lockFails', '6')
    const unlock = vi.fn(async () => true)
    const { w } = await showLocked({ unlock })
    await vi.advanceTimersByTimeAsync(500)
    expect(w.find('.wait').text()).toContain('10 s')
    await enter(w, '1234')
    expect(unlock).not.toHaveBeenCalled()
  })

  it.each([
    ['a stored session', true, '/login', 'ready', '/chats'],
    ['no stored session', false, '/chats', 'signed_out', '/login'],
  ])('unlocks with %s, clears the count and routes', async (_n, found, at, status, to) => {
    sessionStorage.setItem('quvo.lockFails', '2')
    const { w, auth } = await showLocked({ unlock: async () => found }, at)
    await enter(w, '1234')
    expect(auth.status).toBe(status)
    expect(sessionStorage.getItem('quvo.lockFails')).toBeNull()
    expect(router.currentRoute.value.path).toBe(to)
  })

  it('shows another failure as it is, without counting it', async () => {
    const { w } = await showLocked({ unlock: () => Promise.reject(new Error('unsupported lock record')) })
    await enter(w, '1234')
    expect(w.find('.error').text()).toBe('unsupported lock record')
    expect(sessionStorage.getItem('quvo.lockFails')).toBeNull()
  })

  it('erases the device after confirmation, and stays when the erase fails', async () => {
    sessionStorage.setItem('quvo.lockFails', '3')
    const eraseLocked = vi
      .fn<() => Promise<void>>()
      .mockRejectedValueOnce(Object.assign(new Error('local_db_blocked'), { code: 'local_db_blocked' }))
      .mockResolvedValue(undefined)
    const { w, auth } = await showLocked({ eraseLocked })
    const ui = useUiStore()

    await w.find('.link').trigger('click')
    ui.answer(false)
    await flushPromises()
    expect(eraseLocked).not.toHaveBeenCalled()

    await w.find('.link').trigger('click')
    ui.answer(true)
    await flushPromises()
    expect(ui.toastText).toContain('Another Quvo tab')
    expect(auth.status).toBe('locked')
    expect(router.currentRoute.value.path).toBe('/chats')

    await w.find('.link').trigger('click')
    ui.answer(true)
    await flushPromises()
    expect(auth.status).toBe('signed_out')
    expect(sessionStorage.getItem('quvo.lockFails')).toBeNull()
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
