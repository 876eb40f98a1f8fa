import { openDB, type DBSchema, type IDBPDatabase } from 'idb'

import { LockedError } from './errors'
import { getKeyHolder, keychainMarked } from './keyHolder'
import type { LockRecord } from './lockRecord'

export const KEYSTORE_NAME = 'quvo-keystore'
export const DATA_KEY_BYTES = 32

interface KeystoreSchema extends DBSchema {
  keys: {
    key: 'local' | 'lock'
    value: CryptoKey | LockRecord
  }
}

let connection: Promise<IDBPDatabase<KeystoreSchema>> | null = null

/** The key store connection, opened on first use and kept for the page's lifetime. */
export function openKeystore(): Promise<IDBPDatabase<KeystoreSchema>> {
  if (!connection) {
    const opening = openDB<KeystoreSchema>(KEYSTORE_NAME, 1, {
      upgrade(db) {
        db.createObjectStore('keys')
      },
    })
    // A failed open is tried again on the next use.
    opening.catch(() => {
      if (connection === opening) connection = null
    })
    connection = opening
  }
  return connection
}

/** The key object under `local`, wherever the page's key lives now. */
export async function getLocal(): Promise<CryptoKey | undefined> {
  return (await (await openKeystore()).get('keys', 'local')) as CryptoKey | undefined
}

async function getLock(): Promise<LockRecord | undefined> {
  return (await (await openKeystore()).get('keys', 'lock')) as LockRecord | undefined
}

export function newRawKey(): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(DATA_KEY_BYTES))
}

/** Imports 32 raw bytes as the data key; the caller still owns (and wipes) the bytes. */
export function importDataKey(raw: Uint8Array): Promise<CryptoKey> {
  if (raw.length !== DATA_KEY_BYTES) {
    return Promise.reject(new Error('local key must be 32 bytes'))
  }
  return crypto.subtle.importKey('raw', raw as Uint8Array<ArrayBuffer>, 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ])
}

/** Imports and then zeroes the bytes, also when the import fails. */
export async function importAndWipe(raw: Uint8Array): Promise<CryptoKey> {
  try {
    return await importDataKey(raw)
  } finally {
    raw.fill(0)
  }
}

/**
 * The stored data key from its place. With a holder the holder's key counts; when the holder has
 * none, was never written to and no lock record exists, a key left under `local` by an earlier run
 * without the credential store is kept, so its database still opens.
 */
export async function loadDataKey(): Promise<CryptoKey | undefined> {
  const holder = getKeyHolder()
  if (!holder) return getLocal()
  const raw = await holder.get()
  if (raw) return importAndWipe(raw)
  if (keychainMarked() || (await getLock()) !== undefined) return undefined
  return getLocal()
}

export async function readKeystore(): Promise<{ local?: CryptoKey; lock?: LockRecord }> {
  const local = await loadDataKey()
  const lock = await getLock()
  return { ...(local && { local }), ...(lock && { lock }) }
}

/** Removes the key object under `local`. */
export async function deleteLocal(): Promise<void> {
  await (await openKeystore()).delete('keys', 'local')
}

/**
 * The stored data key, or a new one stored in its place; `LockedError` while locked. A holder
 * that has no key although this device stored one there has lost it (a keyring started afresh):
 * that is "keychain_unavailable", never a reason for a new key that could not open the database.
 */
export async function getOrCreateDataKey(): Promise<CryptoKey> {
  const stored = await loadDataKey()
  if (stored) return stored
  if ((await getLock()) !== undefined) throw new LockedError()
  const holder = getKeyHolder()
  if (holder && keychainMarked()) {
    throw new Error('keychain_unavailable', {
      cause: new Error('the credential store holds no data key, though this device stored one there'),
    })
  }
  if (holder) {
    const raw = newRawKey()
    try {
      await holder.set(raw)
    } catch (e) {
      raw.fill(0)
      throw e
    }
    return importAndWipe(raw)
  }
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, [
    'encrypt',
    'decrypt',
  ])
  await (await openKeystore()).put('keys', key, 'local')
  return key
}

/** Stores the data key in its place: the raw bytes in the holder, else the key object. */
export async function storeDataKey(key: CryptoKey, raw?: Uint8Array): Promise<void> {
  const holder = getKeyHolder()
  if (holder) {
    if (!raw) throw new Error('raw key required')
    await holder.set(raw)
    return
  }
  await (await openKeystore()).put('keys', key, 'local')
}

/**
 * Removes the stored data key; the lock record stays. With a holder, `local` goes too, since
 * `loadDataKey` may have used it.
 */
export async function deleteDataKey(): Promise<void> {
  const holder = getKeyHolder()
  if (holder) await holder.delete()
  await (await openKeystore()).delete('keys', 'local')
}

export async function putLockRecord(record: LockRecord): Promise<void> {
  await (await openKeystore()).put('keys', record, 'lock')
}

export async function deleteLockRecord(): Promise<void> {
  await (await openKeystore()).delete('keys', 'lock')
}

/** Removes the holder's key, then `local`, then `lock`; a holder failure stops the wipe. */
export async function wipeKeystore(): Promise<void> {
  const holder = getKeyHolder()
  if (holder) await holder.delete()
  const db = await openKeystore()
  await db.delete('keys', 'local')
  await db.delete('keys', 'lock')
}
