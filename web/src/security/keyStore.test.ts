import 'fake-indexeddb/auto'

import { beforeEach, describe, expect, it } from 'vitest'

import { LockedError } from './errors'
import { failingHolder, memoryHolder, type MemoryHolder } from './fakeHolders'
import { KEYCHAIN_MARK, setKeyHolder, type KeyHolder } from './keyHolder'
import {
  deleteDataKey,
  getOrCreateDataKey,
  importDataKey,
  loadDataKey,
  newRawKey,
  openKeystore,
  putLockRecord,
  readKeystore,
  storeDataKey,
  wipeKeystore,
} from './keyStore'
import type { LockRecord } from './lockRecord'

// Load and create never open the record, so its contents do not matter here.
const LOCK: LockRecord = { v: 1, kdf: 'PBKDF2-SHA256', iter: 1, salt: 's', iv: 'i', ct: 'c' }

async function sameKey(a: CryptoKey, b: CryptoKey): Promise<boolean> {
  const iv = new Uint8Array(12)
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, a, new Uint8Array([1, 2, 3]))
  return crypto.subtle.decrypt({ name: 'AES-GCM', iv }, b, ct).then(
    () => true,
    () => false,
  )
}

async function records() {
  const db = await openKeystore()
  return {
    local: (await db.get('keys', 'local')) as CryptoKey | undefined,
    lock: (await db.get('keys', 'lock')) as LockRecord | undefined,
  }
}

/** Key objects compare by what they open, not by their (equal-looking) fields. */
async function expectSameRecords(
  got: Awaited<ReturnType<typeof records>>,
  want: Awaited<ReturnType<typeof records>>,
) {
  expect(got.lock).toEqual(want.lock)
  expect(got.local === undefined).toBe(want.local === undefined)
  if (got.local && want.local) expect(await sameKey(got.local, want.local)).toBe(true)
}

function generated(): Promise<CryptoKey> {
  return crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
}

beforeEach(async () => {
  setKeyHolder(null)
  localStorage.clear()
  await (await openKeystore()).clear('keys')
})

type HolderKind = 'none' | 'empty' | 'empty, marked' | 'holding' | 'failing'
type Load = 'local' | 'holder' | 'none' | 'fails'
type Create = 'local' | 'holder' | 'new in holder' | 'new in local' | 'locked' | 'unavailable' | 'fails'

const TABLE: [HolderKind, boolean, boolean, Load, Create][] = [
  // holder, local, lock, load, create
  ['none', true, true, 'local', 'local'],
  ['none', true, false, 'local', 'local'],
  ['none', false, true, 'none', 'locked'],
  ['none', false, false, 'none', 'new in local'],
  ['empty', true, true, 'none', 'locked'],
  ['empty', true, false, 'local', 'local'],
  ['empty', false, true, 'none', 'locked'],
  ['empty', false, false, 'none', 'new in holder'],
  ['empty, marked', true, true, 'none', 'locked'],
  // The key was stored there and is gone (a keyring started afresh): no new key over the data.
  ['empty, marked', true, false, 'none', 'unavailable'],
  ['empty, marked', false, true, 'none', 'locked'],
  ['empty, marked', false, false, 'none', 'unavailable'],
  ['holding', true, true, 'holder', 'holder'],
  ['holding', true, false, 'holder', 'holder'],
  ['holding', false, true, 'holder', 'holder'],
  ['holding', false, false, 'holder', 'holder'],
  ['failing', true, true, 'fails', 'fails'],
  ['failing', true, false, 'fails', 'fails'],
  ['failing', false, true, 'fails', 'fails'],
  ['failing', false, false, 'fails', 'fails'],
]

describe.each(TABLE)('holder %s, local %s, lock %s', (kind, hasLocal, hasLock, load, create) => {
  let localKey: CryptoKey
  let holderKey: CryptoKey
  let holder: MemoryHolder | KeyHolder | null

  beforeEach(async () => {
    localKey = await generated()
    const raw = newRawKey()
    holderKey = await importDataKey(raw)
    holder =
      kind === 'none'
        ? null
        : kind === 'failing'
          ? failingHolder()
          : memoryHolder(kind === 'holding' ? raw : null)
    if (kind === 'empty, marked') localStorage.setItem(KEYCHAIN_MARK, '1')
    if (hasLocal) await (await openKeystore()).put('keys', localKey, 'local')
    if (hasLock) await putLockRecord(LOCK)
    setKeyHolder(holder)
  })

  async function expectKey(got: CryptoKey | undefined, want: 'local' | 'holder' | 'none') {
    if (want === 'none') return expect(got).toBeUndefined()
    expect(got && (await sameKey(got, want === 'local' ? localKey : holderKey))).toBe(true)
  }

  it(`loads: ${load}`, async () => {
    if (load === 'fails') {
      await expect(loadDataKey()).rejects.toThrow('keychain_unavailable')
      await expect(readKeystore()).rejects.toThrow('keychain_unavailable')
      return
    }
    await expectKey(await loadDataKey(), load)
    const read = await readKeystore()
    await expectKey(read.local, load)
    expect(read.lock).toEqual(hasLock ? LOCK : undefined)
  })

  it(`gets or creates: ${create}`, async () => {
    const before = await records()
    const result = getOrCreateDataKey()
    if (create === 'fails' || create === 'unavailable') {
      await expect(result).rejects.toThrow('keychain_unavailable')
    }
    else if (create === 'locked') await expect(result).rejects.toBeInstanceOf(LockedError)
    else {
      const key = await result
      if (create === 'local' || create === 'holder') await expectKey(key, create)
      if (create === 'new in holder') {
        const stored = (holder as MemoryHolder).stored()!
        expect(await sameKey(key, await importDataKey(stored))).toBe(true)
      }
      if (create === 'new in local') expect(await sameKey(key, (await records()).local!)).toBe(true)
      expect(key).toMatchObject({ extractable: false, algorithm: { name: 'AES-GCM', length: 256 } })
      expect(key.usages.sort()).toEqual(['decrypt', 'encrypt'])
    }
    const after = await records()
    if (create !== 'new in local') await expectSameRecords(after, before)
    if ((create === 'locked' || create === 'unavailable') && holder && 'stored' in holder) {
      expect(holder.stored()).toBeNull()
    }
  })

  it(kind === 'failing' ? 'wipes nothing when the holder fails' : 'wipes every place', async () => {
    if (kind === 'failing') {
      const before = await records()
      await expect(wipeKeystore()).rejects.toThrow('keychain_unavailable')
      await expectSameRecords(await records(), before)
      return
    }
    await wipeKeystore()
    expect(await records()).toEqual({ local: undefined, lock: undefined })
    if (holder && 'stored' in holder) expect(holder.stored()).toBeNull()
  })
})

describe('raw key bytes', () => {
  it('are zeroed after a load from the holder and after a create through it', async () => {
    const holder = memoryHolder(newRawKey())
    setKeyHolder(holder)
    await loadDataKey()
    const empty = memoryHolder()
    setKeyHolder(empty)
    await getOrCreateDataKey()
    expect(empty.stored()!.some((b) => b !== 0)).toBe(true)
    for (const bytes of [...holder.handed, ...empty.handed]) {
      expect(bytes.every((b) => b === 0)).toBe(true)
    }
  })

  it.each([16, 31, 33])(
    'of the wrong length (%i) fail to load, are zeroed all the same and not replaced',
    async (length) => {
      const bytes = crypto.getRandomValues(new Uint8Array(length))
      let sets = 0
      setKeyHolder({
        get: async () => bytes,
        set: async () => void sets++,
        delete: async () => {},
      })
      await expect(loadDataKey()).rejects.toThrow('local key must be 32 bytes')
      expect(bytes.every((b) => b === 0)).toBe(true)
      // A damaged stored key is never replaced by a new one.
      await expect(getOrCreateDataKey()).rejects.toThrow('local key must be 32 bytes')
      expect([sets, (await records()).local]).toEqual([0, undefined])
    },
  )

  it('stay with the caller after newRawKey and importDataKey', async () => {
    const raw = newRawKey()
    const copy = Uint8Array.from(raw)
    const key = await importDataKey(raw)
    expect(raw).toEqual(copy)
    expect(raw.some((b) => b !== 0)).toBe(true)
    expect(key).toMatchObject({ extractable: false, type: 'secret' })
  })

  it('are zeroed and no key is used when the holder refuses to store a new key', async () => {
    const handed: Uint8Array[] = []
    setKeyHolder({
      get: async () => null,
      set: async (key) => {
        handed.push(key)
        throw new Error('keychain_unavailable')
      },
      delete: async () => {},
    })
    await expect(getOrCreateDataKey()).rejects.toThrow('keychain_unavailable')
    expect(handed[0]!.every((b) => b === 0)).toBe(true)
    expect(await records()).toEqual({ local: undefined, lock: undefined })
  })
})

describe('storing and deleting', () => {
  it('gives the same key on a second call', async () => {
    const first = await getOrCreateDataKey()
    expect(await sameKey(await getOrCreateDataKey(), first)).toBe(true)
    setKeyHolder(memoryHolder())
    const inHolder = await getOrCreateDataKey()
    expect(await sameKey(await getOrCreateDataKey(), inHolder)).toBe(true)
  })

  it('stores raw bytes in a holder, and refuses without them', async () => {
    const holder = memoryHolder()
    setKeyHolder(holder)
    const raw = newRawKey()
    const key = await importDataKey(raw)
    await expect(storeDataKey(key)).rejects.toThrow('raw key required')
    expect(holder.stored()).toBeNull()
    await storeDataKey(key, raw)
    expect(holder.stored()).toEqual(raw)
    expect((await records()).local).toBeUndefined()
  })

  it('stores the key object under local without a holder', async () => {
    const key = await generated()
    await storeDataKey(key)
    expect(await sameKey((await records()).local!, key)).toBe(true)
  })

  it.each([
    ['without a holder', null],
    ['with a holder', memoryHolder(newRawKey())],
  ])('deletes the key %s and keeps the lock record', async (_, holder) => {
    setKeyHolder(holder)
    await storeDataKey(await generated(), newRawKey())
    await putLockRecord(LOCK)
    await deleteDataKey()
    expect(await records()).toEqual({ local: undefined, lock: LOCK })
    expect(await loadDataKey()).toBeUndefined()
  })
})

describe('errors and the store', () => {
  it('LockedError says locked and has no code', () => {
    const e = new LockedError()
    expect(e).toBeInstanceOf(Error)
    expect([e.name, e.message, 'code' in e]).toEqual(['LockedError', 'locked', false])
  })

  it('keeps one keys store with out-of-line keys', async () => {
    const db = await openKeystore()
    expect([db.name, db.version, [...db.objectStoreNames]]).toEqual(['quvo-keystore', 1, ['keys']])
    const store = db.transaction('keys').store
    expect([store.keyPath, [...store.indexNames]]).toEqual([null, []])
  })
})
