import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import de from '../testing/de.json'
import { installFakeShell, removeFakeShell, type FakeShell } from '../testing/fakeShell'

const KEY_TEXT = 'A'.repeat(43) + '=' // 32 zero bytes

async function load() {
  vi.resetModules()
  const bridge = await import('./index')
  const keys = await import('../../security/keyHolder')
  const chat = await import('../../messaging/chatStore')
  const { i18n, setLocale } = await import('../i18n')
  return { bridge, keys, chat, i18n, setLocale }
}

const flush = () => new Promise((r) => setTimeout(r, 0))
const callsOf = (shell: FakeShell, cmd: string) => shell.calls.filter((c) => c.cmd === cmd)

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  removeFakeShell()
  vi.restoreAllMocks()
})

describe('outside the shell', () => {
  it('invoke rejects, listen is a no-op, install does nothing', async () => {
    const { bridge, keys } = await load()
    const shell = await import('../shell')
    await expect(shell.invoke('desktop_info')).rejects.toThrow('not desktop')
    expect(typeof (await shell.listen('quvo:links', () => {}))).toBe('function')
    const before = window.Notification
    await bridge.installDesktop()
    expect(document.documentElement.classList.contains('desktop')).toBe(false)
    expect(keys.getKeyHolder()).toBeNull()
    expect(window.Notification).toBe(before)
  })
})

describe('credential store', () => {
  it('registers the holder when the store answers, and marks the device after a set', async () => {
    const shell = installFakeShell({ key: null })
    const { bridge, keys } = await load()
    await bridge.installDesktop()
    const holder = keys.getKeyHolder()!
    expect(await holder.get()).toBeNull()
    expect(localStorage.getItem('quvo.desktop.keychain')).toBeNull()
    await holder.set(new Uint8Array(32).fill(7))
    expect(localStorage.getItem('quvo.desktop.keychain')).toBe('1')
    expect(callsOf(shell, 'keychain_set')[0]!.args).toEqual({ key: 'BwcH'.repeat(10) + 'Bwc=' })
    expect(await holder.get()).toEqual(new Uint8Array(32).fill(7))
    // Deleted on purpose (sign-out, passcode on): an empty store later is no loss.
    await holder.delete()
    expect(await holder.get()).toBeNull()
    expect(localStorage.getItem('quvo.desktop.keychain')).toBeNull()
  })

  it('checks the key length both ways', async () => {
    const shell = installFakeShell({ key: KEY_TEXT.slice(4) })
    const { bridge, keys } = await load()
    await bridge.installDesktop()
    const holder = keys.getKeyHolder()!
    await expect(holder.get()).rejects.toThrow('keychain: bad key length')
    await expect(holder.set(new Uint8Array(31))).rejects.toThrow('keychain: bad key length')
    expect(callsOf(shell, 'keychain_set')).toHaveLength(0)
  })

  it('fails every operation when a key known to be there cannot be reached', async () => {
    localStorage.setItem('quvo.desktop.keychain', '1')
    installFakeShell({ failures: { keychain_get: 'secret service: no reply' } })
    const { bridge, keys } = await load()
    await bridge.installDesktop()
    const holder = keys.getKeyHolder()!
    for (const op of [() => holder.get(), () => holder.set(new Uint8Array(32)), () => holder.delete()]) {
      const err = await op().catch((e: Error) => e)
      expect(err).toMatchObject({ message: 'keychain_unavailable' })
      expect((err as Error).cause).toMatchObject({ message: 'secret service: no reply' })
    }
  })

  it('fails every operation when the store answers "no entry" for a key it was given', async () => {
    // A keyring started afresh after the key was stored: a new key would lock the data away.
    localStorage.setItem('quvo.desktop.keychain', '1')
    const shell = installFakeShell({ key: null })
    const { bridge, keys } = await load()
    await bridge.installDesktop()
    const holder = keys.getKeyHolder()!
    for (const op of [() => holder.get(), () => holder.set(new Uint8Array(32)), () => holder.delete()]) {
      await expect(op()).rejects.toThrow('keychain_unavailable')
    }
    expect(callsOf(shell, 'keychain_set')).toHaveLength(0)
    expect(callsOf(shell, 'keychain_delete')).toHaveLength(0)
  })

  it('falls back to IndexedDB with a warning when the store never held the key', async () => {
    installFakeShell({ failures: { keychain_get: 'secret service: no reply' } })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { bridge, keys } = await load()
    await bridge.installDesktop()
    expect(keys.getKeyHolder()).toBeNull()
    expect(warn).toHaveBeenCalledWith('keychain unavailable, using IndexedDB', expect.any(Error))
  })
})

describe('notifications', () => {
  it('replaces Notification, sends only when granted, and cuts texts on code points', async () => {
    const shell = installFakeShell({ answers: { notify_permission: 'default' } })
    const { bridge } = await load()
    await bridge.installDesktop()
    const N = window.Notification as unknown as typeof import('./notification').DesktopNotification
    expect(N.permission).toBe('default')
    new N('quiet')
    expect(callsOf(shell, 'notify')).toHaveLength(0)

    shell.fail('notify_permission', 'broken')
    expect(await N.refresh()).toBe('default')
    const cb = vi.fn()
    expect(await N.requestPermission(cb)).toBe('denied')
    expect(cb).toHaveBeenCalledWith('denied')
  })

  it.each([
    ['ascii title at 200', 'a'.repeat(300), 200],
    ['emoji straddling the limit', 'a'.repeat(199) + '😀' + 'b', 199],
    ['emoji just inside', 'a'.repeat(198) + '😀' + 'b', 200],
  ])('%s', async (_name, title, length) => {
    const shell = installFakeShell()
    const { bridge } = await load()
    await bridge.installDesktop()
    const n = new window.Notification(title, { body: 'x'.repeat(600), tag: 't' })
    expect(n.title).toHaveLength(length)
    expect(n.body).toHaveLength(500)
    expect(n.tag).toBe('t')
    const sent = callsOf(shell, 'notify')[0]!.args as { title: string }
    expect(sent.title).toBe(n.title)
    expect(/[\ud800-\udbff]$/.test(sent.title)).toBe(false)
  })
})

describe('tray and unread count', () => {
  it('sends tray labels at start and once per change of language', async () => {
    const shell = installFakeShell()
    const { bridge, i18n } = await load()
    await bridge.installDesktop()
    await flush()
    expect(callsOf(shell, 'set_tray_labels').map((c) => c.args)).toEqual([{ open: 'Open Quvo', quit: 'Quit Quvo' }])
    i18n.global.setLocaleMessage('de', de)
    i18n.global.locale.value = 'de'
    await flush()
    i18n.global.locale.value = 'de'
    await flush()
    i18n.global.locale.value = 'en'
    await flush()
    expect(callsOf(shell, 'set_tray_labels').map((c) => (c.args as { open: string }).open)).toEqual([
      'Open Quvo',
      'Quvo öffnen',
      'Open Quvo',
    ])
  })

  it('sends each unread count once', async () => {
    const shell = installFakeShell()
    const { bridge, chat } = await load()
    await bridge.installDesktop()
    const sink = chat.getUnreadSink()!
    for (const n of [0, 0, 3, 3, 0]) sink(n)
    expect(callsOf(shell, 'set_unread').map((c) => c.args)).toEqual([{ count: 0 }, { count: 3 }, { count: 0 }])
  })

  it('keeps the cached autostart in step with a successful change', async () => {
    installFakeShell()
    const { bridge } = await load()
    await bridge.installDesktop()
    expect(bridge.desktopInfo()).toEqual({ version: '1.0.1', os: 'windows', autostart: false })
    expect(await bridge.setAutostart(true)).toBe(true)
    expect(bridge.desktopInfo()?.autostart).toBe(true)
  })
})

describe('links, clicks and shortcuts', () => {
  let router: Router
  let shell: FakeShell
  // The bridge never removes its listeners; the tests do, so each case starts clean.
  const added: Array<[EventTarget, string, EventListenerOrEventListenerObject, unknown]> = []
  afterEach(() => {
    for (const [target, type, listener, options] of added.splice(0)) {
      target.removeEventListener(type, listener, options as boolean | EventListenerOptions)
    }
  })
  function track(target: EventTarget) {
    const add = target.addEventListener.bind(target)
    vi.spyOn(target, 'addEventListener').mockImplementation((type, listener, options) => {
      if (listener) added.push([target, type, listener, options])
      add(type, listener, options)
    })
  }

  async function start(os = 'windows') {
    track(document)
    track(window)
    shell = installFakeShell({ os, links: ['quvo://u/Alice', 'https://example.org/', 'junk'] })
    const { bridge } = await load()
    await bridge.installDesktop()
    router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }],
    })
    const pushed: string[] = []
    const push = router.push.bind(router)
    router.push = (to) => {
      pushed.push(String(to))
      return push(to)
    }
    bridge.startDesktop(router)
    await router.push('/chats')
    await flush()
    return pushed
  }

  // Clicks and reports whether the bridge took the click.
  function click(target: HTMLElement, button = 0): boolean {
    let taken = false
    const seen = (e: Event) => {
      taken = e.defaultPrevented
      e.preventDefault()
    }
    document.addEventListener('click', seen)
    target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button }))
    document.removeEventListener('click', seen)
    return taken
  }

  function anchor(href: string, inner = false): HTMLElement {
    const a = document.createElement('a')
    a.setAttribute('href', href)
    const span = document.createElement('span')
    a.append(span)
    document.body.append(a)
    return inner ? span : a
  }

  it('drains queued links at start and on each links event', async () => {
    const pushed = await start()
    expect(pushed).toContain('/add?u=alice')
    expect(pushed).not.toContain('https://example.org/')
    shell.queueLinks(['quvo://g/abcdefghijklmnop'])
    shell.emit('quvo:links')
    await flush()
    expect(pushed).toContain('/join?g=abcdefghijklmnop')
  })

  it('routes product links, opens outside links and leaves the rest', async () => {
    const pushed = await start()
    const web = new URL(import.meta.env.VITE_WEB_BASE)
    // an untaken click navigates the test page, so the one that leaves the origin comes last
    const cases: Array<[string, boolean, boolean]> = [
      // href, taken, opened outside
      ['/contacts', false, false],
      [`${location.origin}/chats`, false, false],
      ['quvo://u/Bob', true, false],
      ['https://example.org/x', true, true],
      [`${web.origin}/legal/terms`, web.origin !== location.origin, web.origin !== location.origin],
      ['tel:+100', false, false],
    ]
    for (const [href, prevented, outside] of cases) {
      expect([href, click(anchor(href, true))]).toEqual([href, prevented])
      expect([href, callsOf(shell, 'open_external').some((c) => c.args?.url === new URL(href, location.href).href)]).toEqual([href, outside])
    }
    expect(pushed).toContain('/add?u=bob')

    expect(click(anchor('https://example.org/middle'), 1)).toBe(false)
  })

  it('leaves clicks that were already handled', async () => {
    await start()
    const a = anchor('https://example.org/handled')
    window.addEventListener('click', (e) => e.preventDefault(), { capture: true, once: true })
    click(a)
    expect(callsOf(shell, 'open_external').some((c) => String(c.args?.url).endsWith('/handled'))).toBe(false)
  })

  it.each([
    ['windows', { key: '1', ctrlKey: true }, '/chats'],
    ['windows', { key: '1', ctrlKey: true, shiftKey: true }, null],
    ['windows', { key: '2', ctrlKey: true, altKey: true }, null],
    ['windows', { key: '3', ctrlKey: true, metaKey: true }, null],
    ['windows', { key: '4', metaKey: true }, null],
    ['windows', { key: ',', ctrlKey: true }, '/me/preferences'],
    ['windows', { key: 'N', ctrlKey: true }, '/contacts/add'],
    ['windows', { key: 'x', ctrlKey: true }, null],
    ['macos', { key: '2', metaKey: true }, '/contacts'],
    ['macos', { key: '2', ctrlKey: true }, null],
  ])('on %s, %j goes to %s', async (os, init, want) => {
    const pushed = await start(os)
    pushed.length = 0
    const ev = new KeyboardEvent('keydown', { ...init, cancelable: true })
    window.dispatchEvent(ev)
    expect(pushed).toEqual(want ? [want] : [])
    expect(ev.defaultPrevented).toBe(want !== null)
  })
})
