import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { afterEach, expect, it } from 'vitest'

import { connectPage, freePort, invoke, startSession, type Session, type ShellPage } from './session.ts'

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
