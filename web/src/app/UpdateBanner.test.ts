import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { useAuthStore } from '../net/authStore'
import { i18n } from './i18n'
import { installFakeShell, removeFakeShell, type FakeShell } from './testing/fakeShell'
import { useUiStore } from './uiStore'
import UpdateBanner from './UpdateBanner.vue'
import { page, registerBusySources } from './update/reloadGate'

vi.mock('./update/buildInfo', () => ({ BUILD_ID: 'build-a', RELEASE: '1.01' }))

const t = (key: string) => i18n.global.t(key)
let visibility: DocumentVisibilityState = 'visible'

function setHidden(hidden: boolean) {
  visibility = hidden ? 'hidden' : 'visible'
  document.dispatchEvent(new Event('visibilitychange'))
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  visibility = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  vi.spyOn(page, 'reload').mockImplementation(() => {})
  sessionStorage.clear()
})

afterEach(() => {
  removeFakeShell()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('UpdateBanner in the shell', () => {
  let shell: FakeShell

  it('checks after 30 s and every 6 h, and a failed check shows nothing', async () => {
    shell = installFakeShell({
      answers: { update_check: { version: '1.0.2', notes: '' } },
      failures: { update_check: 'offline' },
    })
    const w = mount(UpdateBanner, { global: { plugins: [i18n] } })
    const checks = () => shell.calls.filter((c) => c.cmd === 'update_check').length
    await vi.advanceTimersByTimeAsync(29_999)
    expect(checks()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(checks()).toBe(1)
    expect(w.find('.update-banner').exists()).toBe(false)
    expect(useUiStore().toastText).toBe('')
    shell.fail('update_check', null)
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(checks()).toBe(2)
    expect(w.find('.update-banner').text()).toContain(t('update.available'))
    expect(w.find('button.action').text()).toBe(t('desktop.restartUpdate'))
    w.unmount()
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(checks()).toBe(2)
  })

  it('shows a failed install and enables the button again; "Later" puts the version off', async () => {
    shell = installFakeShell({
      answers: { update_check: { version: '1.0.2', notes: '' } },
      failures: { update_install: 'The update\'s signature is not valid' },
    })
    const w = mount(UpdateBanner, { global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(30_000)
    const button = w.find('button.action')
    await button.trigger('click')
    await flushPromises()
    expect(useUiStore().toastText).toBe(t('desktop.updateFailed'))
    expect((button.element as HTMLButtonElement).disabled).toBe(false)
    expect(button.text()).toBe(t('desktop.restartUpdate'))
    expect(page.reload).not.toHaveBeenCalled()
    expect(shell.calls.filter((c) => c.cmd === 'update_install')).toHaveLength(1)
    await w.find('button.close').trigger('click')
    expect(w.find('.update-banner').exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(21_600_000)  // the same version again stays put off
    expect(w.find('.update-banner').exists()).toBe(false)
  })

  it('shows "Updating…" and a disabled button while the install runs', async () => {
    shell = installFakeShell({ answers: { update_check: { version: '1.0.2', notes: '' } } })
    const w = mount(UpdateBanner, { global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(30_000)
    const button = w.find('button.action')
    await button.trigger('click')  // the fake's install never answers, as when the program ends
    expect(button.text()).toBe(t('desktop.updating'))
    expect((button.element as HTMLButtonElement).disabled).toBe(true)
  })
})

describe('UpdateBanner in the browser', () => {
  function serve(version: string) {
    const fetch = vi.fn(async () => ({ ok: true, text: async () => JSON.stringify({ version, release: '1.01' }) }))
    vi.stubGlobal('fetch', fetch)
    return fetch
  }

  it('reloads a hidden tab once per offered version', async () => {
    serve('build-b')
    const w = mount(UpdateBanner, { global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(15_000)
    expect(w.find('button.action').text()).toBe(t('update.refresh'))
    expect(page.reload).not.toHaveBeenCalled()
    setHidden(true)
    await flushPromises()
    expect(page.reload).toHaveBeenCalledTimes(1)
    expect(sessionStorage.getItem('quvo.autoReloadedFor')).toBe('build-b')
    w.unmount()

    // The reloaded page still finds the same build: it stays.
    const again = mount(UpdateBanner, { global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(15_000 + 60_000)
    expect(again.find('.update-banner').exists()).toBe(true)
    expect(page.reload).toHaveBeenCalledTimes(1)
    again.unmount()
  })

  it('waits in a visible tab while the user types, then after a quiet minute', async () => {
    serve('build-b')
    document.body.innerHTML = '<textarea>draft</textarea>'
    document.querySelector('textarea')?.focus()
    const w = mount(UpdateBanner, { global: { plugins: [i18n] }, attachTo: document.body })
    await vi.advanceTimersByTimeAsync(15_000 + 120_000)
    expect(w.find('.update-banner').exists()).toBe(true)
    expect(page.reload).not.toHaveBeenCalled()
    window.dispatchEvent(new KeyboardEvent('keydown'))
    ;(document.querySelector('textarea') as HTMLTextAreaElement).value = ''
    await vi.advanceTimersByTimeAsync(55_000)
    expect(page.reload).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(page.reload).toHaveBeenCalledTimes(1)
    w.unmount()
    document.body.innerHTML = ''
  })

  it('in a call shows the note, never reloads on its own, and asks before the button reloads', async () => {
    serve('build-b')
    useAuthStore().status = 'ready'
    const undo = registerBusySources({ callPhase: () => 'connected' })
    const ui = useUiStore()
    const w = mount(UpdateBanner, { global: { plugins: [i18n] } })
    await vi.advanceTimersByTimeAsync(15_000)
    expect(w.find('.note').text()).toBe(t('update.inCall'))
    setHidden(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(page.reload).not.toHaveBeenCalled()

    await w.find('button.action').trigger('click')
    expect(ui.confirmText).toBe(t('update.confirmCall'))
    ui.answer(false)
    await flushPromises()
    expect(page.reload).not.toHaveBeenCalled()
    await w.find('button.action').trigger('click')
    ui.answer(true)
    await flushPromises()
    expect(page.reload).toHaveBeenCalledTimes(1)
    undo()
    w.unmount()
  })
})
