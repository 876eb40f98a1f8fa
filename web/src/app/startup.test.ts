import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'

import { installFakeShell, removeFakeShell } from './testing/fakeShell'

async function boot(restore: () => Promise<boolean>) {
  const auth = await import('../net/authStore')
  const { fakeAuthClient } = await import('../net/testing/fakeAuthClient')
  const keys = await import('../security/keyHolder')
  const seen: Array<unknown> = []
  auth.setSessionClient(
    fakeAuthClient({
      restore: async () => {
        // what the session would read its data key through
        seen.push(keys.getKeyHolder())
        return restore()
      },
    }),
  )
  let ready = 0
  window.addEventListener('quvo:ready', () => ready++)
  const { startApp } = await import('./startup')
  await startApp()
  await flushPromises()
  await new Promise((r) => setTimeout(r, 20))
  return { seen, ready: () => ready, keys }
}

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  sessionStorage.clear()
  document.body.innerHTML = '<div id="app"><div class="boot"></div></div>'
  history.replaceState(null, '', '/chats')
})
afterEach(() => {
  removeFakeShell()
  vi.doUnmock('./desktop/index')
  vi.restoreAllMocks()
})

describe('start-up', () => {
  it('has the key holder in place before the session boots, and announces ready once', async () => {
    installFakeShell({ key: null })
    const { seen, ready } = await boot(async () => false)
    expect(seen).toHaveLength(1)
    expect(seen[0]).not.toBeNull()
    expect(ready()).toBe(1)
    expect(location.pathname).toBe('/login')
    expect(document.documentElement.classList.contains('desktop')).toBe(true)
    expect(document.querySelector('#app .boot')).toBeNull()
  })

  it('gives the chat screen the calls store', async () => {
    await boot(async () => false)
    const { useCalls } = await import('../chat/callsSeam')
    const { useCallsStore } = await import('../calls/callsStore')
    const calls = useCalls()
    expect(calls.phase).toBe('idle')
    expect(calls.start).toBe(useCallsStore().start)
    expect(calls.groupCall('nobody')).toBeNull()
  })

  it('announces ready once also when the session start fails', async () => {
    const { ready } = await boot(async () => Promise.reject(new Error('crypto_load_failed')))
    expect(ready()).toBe(1)
    expect(document.body.textContent).toContain('Quvo could not start')
  })

  it('a link or shortcut during the boot takes over without a boot failure', async () => {
    const shell = installFakeShell({ key: null, links: ['quvo://u/alice'] })
    // the session takes a moment, so the link's navigation overtakes the first one
    const { ready } = await boot(() => new Promise((r) => setTimeout(() => r(true), 10)))
    // the add-contact screen loads on demand, which may take a while on a busy machine
    await vi.waitFor(() => expect(location.pathname + location.search).toBe('/add?u=alice'), { timeout: 10_000 })
    await flushPromises()
    expect(document.body.textContent).not.toContain('Quvo could not start')
    expect(ready()).toBe(1)
    expect(shell.calls.some((c) => c.cmd === 'take_links')).toBe(true)
  })

  it.each([
    ['marked: a failing holder stops the start', '1', 'keychain_unavailable'],
    ['not marked: no holder, the browser key store is used', null, null],
  ])('when the bridge fails to load, %s', async (_name, mark, holderError) => {
    if (mark) localStorage.setItem('quvo.desktop.keychain', mark)
    installFakeShell()
    vi.doMock('./desktop/index', () => {
      throw new Error('chunk failed')
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { seen, ready } = await boot(async () => false)
    expect(error).toHaveBeenCalledWith('desktop init failed', expect.any(Error))
    const holder = seen[0] as { get(): Promise<unknown> } | null
    if (holderError) await expect(holder!.get()).rejects.toThrow(holderError)
    else expect(holder).toBeNull()
    expect(ready()).toBe(1)
  })

  it('says what it waits for while the credential store sits on a prompt, and nothing else', async () => {
    await import('./desktop/index') // loaded before the clock stops
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      let answer!: (key: unknown) => void
      const shell = installFakeShell({ answers: { keychain_get: new Promise((r) => (answer = r)) } })
      const auth = await import('../net/authStore')
      const { fakeAuthClient } = await import('../net/testing/fakeAuthClient')
      auth.setSessionClient(fakeAuthClient({ restore: async () => false }))
      const { startApp } = await import('./startup')
      const started = startApp()
      const notice = () => document.querySelector('#app [role="status"]')
      while (!shell.calls.some((c) => c.cmd === 'keychain_get')) await new Promise((r) => setImmediate(r))

      await vi.advanceTimersByTimeAsync(2_900)
      await nextTick()
      expect(notice()).toBeNull()
      expect(document.querySelector('#app .boot')).not.toBeNull()
      await vi.advanceTimersByTimeAsync(200)
      await nextTick()
      expect(notice()?.textContent).toBe(
        'Waiting for your system keyring to be unlocked or created. Look for its password prompt, ' +
          'which may be behind other windows, and answer it to continue.',
      )
      expect(document.querySelector('#app .boot img')).not.toBeNull()
      expect(location.pathname).toBe('/chats')

      answer(null)
      await started
      await vi.advanceTimersByTimeAsync(50)
      await flushPromises()
      expect(notice()).toBeNull()
      expect(location.pathname).toBe('/login')
    } finally {
      vi.useRealTimers()
    }
  })
})
