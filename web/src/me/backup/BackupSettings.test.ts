import 'fake-indexeddb/auto'

import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../../app/i18n'
import { useUiStore } from '../../app/uiStore'
import { LocalDb } from '../../security/localDb'
import { type BackupDeps, setBackupDeps, useBackupStore } from './backupStore'
import BackupSettings from './BackupSettings.vue'
import { deriveKey, recordsToPayload, writeBackup } from './codec'

vi.mock('./reload', () => ({ reloadPage: vi.fn() }))
const { reloadPage } = await import('./reload')

// The screen does not care how the key is stretched; a hash keeps these tests fast.
const runner: NonNullable<BackupDeps['runner']> = async (r) =>
  new Uint8Array(await crypto.subtle.digest('SHA-256', new Uint8Array([...r.password, 0, ...r.salt])))
const kdf = { alg: 'argon2id', v: 19, m: 8, t: 1, p: 1, salt: 'AAAAAAAAAAAAAAAAAAAAAA==' } as const
const en = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})

let pinia: Pinia
let db: LocalDb
let n = 0
let w: VueWrapper

beforeEach(async () => {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  db = await LocalDb.open(k, `backup-ui-${n++}`)
  setBackupDeps({
    db: () => db,
    userId: () => 'me',
    readReceipts: () => true,
    setReadReceipts: vi.fn(),
    locale: () => 'en',
    setLocale: vi.fn(),
    fetchAttachment: null,
    keepAttachment: null,
    download: vi.fn(),
    onAccountChange: () => undefined,
    runner,
  })
  pinia = createPinia()
  setActivePinia(pinia)
  vi.mocked(reloadPage).mockClear()
})
afterEach(() => {
  w?.unmount()
  db.close()
  setBackupDeps(null)
})

async function show(): Promise<VueWrapper> {
  w = mount(BackupSettings, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flushPromises()
  return w
}

const body = () => document.body
const q = (test: string) => body().querySelector<HTMLElement>(`[data-test="${test}"]`)

async function click(test: string) {
  q(test)!.click()
  await flushPromises()
}

async function type(test: string, value: string) {
  const input = q(test) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  await flushPromises()
}

async function submit(test: string) {
  q(test)!.closest('form')!.dispatchEvent(new Event('submit', { cancelable: true }))
  // derivation and restore run several awaits deep
  for (let i = 0; i < 20; i++) await flushPromises()
  await vi.waitFor(() => expect(useBackupStore().busy).toBe(false))
  await flushPromises()
}

async function pick(file: Blob) {
  const input = q('picker') as HTMLInputElement
  Object.defineProperty(input, 'files', { value: [file], configurable: true })
  input.dispatchEvent(new Event('change'))
  // the header is read first; then the secret dialog or a message
  await vi.waitFor(() => expect(q('secret-dialog') ?? (useUiStore().toastText || null)).not.toBeNull())
}

async function fileFor(user: string, secret = 'a long enough phrase') {
  const key = await deriveKey('passphrase', secret, { ...kdf }, runner)
  const records = [
    { t: 'meta', v: 1, user_id: user, created: 1, client: 'web' },
    { t: 'msg', id: 'm1', conv: 'u:bob', sender: 'bob', type: 'text', body: { text: 'hi' }, ts: 1 },
  ]
  return writeBackup(key, recordsToPayload(records), { chunk: 1024 })
}

describe('BackupSettings', () => {
  it('sets up a passphrase with its checks', async () => {
    await show()
    expect(q('key-state')!.textContent).toBe(en('backup.noKey'))
    expect(q('last')!.textContent).toBe(en('backup.never'))
    await click('setup')
    await click('use-passphrase')
    await type('phrase', 'short')
    await submit('save-phrase')
    expect(q('setup-error')!.textContent).toBe(en('backup.tooShort', { n: 12 }))
    await type('phrase', 'a long enough phrase')
    await type('phrase-again', 'a long enough phrasf')
    await submit('save-phrase')
    expect(q('setup-error')!.textContent).toBe(en('backup.mismatch'))
    await type('phrase-again', 'a long enough phrase')
    await submit('save-phrase')
    expect(q('setup-dialog')).toBeNull()
    expect(useUiStore().toastText).toBe(en('backup.keySaved'))
    expect(q('key-state')!.textContent).toBe(en('backup.keyPassphrase'))
    expect(q('create')).not.toBeNull()
  })

  it('shows the recovery key once and checks two of its groups', async () => {
    await show()
    await click('setup')
    await click('use-recovery')
    const key = q('recovery-key')!.textContent!
    expect(key).toMatch(/^([A-Z2-7]{4}-){5}[A-Z2-7]{4}$/)
    await click('continue')
    const hint = q('setup-dialog')!.textContent!
    const [a, b] = hint.match(/\d/g)!.map(Number)
    expect(a).toBeLessThan(b!)
    const group = (g: number) => key.split('-')[g - 1]!
    await type('group-0', group(a!))
    await type('group-1', group(a!))
    await submit('confirm')
    expect(q('setup-error')!.textContent).toBe(en('backup.confirmWrong'))
    await type('group-1', group(b!).toLowerCase().replace(/O/gi, '0'))
    await submit('confirm')
    expect(q('setup-dialog')).toBeNull()
    expect(q('key-state')!.textContent).toBe(en('backup.keyRecovery'))
  })

  it('restores with a secret and reloads, and refuses another account without reloading', async () => {
    const timers = vi.spyOn(globalThis, 'setTimeout')
    await show()
    await pick(await fileFor('someone-else'))
    // the secret is asked first; the account is known only once the file opens
    await type('secret', 'a long enough phrase')
    await submit('secret')
    expect(q('restore-error')!.textContent).toBe(en('backup.errWrongAccount'))
    await type('secret', 'not the right phrase')
    await submit('secret')
    expect(q('restore-error')!.textContent).toBe(en('backup.errWrongKey'))
    expect(timers.mock.calls.some(([fn]) => fn === reloadPage)).toBe(false)
    expect(await db.countMessages()).toBe(0)

    w.unmount()
    await show()
    await pick(await fileFor('me'))
    await type('secret', 'a long enough phrase')
    await submit('secret')
    expect(q('secret-dialog')).toBeNull()
    expect(useUiStore().toastText).toBe(en('backup.restored', { messages: 1, chats: 1 }))
    expect(timers.mock.calls.filter(([fn]) => fn === reloadPage).map(([, ms]) => ms)).toEqual([1_200])
    timers.mockRestore()
  })

  it('maps a file that is not a backup to its message', async () => {
    await show()
    await pick(new Blob(['just some text, not a backup']))
    expect(useUiStore().toastText).toBe(en('backup.errNotBackup'))
    expect(q('secret-dialog')).toBeNull()
  })
})
