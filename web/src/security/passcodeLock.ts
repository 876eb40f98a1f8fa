import { LockedError } from './errors'
import { getKeyHolder, keychainMarked } from './keyHolder'
import {
  deleteDataKey,
  deleteLocal,
  deleteLockRecord,
  getLocal,
  getOrCreateDataKey,
  importAndWipe,
  importDataKey,
  newRawKey,
  putLockRecord,
  readKeystore,
  storeDataKey,
  wipeKeystore,
} from './keyStore'
import { LOCAL_DB_NAME, LocalDb } from './localDb'
import { LOCK_ITERATIONS, openLockRecord, sealDataKey } from './lockRecord'

const MIN_PASSCODE = 4

/**
 * The data key at restore. A stored key and a lock record together mean that turning the lock on
 * or off was interrupted: whichever of the two still opens the database is kept.
 */
export async function resolveKey(dbName: string = LOCAL_DB_NAME): Promise<CryptoKey> {
  const { local, lock } = await readKeystore()
  if (local && lock) {
    const db = await LocalDb.open(local, dbName)
    let works: boolean
    try {
      works = await db.keyWorks(local)
    } finally {
      db.close()
    }
    if (works) {
      await deleteLockRecord()
      return local
    }
    await deleteDataKey()
    throw new LockedError()
  }
  if (!lock) {
    const moved = await moveLocalKeyToHolder(dbName)
    if (moved) return moved
  }
  return getOrCreateDataKey()
}

/**
 * A key left under `local` by a run without the credential store must not stay in IndexedDB
 * beside the database it seals once the store works: the database moves to a fresh key held
 * there and the local copy goes. Every step leaves one key that opens the database in a place
 * the next start looks: the new key is stored before the database is re-sealed, and the local
 * copy is deleted last; a start that finds both keeps whichever opens the database.
 * Answers the key to use, or nothing when there is no local copy beside a holder.
 */
async function moveLocalKeyToHolder(dbName: string): Promise<CryptoKey | undefined> {
  const holder = getKeyHolder()
  if (!holder) return undefined
  const left = await getLocal()
  if (!left) return undefined

  const held = await holder.get()
  if (held) {
    // Interrupted earlier after the new key was stored: finish the move.
    const key = await importAndWipe(held)
    const db = await LocalDb.open(left, dbName)
    try {
      if (!(await db.keyWorks(key)) && (await db.keyWorks(left))) {
        if (!(await resealed(db, key))) return left
      }
    } finally {
      db.close()
    }
    await deleteLocal()
    return key
  }
  // A key stored there once and gone now is not this case: the start fails as unavailable.
  if (keychainMarked()) return undefined

  const raw = newRawKey()
  let fresh: CryptoKey
  try {
    fresh = await importDataKey(raw)
    await holder.set(raw)
  } finally {
    raw.fill(0)
  }
  const db = await LocalDb.open(left, dbName)
  try {
    if (!(await resealed(db, fresh))) return left
  } finally {
    db.close()
  }
  await deleteLocal()
  return fresh
}

/** Re-seals `db` under `key`; on failure nothing changed, and the next start tries again. */
async function resealed(db: LocalDb, key: CryptoKey): Promise<boolean> {
  try {
    await db.rekey(key)
    return true
  } catch (e) {
    console.warn('could not move the local database to the credential store key', e)
    return false
  }
}

export async function lockEnabled(): Promise<boolean> {
  return (await readKeystore()).lock !== undefined
}

/**
 * Turns the lock on: a new data key sealed under the passcode replaces the stored one. The lock
 * record is written first and the old key deleted last, so an interruption leaves a state that
 * `resolveKey` settles.
 */
export async function enableLock(
  db: LocalDb | null,
  passcode: string,
  iterations: number = LOCK_ITERATIONS,
): Promise<void> {
  if (!db) throw new Error('not signed in')
  if (passcode.length < MIN_PASSCODE) throw new Error('passcode too short')
  if ((await readKeystore()).lock) throw new Error('already locked')
  const raw = newRawKey()
  let key: CryptoKey
  let record
  try {
    record = await sealDataKey(raw, passcode, iterations)
    key = await importDataKey(raw)
  } finally {
    raw.fill(0)
  }
  await putLockRecord(record)
  try {
    await db.rekey(key)
  } catch (e) {
    // Nothing was re-sealed and the stored key still opens the database: take the lock record
    // back, or a later `disableLock` would store the unused key in its place. Should that fail
    // too, the next `resolveKey` drops the record all the same.
    await deleteLockRecord().catch(() => undefined)
    throw e
  }
  await deleteDataKey()
}

/** Turns the lock off: the same data key is stored again, then the lock record goes. */
export async function disableLock(passcode: string): Promise<void> {
  const { lock } = await readKeystore()
  if (!lock) return
  const raw = await openLockRecord(lock, passcode)
  try {
    const key = await importDataKey(raw)
    await storeDataKey(key, raw)
  } finally {
    raw.fill(0)
  }
  await deleteLockRecord()
}

export async function changePasscode(
  oldPasscode: string,
  newPasscode: string,
  iterations: number = LOCK_ITERATIONS,
): Promise<void> {
  const { lock } = await readKeystore()
  if (!lock) throw new Error('not locked')
  if (newPasscode.length < MIN_PASSCODE) throw new Error('passcode too short')
  const raw = await openLockRecord(lock, oldPasscode)
  let record
  try {
    record = await sealDataKey(raw, newPasscode, iterations)
  } finally {
    raw.fill(0)
  }
  await putLockRecord(record)
}

/**
 * The data key for a restore after the lock screen. The lock record stays, so the next start is
 * locked again; without one the key is resolved as at any start.
 */
export async function unlock(passcode: string, dbName: string = LOCAL_DB_NAME): Promise<CryptoKey> {
  const { lock } = await readKeystore()
  if (!lock) return resolveKey(dbName)
  return importAndWipe(await openLockRecord(lock, passcode))
}

/**
 * Erases a locked device's local data: closes and deletes the database, then wipes the key store.
 * The caller stops its session and forgets its tokens first.
 */
export async function eraseLocked(
  db: LocalDb | null,
  dbName: string = LOCAL_DB_NAME,
): Promise<void> {
  db?.close()
  await LocalDb.destroy(dbName)
  await wipeKeystore()
}
