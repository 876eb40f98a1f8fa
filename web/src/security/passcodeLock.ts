import { LockedError } from './errors'
import {
  deleteDataKey,
  deleteLockRecord,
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
  return getOrCreateDataKey()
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
