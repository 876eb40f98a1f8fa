import { readFileSync } from 'node:fs'

import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { h } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import { PRIVACY_URL, TERMS_URL } from '../app/config'
import { i18n } from '../app/i18n'
import { busySources } from '../app/update/reloadGate'
import type { TokenGrant } from './apiTypes'
import AuthView from './AuthView.vue'
import { setSessionClient, useAuthStore } from './authStore'
import { fakeAuthClient } from './testing/fakeAuthClient'

const page = vi.hoisted(() => ({ api: {} as Record<string, unknown> }))
vi.mock('./client', () => ({ getClient: () => ({ api: page.api, deviceName: () => 'Chrome on Linux (Web)' }) }))

const GRANT: TokenGrant = {
  access_token: 'a',
  refresh_token: 'r',
  expires_in: 600,
  user: { id: 'u1', username: '', display_name: 'Ada' },
  device_id: 'd1',
}

let router: Router
let api: Record<string, ReturnType<typeof vi.fn>>
type SignIn = <T>(flow: () => Promise<T>) => Promise<T>
let signIn: Mock<SignIn>

async function show(path = '/login') {
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: AuthView },
      { path: '/chats', component: { render: () => h('p', 'chats') } },
      { path: '/chats/:conv', component: { render: () => h('p', 'chat') } },
    ],
  })
  await router.push(path)
  const wrapper = mount(AuthView, { global: { plugins: [i18n, router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  setActivePinia(createPinia())
  api = {
    // No work keeps the search off workers, which happy-dom does not run.
    challenge: vi.fn(async () => ({ challenge: 'ch', bits: 0 })),
    emailStart: vi.fn(async () => {}),
    emailVerify: vi.fn(async () => GRANT),
    authPolicy: vi.fn(async () => ({ passkeys: true })),
  }
  page.api = api
  signIn = vi.fn<SignIn>((flow) => flow())
  setSessionClient(fakeAuthClient({ signIn: signIn as SignIn }))
})
afterEach(() => {
  setSessionClient(null)
  document.body.innerHTML = ''
})

describe('AuthView', () => {
  it.each([
    ['', null],
    ['revoked', 'This device was signed out. Sign in again to continue.'],
    ['expired', 'Your session expired. Please sign in again.'],
  ] as const)('shows the banner for the signed-out reason %j', async (reason, text) => {
    useAuthStore().signedOutReason = reason
    const wrapper = await show()
    const banner = wrapper.find('.auth-banner')
    expect(banner.exists() ? banner.text() : null).toBe(text)
  })

  it('signs in from the address to the pasted code and lands on the next path', async () => {
    const wrapper = await show('/login?email=ada%40example.com&next=%2Fchats%2Fu%3Ax')
    expect(document.activeElement).toBe(wrapper.find('input[name="email"]').element)
    expect(wrapper.find('.auth-steps').attributes('aria-label')).toBe('Step 1 of 3')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(api.emailStart).toHaveBeenCalledWith('ada@example.com', 'en', 'ch:0')
    expect(wrapper.find('.auth-steps').attributes('aria-label')).toBe('Step 2 of 3')
    expect(wrapper.find('button.auth-link').text()).toBe('Resend in 60s')

    const fourth = wrapper.find('input[name="digit-3"]')
    const paste = new Event('paste', { cancelable: true }) as Event & { clipboardData: unknown }
    paste.clipboardData = { getData: () => '123 456' }
    fourth.element.dispatchEvent(paste)
    await flushPromises()
    expect(wrapper.findAll('.auth-code input').map((i) => (i.element as HTMLInputElement).value)).toEqual(
      '123456'.split(''),
    )
    expect(api.emailVerify).toHaveBeenCalledWith('ada@example.com', '123456', { name: 'Chrome on Linux (Web)', platform: 'web' }, undefined)
    expect(signIn).toHaveBeenCalledTimes(1)
    expect(useAuthStore().status).toBe('ready')
    expect(router.currentRoute.value.fullPath).toBe('/chats/u:x')
  })

  it('holds off an automatic reload for a new build once a code was sent', async () => {
    const wrapper = await show('/login?email=ada%40example.com')
    expect(busySources.signinCodeSent()).toBe(false)
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(busySources.signinCodeSent()).toBe(true)
    wrapper.unmount()
    expect(busySources.signinCodeSent()).toBe(false)
  })

  it('links the agreement to the terms and privacy pages in a new window', async () => {
    const wrapper = await show()
    const links = wrapper.findAll('.auth-agree a')
    expect(links.map((a) => [a.attributes('href'), a.attributes('target')])).toEqual([
      [TERMS_URL, '_blank'],
      [PRIVACY_URL, '_blank'],
    ])
  })
})

describe('texts', () => {
  it('has an English text for every key the sign-in screen and flow name', () => {
    const sources = ['AuthView.vue', 'signInFlow.ts'].map((f) => readFileSync(new URL(f, import.meta.url), 'utf8'))
    const keys = new Set<string>()
    for (const source of sources) {
      for (const m of source.matchAll(/\b(?:t|label|run)\('([a-zA-Z0-9]+\.[a-zA-Z0-9.]+)'/g)) keys.add(m[1]!)
    }
    expect(keys.size).toBeGreaterThan(40)
    expect([...keys].filter((k) => !i18n.global.te(k, 'en'))).toEqual([])
  })
})
