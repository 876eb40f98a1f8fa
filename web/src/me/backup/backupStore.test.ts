// @vitest-environment node
import 'fake-indexeddb/auto'

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { busySources } from '../../app/update/reloadGate'
import { LocalDb } from '../../security/localDb'
import { BACKUP_KEY_KV, BACKUP_LAST_KV, type BackupDeps, setBackupDeps, useBackupStore } from './backupStore'
import { newRecoveryKey } from './codec'
import { groupMatches, pickGroups } from './recoveryConfirm'
import { tinyRunner } from './testing/tinyKdf'

// New keys use the real costs; the store's runner keeps them cheap by scaling memory down.
const runner: BackupDeps['runner'] = (r) => tinyRunner({ ...r, m: 8, t: 1 })

let n = 0
let db: LocalDb | null
let user: string | null
let downloads: { file: Blob; name: string }[]
let resetHook: () => void
let deps: BackupDeps

async function freshDb(): Promise<LocalDb> {
  const k = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  return LocalDb.open(k, `backup-store-${n++}`)
}

beforeEach(async () => {
  db = await freshDb()
  user = 'me'
  downloads = []
  deps = {
    db: () => db,
    userId: () => user,
    readReceipts: () => false,
    setReadReceipts: vi.fn(),
    locale: () => 'de',
    setLocale: vi.fn(),
    fetchAttachment: null,
    keepAttachment: null,
    download: (file, name) => downloads.push({ file, name }),
    onAccountChange: (reset) => {
      resetHook = reset
    },
    runner,
  }
  setBackupDeps(deps)
  setActivePinia(createPinia())
})
afterEach(() => {
  db?.close()
  setBackupDeps(null)
})

describe('backup store', () => {
  it('writes with the kept key and restores without asking for it', async () => {
    const store = useBackupStore()
    await store.setSecret('passphrase', 'a long enough phrase')
    expect(store.secretKind).toBe('passphrase')
    const stored = await db!.getKV<Record<string, unknown>>(BACKUP_KEY_KV)
    expect(Object.keys(stored!)).toEqual(['secret', 'kdf', 'key', 'kc'])
    expect(stored!.kdf).toMatchObject({ alg: 'argon2id', v: 19, m: 65536, t: 3, p: 1 })

    await db!.putMessage({ id: 'm1', conv_id: 'u:bob', ts: 1, status: 'received', sender_user: 'bob', sender_device: 'd', type: 'text', body: { text: 'hi' } })
    await store.create(false)
    expect(downloads).toHaveLength(1)
    expect(downloads[0]!.name).toMatch(/^quvo-backup-\d{8}-\d{4}\.quvobackup$/)
    expect(store.lastAt).toBe(await db!.getKV(BACKUP_LAST_KV))
    expect([store.busy, store.progress]).toEqual([false, ''])

    // a new device of the same account, after the store loaded the key from its database
    const file = downloads[0]!.file
    db!.close()
    const other = await freshDb()
    await other.setKV(BACKUP_KEY_KV, stored)
    db = other
    setActivePinia(createPinia())
    const again = useBackupStore()
    await again.load()
    expect(await again.inspect(file)).toMatchObject({ secret: 'passphrase', needsSecret: false })
    expect(await again.restore(file, '')).toMatchObject({ messages: 1, conversations: 1 })
    expect(deps.setReadReceipts).toHaveBeenCalledWith(false)
    expect(deps.setLocale).toHaveBeenCalledWith('de')
  })

  it('holds a reload for a new build while a backup is written', async () => {
    const store = useBackupStore()
    await store.setSecret('passphrase', 'a long enough phrase')
    expect(busySources.backupBusy()).toBe(false)
    const writing = store.create(false)
    expect(busySources.backupBusy()).toBe(true)
    await writing
    expect(busySources.backupBusy()).toBe(false)
  })

  it('asks for the old secret after a key change', async () => {
    const store = useBackupStore()
    await store.setSecret('passphrase', 'the first passphrase')
    await store.create(false)
    await store.setSecret('recovery', newRecoveryKey())
    const old = downloads[0]!.file
    expect(await store.inspect(old)).toMatchObject({ needsSecret: true })
    await expect(store.restore(old, '')).rejects.toMatchObject({ code: 'bad_secret' })
    await expect(store.restore(old, 'the wrong passphrase')).rejects.toMatchObject({ code: 'wrong_key' })
    expect(await store.restore(old, 'the first passphrase')).toMatchObject({ messages: 0 })
    expect(store.busy).toBe(false)
  })

  it('forgets the key when the account ends, and when the database has none', async () => {
    const store = useBackupStore()
    await store.setSecret('passphrase', 'a long enough phrase')
    await store.create(false)
    resetHook()
    expect([store.secretKind, store.lastAt]).toEqual([null, null])
    user = 'someone-else'
    await expect(store.create(false)).rejects.toThrow('not_ready')
    expect(await store.inspect(downloads[0]!.file)).toMatchObject({ needsSecret: true })

    // a key loaded for one account is not used for another signed in without a reset
    user = 'me'
    await store.load()
    expect(store.secretKind).toBe('passphrase')
    user = 'other'
    await expect(store.create(false)).rejects.toThrow('not_ready')

    db!.close()
    db = await freshDb()
    await store.load()
    expect(store.secretKind).toBe(null)
    await expect(store.create(false)).rejects.toThrow('not_ready')
  })

  it('needs a database and a user', async () => {
    db = null
    const store = useBackupStore()
    await store.load()
    await expect(store.setSecret('passphrase', 'a long enough phrase')).rejects.toThrow('not_ready')
    await expect(store.restore(new Blob([]), '')).rejects.toThrow('not_ready')
    await expect(store.create(true)).rejects.toThrow('not_ready')
  })
})

describe('recovery key confirmation', () => {
  const key = 'ABCD-EFGH-IJKL-MNOP-QRST-UV23'
  it.each([
    ['ijkl', 3, true],
    [' IJKL ', 3, true],
    ['MN0P', 4, true],
    ['1JKL', 3, true],
    ['IJKL', 4, false],
    ['IJK', 3, false],
    ['IJ KL', 3, false],
    ['', 1, false],
  ])('%j for group %i: %s', (answer, group, ok) => {
    expect(groupMatches(answer, key, group)).toBe(ok)
  })

  it('picks two different groups in order', () => {
    const seen = new Set<string>()
    for (const a of [0, 0.2, 0.5, 0.99]) for (const b of [0, 0.3, 0.99]) {
      const values = [a, b]
      const [x, y] = pickGroups(() => values.shift()!)
      expect(1 <= x && x < y && y <= 6).toBe(true)
      seen.add(`${x}${y}`)
    }
    expect(seen.size).toBeGreaterThan(5)
  })
})
