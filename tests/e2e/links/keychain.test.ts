import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { afterEach, describe, expect, it } from 'vitest'

import { stubBin } from '../shell/desktopSession.ts'
import { connectPage, exitOf, freePort, invoke, startSession, type Session, type ShellPage } from './session.ts'

// The data-key commands against a real Secret Service (gnome-keyring, unlocked headless).
const keyA = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='
const keyB = 'bW9yZSt0aGFuLzMyK2J5dGVzKys5OTk5OTk5OTk5OTk='

let session: Session | undefined
let page: ShellPage | undefined

// The application's data folder: the one that holds the web engine profile.
function appDataDir(s: Session): string {
  const data = s.env.XDG_DATA_HOME!
  const dir = readdirSync(data).map((f) => join(data, f)).find((d) => existsSync(join(d, 'webview')))
  if (!dir) throw new Error('no application data folder')
  return dir
}

async function startShell() {
  session = await startSession({ keyring: true })
  const port = await freePort()
  session.launch(['--hidden'], { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` })
  page = await connectPage(port)
  // The page reads the credential store itself while it boots; let that settle first, since a
  // read racing the test's writes would migrate a legacy file the test has just put there.
  const booted = await page.evaluate<boolean>(`new Promise((resolve) => {
    const deadline = Date.now() + 20000
    const check = () => location.pathname === '/login' ? resolve(true)
      : Date.now() > deadline ? resolve(false) : setTimeout(check, 50)
    check()
  })`)
  if (!booted) throw new Error('the page did not finish booting')
  return { session, page, legacy: join(appDataDir(session), 'local-db-key') }
}

afterEach(async () => {
  page?.close()
  page = undefined
  await session?.close()
  session = undefined
})

it('keychain_set, keychain_get and keychain_delete round-trip a key and leave no legacy file', async () => {
  const { session, page, legacy } = await startShell()
  // A signed-out page has already stored a fresh data key of its own while booting.
  expect(await invoke(page, 'keychain_get')).toMatchObject({ ok: true, value: expect.stringMatching(/^[A-Za-z0-9+/]{43}=$/) })
  expect(await invoke(page, 'keychain_set', { key: keyA })).toEqual({ ok: true, value: null })
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: keyA })

  // Several tasks at once.
  const many = await page.evaluate<unknown[]>(
    `Promise.all([1, 2, 3, 4, 5].map(() => __SHELL__.core.invoke('keychain_get', {})))`,
  )
  expect(many).toEqual([keyA, keyA, keyA, keyA, keyA])

  expect(await invoke(page, 'keychain_set', { key: keyA.replace('A', '-') })).toEqual({
    ok: false,
    error: 'local key: malformed',
  })
  expect(await invoke(page, 'keychain_set', {})).toMatchObject({ ok: false })
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: keyA })

  // The entry is the system's, outside the program's files.
  const found = execFileSync('secret-tool', ['search', '--all', 'user', 'local-db-key'], {
    env: session.env,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  expect(found).toContain(`secret = ${keyA}`)

  expect(await invoke(page, 'keychain_delete')).toEqual({ ok: true, value: null })
  expect(await invoke(page, 'keychain_delete')).toEqual({ ok: true, value: null })
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: null })
  expect(existsSync(legacy)).toBe(false)
})

it('moves a legacy key file into the store once, and keychain_set removes a stale one', async () => {
  const { page, legacy } = await startShell()

  writeFileSync(legacy, `${keyB}\n`)
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: keyB })
  expect(existsSync(legacy)).toBe(false)
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: keyB })

  writeFileSync(legacy, `${keyB}\n`)
  expect(await invoke(page, 'keychain_set', { key: keyA })).toEqual({ ok: true, value: null })
  expect(existsSync(legacy)).toBe(false)
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: keyA })

  writeFileSync(legacy, 'not a key\n')
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: false, error: 'local key: malformed' })
  expect(existsSync(legacy)).toBe(true)
  expect(await invoke(page, 'keychain_delete')).toEqual({ ok: true, value: null })
  expect(existsSync(legacy)).toBe(false)
  expect(await invoke(page, 'keychain_get')).toEqual({ ok: true, value: null })
})

// What a person meets when the keyring cannot give the key back: the page must stop with an
// error and leave the key and its database alone, never start over with a new key.
describe('a data key the credential store cannot give back', () => {
  const run = (s: Session, file: string, args: string[]) =>
    execFileSync(file, args, { env: s.env, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] })
  const entries = (s: Session) => run(s, 'secret-tool', ['search', '--all', 'user', 'local-db-key'])
  // A record of our own in the local database: if it survives, the database was not wiped.
  const putMarker = `new Promise((resolve, reject) => {
    const open = indexedDB.open('quvo')
    open.onerror = () => reject(open.error)
    open.onsuccess = () => {
      const tx = open.result.transaction('contacts', 'readwrite')
      tx.objectStore('contacts').put({ user_id: 'e2e-marker' })
      tx.oncomplete = () => { open.result.close(); resolve(true) }
      tx.onerror = () => reject(tx.error)
    }
  })`
  const readMarker = `new Promise((resolve) => {
    const open = indexedDB.open('quvo')
    open.onerror = () => resolve('no database')
    open.onsuccess = () => {
      if (!open.result.objectStoreNames.contains('contacts')) return resolve('no store')
      const get = open.result.transaction('contacts').objectStore('contacts').get('e2e-marker')
      get.onsuccess = () => { open.result.close(); resolve(get.result ? 'intact' : 'gone') }
    }
  })`
  const bootedTo = (p: ShellPage) =>
    p.evaluate<string>(`document.querySelector('.boot-failure') ? 'failed: ' + document.body.innerText
      : location.pathname === '/login' ? 'signed out' : 'booting'`)

  async function launch(s: Session) {
    const port = await freePort()
    const child = s.launch([], { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` })
    page = await connectPage(port)
    return { child, page }
  }

  async function firstRun(s: Session): Promise<string> {
    const { child, page: p } = await launch(s)
    await expect.poll(() => bootedTo(p), { timeout: 20_000 }).toBe('signed out')
    const stored = (await invoke(p, 'keychain_get')).value as string
    expect(stored).toMatch(/^[A-Za-z0-9+/]{43}=$/)
    expect(await p.evaluate(`localStorage.getItem('quvo.desktop.keychain')`)).toBe('1')
    await p.evaluate(putMarker)
    p.close()
    // Quit as a person does (no tray here, so closing the window quits): the page's storage is
    // written out on the way.
    const [id] = run(s, 'xdotool', ['search', '--name', '^Quvo$']).trim().split('\n')
    run(s, stubBin, ['close', id!])
    expect(await exitOf(child, 15_000)).toBe(0)
    return stored
  }

  function lockKeyring(s: Session) {
    const secrets = ['--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets']
    const login = "['/org/freedesktop/secrets/collection/login']"
    run(s, 'gdbus', ['call', '--session', ...secrets, '--method', 'org.freedesktop.Secret.Service.Lock', login])
  }

  // The keyring's unlock prompt window, once it is up.
  const promptWindow = (s: Session) => {
    try {
      return run(s, 'xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter']).trim().split('\n')[0]
    } catch {
      return '' // none yet: xdotool answers status 1
    }
  }

  async function lockedKeyringSession() {
    session = await startSession({ keyring: true })
    // The keyring's own prompt shows on this session's display.
    run(session, 'dbus-update-activation-environment', [`DISPLAY=${session.env.DISPLAY}`])
    const stored = await firstRun(session)
    const before = entries(session)
    expect(before).toContain(`secret = ${stored}`)
    lockKeyring(session)
    return { session, before }
  }

  it('a locked keyring whose unlock prompt is dismissed: the start says what it waits for, then stops', async () => {
    const { session, before } = await lockedKeyringSession()

    const { page: p } = await launch(session)
    const notice = () => p.evaluate<string>(`document.querySelector('[role=status]')?.textContent ?? ''`)
    await expect
      .poll(notice, { timeout: 20_000 })
      .toContain('Waiting for your system keyring to be unlocked or created')
    // The keyring's unlock prompt is up: dismiss it as a person would, with Escape.
    await expect.poll(() => promptWindow(session), { timeout: 10_000 }).toMatch(/^\d+$/)
    const prompt = promptWindow(session)!
    run(session, 'xdotool', ['windowfocus', '--sync', prompt])
    run(session, 'xdotool', ['key', 'Escape'])

    await expect.poll(() => bootedTo(p), { timeout: 20_000 }).toMatch(/^failed: .*keychain_unavailable/s)
    expect(await p.evaluate(readMarker)).toBe('intact')
    // The entry is still there and was never written since (its secret stays locked away).
    const after = entries(session)
    const modified = (text: string) => /^modified = .*$/m.exec(text)?.[0]
    expect(after).toMatch(/^label = .*local-db-key$/m)
    expect(modified(after)).toBe(modified(before))
  })

  it('quitting while credential-store calls wait on an unanswered prompt ends at once', async () => {
    const { session } = await lockedKeyringSession()
    const { child, page: p } = await launch(session)
    await expect.poll(() => promptWindow(session), { timeout: 20_000 }).toMatch(/^\d+$/)
    // More calls than the shell runs at once: some wait on the prompt, the rest are queued.
    await p.evaluate(`for (let i = 0; i < 40; i++) __SHELL__.core.invoke('keychain_get', {}).catch(() => {}); 1`)
    const [id] = run(session, 'xdotool', ['search', '--name', '^Quvo$']).trim().split('\n')
    run(session, stubBin, ['close', id!])
    expect(await exitOf(child, 10_000)).toBe(0)
  })

  it('a keyring started afresh after the key was stored: unavailable, and no new key', async () => {
    session = await startSession({ keyring: true })
    await firstRun(session)
    run(session, 'secret-tool', ['clear', 'user', 'local-db-key'])

    const { page: p } = await launch(session)
    await expect.poll(() => bootedTo(p), { timeout: 20_000 }).toMatch(/^failed: .*keychain_unavailable/s)
    expect(entries(session)).not.toContain('local-db-key')
    expect(await p.evaluate(readMarker)).toBe('intact')
  })
})
