import type { Browser, Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { chromiumPath } from '../support/browser.ts'
import { serveWebClient } from '../support/webClient.ts'
import type { StaticServer } from '../support/staticServer.ts'
import { DesktopRun, desktopSkip, exposeClient, pastIntro, signUp, type PageDriver, type RunningShell, until } from './desktopRun.ts'

// The desktop program end to end, as a person uses it: first start (the desktop creates a
// keyring) and sign-up by e-mail code, quit from the tray and start again, a message from a second
// user in a browser, every route, passcode lock, sign-out. One shell profile throughout; the steps
// run in order.

const missing = desktopSkip('desktop process suite')

const EMAIL = 'desk.user@example.com'
const PEER_EMAIL = 'web.peer@example.com'
const PASSCODE = '7391'
const KEYRING_PASSWORD = 'keyring-pass-1'

interface Session {
  userId: string
  deviceId: string
  key: string | null
}

describe.skipIf(missing)('the desktop program as a person uses it', () => {
  let run: DesktopRun
  let shell: RunningShell
  let page: PageDriver
  let first: Session
  let peerId = ''
  let web: StaticServer
  let browser: Browser
  let peer: Page

  beforeAll(async () => {
    run = await DesktopRun.start({ keyring: 'prompt' })
  })

  afterAll(async () => {
    await shell?.kill()
    await browser?.close()
    await web?.close()
    await run?.stop()
  })

  async function start() {
    shell = await run.launch()
    page = await shell.attach()
    await pastIntro(page)
  }

  async function quitFromTray() {
    await run.trayMenu('Quit Quvo')
    expect(await shell.exited).toBe(0)
    page.close()
  }

  async function session(): Promise<Session> {
    const auth = (await page.store('auth', 'return { userId: store.user && store.user.id, deviceId: store.deviceId }')) as {
      userId: string
      deviceId: string
    }
    const key = (await shell.invoke('keychain_get')) as { ok: boolean; value: string | null }
    expect(key.ok).toBe(true)
    return { ...auth, key: key.value }
  }

  async function expectNoProblems() {
    expect(await page.allProblems()).toEqual([])
  }

  it('first start: the desktop asks for a new keyring; sign-up by e-mail code ends in the chats frame', async () => {
    expect(run.keyringFiles()).toEqual([])
    shell = await run.launch()
    page = await shell.attach()
    // The page's first look into the credential store makes the desktop create a keyring.
    await run.answerKeyringPrompt(KEYRING_PASSWORD, '00-keyring-prompt')
    expect(run.keyringFiles()).toEqual(['Default_keyring.keyring'])
    await signUp(run, page, EMAIL, 'Desk User', true)
    expect(await page.evaluate('location.pathname')).toBe('/chats')
    await page.screenshot('03-chats')

    first = await session()
    expect(first.deviceId).not.toBe('')
    // The data key went to the keyring, as its one item.
    expect(first.key).toMatch(/^[A-Za-z0-9+/]{43}=$/)
    expect(await run.keyringItems()).toHaveLength(1)
    await expectNoProblems()
  })

  it('quit from the tray, start again: the session comes back without sign-in, same device and key', async () => {
    await quitFromTray()
    await start()
    await page.waitFor('.shell')
    expect(await page.evaluate('location.pathname')).toBe('/chats')
    expect(await page.visible('[data-view="AuthView"]')).toBe(false)
    expect(await session()).toEqual(first)
    await page.screenshot('04-restored')
    await expectNoProblems()
  })

  it('a log-out ends the program with SIGTERM: it quits cleanly and what the page had just stored is there', async () => {
    const probe = `probe-${Date.now()}`
    await page.evaluate(`localStorage.setItem('quvo.test.probe', ${JSON.stringify(probe)})`)
    shell.process.kill('SIGTERM')
    expect(await shell.exited).toBe(0)
    page.close()
    await start()
    await page.waitFor('.shell')
    expect(await page.evaluate(`localStorage.getItem('quvo.test.probe')`)).toBe(probe)
    expect(await session()).toEqual(first)
    await page.evaluate(`localStorage.removeItem('quvo.test.probe')`)
  })

  it('a message from a second user in a browser arrives in the shell, and the answer goes back', async () => {
    web = await serveWebClient()
    await run.net.expose(Number(new URL(web.url).port))
    const { chromium } = await import('playwright-core')
    browser = await chromium.launch({
      executablePath: run.net.wrapper(chromiumPath()),
      headless: true,
      args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
    })
    const context = await browser.newContext()
    peer = await context.newPage()
    const peerErrors: string[] = []
    peer.on('pageerror', (e) => peerErrors.push(e.message))
    await peer.goto(web.url + '/login')
    await peer.locator('[data-step="email"]').waitFor()
    await peer.locator('input[name="email"]').fill(PEER_EMAIL)
    await peer.getByRole('button', { name: 'Continue' }).click()
    await peer.locator('input[name="digit-0"]').waitFor()
    await peer.locator('input[name="digit-0"]').focus()
    await peer.keyboard.type(await run.mailedCode(PEER_EMAIL))
    await peer.locator('input[name="display-name"]').fill('Web Peer')
    await peer.getByRole('button', { name: 'Start messaging' }).click()
    await peer.locator('.shell').waitFor({ timeout: 60_000 })
    const cdp = await context.newCDPSession(peer)
    await exposeClient((m, p) => cdp.send(m as never, p as never))
    peerId = await peer.evaluate(() => (window as any).__client.user.id)

    await page.exposeClient()
    const sent = await peer.evaluate(
      ([to]) => (window as any).__client.messenger.sendText('u:' + to, 'Hello from the browser').then((m: any) => m.id),
      [first.userId],
    )
    const stored = (await until('the message in the shell database', async () => {
      const list = (await page.evaluate(
        `window.__client.db.messagesFor(${JSON.stringify('u:' + peerId)}).then((l) => l.map((m) => ({ id: m.id, sender: m.sender_user, body: m.body })))`,
      )) as { id: string; sender: string; body: { text?: string } }[]
      return list.find((m) => m.id === sent)
    })) as { sender: string; body: { text?: string } }
    expect(stored).toMatchObject({ sender: peerId, body: { text: 'Hello from the browser' } })

    const answer = (await page.evaluate(
      `window.__client.messenger.sendText(${JSON.stringify('u:' + peerId)}, 'Hello from the desktop').then((m) => m.id)`,
    )) as string
    const back = await until('the answer in the browser database', async () => {
      const list = await peer.evaluate(
        ([conv]) => (window as any).__client.db.messagesFor(conv).then((l: any[]) => l.map((m) => ({ id: m.id, text: m.body?.text }))),
        ['u:' + first.userId],
      )
      return list.find((m: { id: string }) => m.id === answer)
    })
    expect(back).toMatchObject({ text: 'Hello from the desktop' })
    await page.screenshot('05-after-message')
    expect(peerErrors).toEqual([])
    await expectNoProblems()
  })

  it('every route of the router opens in the shell without an error or a policy violation', async () => {
    // Every record of the router with its parameters filled in; a record that redirects, and the
    // sign-in screens for a signed-in user, end on the chats frame.
    const targets = (await page.evaluate(`(() => {
      const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router
      const out = new Map()
      for (const r of router.getRoutes()) {
        let variants = [r.path]
        const choice = r.path.match(/:([a-zA-Z]+)\\(([\\w|]+)\\)/)
        if (choice) variants = choice[2].split('|').map((s) => r.path.replace(choice[0], s))
        for (const v of variants) {
          const path = v
            .replace(/:pathMatch\\([^)]*\\)\\*/, 'no/such/page')
            .replace(':conv', encodeURIComponent(${JSON.stringify('u:' + peerId)}))
            .replace(':userId', ${JSON.stringify(peerId)})
          // A parent and its empty-path child share a path; the child's redirect holds.
          out.set(path, r.redirect || r.meta.public || out.get(path) === '/chats' ? '/chats' : path)
        }
      }
      return [...out]
    })()`)) as [string, string][]
    expect(targets.length).toBeGreaterThan(10)
    expect(targets.filter(([path]) => path.includes(':') && !path.startsWith('/chats/u%3A'))).toEqual([])
    const opened: { path: string; at: string; problems: unknown[] }[] = []
    for (const [path] of targets) {
      const before = (await page.allProblems()).length
      const at = (await page.evaluate(`(async () => {
        const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router
        await router.push(${JSON.stringify(path)})
        await new Promise((r) => setTimeout(r, 250))
        return router.currentRoute.value.matched.length ? router.currentRoute.value.fullPath : 'unmatched'
      })()`)) as string
      opened.push({ path, at, problems: (await page.allProblems()).slice(before) })
    }
    // And each one loaded afresh, as a reload on that screen or a link into it starts the page.
    const loaded: typeof opened = []
    for (const [path] of targets) {
      const before = (await page.allProblems()).length
      await page.evaluate(`window.__before = true; location.assign(${JSON.stringify(path)}); true`)
      const at = await until(`${path} to load`, async () =>
        (await page.evaluate(`(async () => {
          if (window.__before || document.readyState !== 'complete') return undefined
          const app = document.querySelector('#app').__vue_app__
          if (!app) return undefined
          const router = app.config.globalProperties.$router
          await router.isReady()
          await new Promise((r) => setTimeout(r, 250))
          return router.currentRoute.value.fullPath
        })()`)) as string | undefined,
      )
      loaded.push({ path, at, problems: (await page.allProblems()).slice(before) })
    }
    await page.screenshot('06-last-route')
    expect([...opened, ...loaded].filter((o) => o.problems.length)).toEqual([])
    expect(opened.map((o) => [o.path, o.at])).toEqual(targets)
    expect(loaded.map((o) => [o.path, o.at])).toEqual(targets)
  }, 150_000)

  it('passcode lock on: the next start shows the lock screen, the passcode opens it', async () => {
    await page.evaluate(`(async () => {
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      await pinia._s.get('lock').enable(${JSON.stringify(PASSCODE)})
    })()`)
    // With the lock on, the key lives only sealed under the passcode, not in the keyring.
    expect(await shell.invoke('keychain_get')).toEqual({ ok: true, value: null })
    expect(await run.keyringItems()).toEqual([])
    await quitFromTray()
    await start()
    await page.waitFor('input[name="passcode"]')
    expect(await page.visible('.shell')).toBe(false)
    await page.screenshot('07-lock-screen')
    await page.fill('input[name="passcode"]', PASSCODE)
    await page.clickButton('Unlock')
    await page.waitFor('.shell')
    const now = await session()
    expect({ userId: now.userId, deviceId: now.deviceId }).toEqual({ userId: first.userId, deviceId: first.deviceId })
    await page.screenshot('08-unlocked')
    await expectNoProblems()
  })

  it('sign-out wipes the local data and the key entry', async () => {
    // Back to the credential store first, so that sign-out has an entry to remove.
    await page.evaluate(`(async () => {
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      await pinia._s.get('lock').disable(${JSON.stringify(PASSCODE)})
    })()`)
    expect(((await shell.invoke('keychain_get')) as { value: string | null }).value).toMatch(/=$/)
    expect(await run.keyringItems()).toHaveLength(1)

    await page.store('auth', 'await store.logout()')
    await page.waitFor('[data-view="AuthView"][data-step="email"]')
    await page.screenshot('09-signed-out')
    expect(await shell.invoke('keychain_get')).toEqual({ ok: true, value: null })
    expect(await run.keyringItems()).toEqual([])
    const databases = (await page.evaluate(`indexedDB.databases().then((l) => l.map((d) => d.name))`)) as string[]
    expect(databases).not.toContain('quvo')
    // And the next start is a first start again.
    await quitFromTray()
    await start()
    await page.waitFor('[data-view="AuthView"][data-step="email"]')
    await expectNoProblems()
  })
})

