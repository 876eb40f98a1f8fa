import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { newId } from '../app/ids'
import { LockedError, WrongPasscodeError } from './errors'
import { memoryHolder, type MemoryHolder } from './fakeHolders'
import { KEYCHAIN_MARK, setKeyHolder } from './keyHolder'
import {
  deleteDataKey,
  importAndWipe,
  newRawKey,
  openKeystore,
  putLockRecord,
  readKeystore,
} from './keyStore'
import { LocalDb, type StoredMessage } from './localDb'
import { openLockRecord, sealDataKey, type LockRecord } from './lockRecord'
import {
  changePasscode,
  disableLock,
  enableLock,
  eraseLocked,
  lockEnabled,
  resolveKey,
  unlock,
} from './passcodeLock'

const FAST = 1_000
const PASS = '2468'

let name: string
let db: LocalDb | null

async function records() {
  const ks = await openKeystore()
  return {
    local: (await ks.get('keys', 'local')) as CryptoKey | undefined,
    lock: (await ks.get('keys', 'lock')) as LockRecord | undefined,
  }
}

/** A start as the session client makes it: resolve the key, open the database. */
async function start(key?: CryptoKey): Promise<LocalDb> {
  db = await LocalDb.open(key ?? (await resolveKey(name)), name)
  return db
}

function restart(): void {
  db?.close()
  db = null
}

async function fill(target: LocalDb) {
  await target.setKV('session', { user: { id: 'me' }, device_id: 'd1' })
  await target.putMessage({
    id: 'm1',
    conv_id: 'u:bob',
    ts: 1,
    status: 'received',
    sender_user: 'bob',
    body: { text: 'hi' },
    reactions: { me: { e: '👍', ts: 2 } },
  })
  await target.putConversation({ id: 'u:bob', draft: 'unsent' })
}

async function expectData(target: LocalDb) {
  expect(await target.getKV('session')).toEqual({ user: { id: 'me' }, device_id: 'd1' })
  expect((await target.getMessage('m1'))?.body).toEqual({ text: 'hi' })
  expect((await target.conversations())[0]?.draft).toBe('unsent')
}

const HOLDERS: [string, () => MemoryHolder | null][] = [
  ['without a holder', () => null],
  ['with a holder', () => memoryHolder()],
]

beforeEach(async () => {
  name = 'quvo-' + newId()
  db = null
  setKeyHolder(null)
  localStorage.clear()
  await (await openKeystore()).clear('keys')
})

afterEach(() => restart())

describe.each(HOLDERS)('the lock cycle %s', (_, makeHolder) => {
  it('enable, restart locked, unlock, disable, restart open', async () => {
    const holder = makeHolder()
    setKeyHolder(holder)
    const running = await start()
    await fill(running)
    const oldKey = running.key

    await enableLock(running, PASS, FAST)
    expect(running.key).not.toBe(oldKey)
    await expectData(running)
    expect(await lockEnabled()).toBe(true)
    expect((await records()).local).toBeUndefined()
    if (holder) expect(holder.stored()).toBeNull()

    restart()
    await expect(resolveKey(name)).rejects.toBeInstanceOf(LockedError)
    await expect(unlock('1357', name)).rejects.toBeInstanceOf(WrongPasscodeError)
    const unlocked = await unlock(PASS, name)
    await expectData(await start(unlocked))
    expect(await lockEnabled()).toBe(true)

    restart()
    await expect(resolveKey(name)).rejects.toBeInstanceOf(LockedError)
    await disableLock(PASS)
    expect(await lockEnabled()).toBe(false)
    if (holder) expect(holder.stored()).not.toBeNull()
    else expect((await records()).local).toBeDefined()

    restart()
    await expectData(await start())
  })
})

describe('enableLock', () => {
  it.each([
    ['no open database', false, '1234', 'not signed in'],
    ['no open database and a short passcode', false, '12', 'not signed in'],
    ['three characters', true, '123', 'passcode too short'],
    ['three code units that normalise to six', true, '\ufb01\ufb01\ufb01', 'passcode too short'],
  ])('refuses %s', async (_, open, passcode, message) => {
    const running = open ? await start() : null
    await expect(enableLock(running, passcode, FAST)).rejects.toThrow(message)
    const local = open ? expect.anything() : undefined
    expect(await records()).toEqual({ local, lock: undefined })
  })

  it('accepts four code units and refuses a second time', async () => {
    const running = await start()
    await enableLock(running, '😀😀', FAST)
    await expect(enableLock(running, '5678', FAST)).rejects.toThrow('already locked')
  })

  it('takes the lock record back when the database cannot be re-sealed', async () => {
    const running = await start()
    await fill(running)
    const raw = await openDB(name)
    const m = (await raw.get('messages', 'm1')) as StoredMessage
    await raw.put('messages', { ...m, body: { iv: m.body.iv, ct: new ArrayBuffer(32) } })
    raw.close()

    await expect(enableLock(running, PASS, FAST)).rejects.toThrow()
    expect(await lockEnabled()).toBe(false)
    await disableLock(PASS)
    restart()
    expect(await (await start()).getKV('session')).toEqual({ user: { id: 'me' }, device_id: 'd1' })
  })

  it('leaves a state that the next start settles when the old key cannot be deleted', async () => {
    const holder = memoryHolder()
    setKeyHolder(holder)
    const running = await start()
    await fill(running)
    const realDelete = holder.delete
    holder.delete = () => Promise.reject(new Error('keychain_unavailable'))
    await expect(enableLock(running, PASS, FAST)).rejects.toThrow('keychain_unavailable')
    holder.delete = realDelete
    await expectData(running)

    restart()
    await expect(resolveKey(name)).rejects.toBeInstanceOf(LockedError)
    expect(holder.stored()).toBeNull()
    await expectData(await start(await unlock(PASS, name)))
  })
})

describe.each(HOLDERS)('interrupted enableLock %s', (_, makeHolder) => {
  it.each([
    ['after writing the lock record', 1, 'the stored key'],
    ['after re-sealing', 2, 'the passcode'],
    ['after deleting the old key', 3, 'the passcode'],
  ])('%s opens with %s at the next start', async (_, steps, opener) => {
    setKeyHolder(makeHolder())
    const running = await start()
    await fill(running)

    const raw = newRawKey()
    const record = await sealDataKey(raw, PASS, FAST)
    const newKey = await importAndWipe(raw)
    await putLockRecord(record)
    if (steps >= 2) await running.rekey(newKey)
    if (steps >= 3) await deleteDataKey()

    restart()
    if (opener === 'the stored key') {
      await expectData(await start())
      expect(await lockEnabled()).toBe(false)
    } else {
      await expect(resolveKey(name)).rejects.toBeInstanceOf(LockedError)
      expect((await readKeystore()).local).toBeUndefined()
      await expectData(await start(await unlock(PASS, name)))
    }
  })
})

describe('resolveKey', () => {
  it('counts an empty database as opened by any key', async () => {
    await start()
    await putLockRecord(await sealDataKey(newRawKey(), PASS, FAST))
    restart()
    await start()
    expect(await lockEnabled()).toBe(false)
  })

  it('unlock without a lock record is a plain start', async () => {
    const running = await start()
    await fill(running)
    restart()
    await expectData(await start(await unlock('anything', name)))
  })
})

describe('changePasscode', () => {
  it('refuses without a lock record and a short new passcode', async () => {
    await expect(changePasscode(PASS, '1234', FAST)).rejects.toThrow('not locked')
    await putLockRecord(await sealDataKey(newRawKey(), PASS, FAST))
    await expect(changePasscode(PASS, '123', FAST)).rejects.toThrow('passcode too short')
  })

  it('keeps the raw key under the new passcode; the old one no longer opens', async () => {
    const raw = newRawKey()
    await putLockRecord(await sealDataKey(raw, 'x', FAST))
    const before = (await records()).lock
    await expect(changePasscode('y', '9999', FAST)).rejects.toBeInstanceOf(WrongPasscodeError)
    expect((await records()).lock).toEqual(before)

    await changePasscode('x', '9999', FAST)
    const after = (await records()).lock!
    expect(after.salt).not.toBe(before!.salt)
    expect(await openLockRecord(after, '9999')).toEqual(raw)
    await expect(openLockRecord(after, 'x')).rejects.toBeInstanceOf(WrongPasscodeError)
  })
})

describe('disableLock', () => {
  it('does nothing without a lock record', async () => {
    await disableLock(PASS)
    expect(await records()).toEqual({ local: undefined, lock: undefined })
  })

  it('changes nothing on a wrong passcode', async () => {
    await putLockRecord(await sealDataKey(newRawKey(), PASS, FAST))
    const before = await records()
    await expect(disableLock('0000')).rejects.toBeInstanceOf(WrongPasscodeError)
    expect(await records()).toEqual(before)
  })

  it('keeps the lock on and zeroes the key when it cannot be stored', async () => {
    const received: Uint8Array[] = []
    setKeyHolder({
      get: async () => null,
      set: async (key) => {
        received.push(key)
        throw new Error('keychain_unavailable')
      },
      delete: async () => {},
    })
    await putLockRecord(await sealDataKey(newRawKey(), PASS, FAST))
    await expect(disableLock(PASS)).rejects.toThrow('keychain_unavailable')
    expect(await lockEnabled()).toBe(true)
    expect(received[0]!.every((b) => b === 0)).toBe(true)
  })
})

describe('a lock record of an unknown form', () => {
  it.each([
    ['v 2', { v: 2 }],
    ['another kdf', { kdf: 'scrypt' }],
    ['iter 0', { iter: 0 }],
  ])('with %s is refused by every step and stays as stored', async (_, change) => {
    const record = { ...(await sealDataKey(newRawKey(), PASS, FAST)), ...change }
    await putLockRecord(record as LockRecord)
    for (const step of [
      () => unlock(PASS, name),
      () => disableLock(PASS),
      () => changePasscode(PASS, '9999', FAST),
    ]) {
      await expect(step()).rejects.toThrow('unsupported lock record')
    }
    expect(await records()).toEqual({ local: undefined, lock: record })
  })
})

describe('a credential store that starts working after an IndexedDB run', () => {
  async function indexedDbRun(): Promise<CryptoKey> {
    await fill(await start())
    restart()
    const { local } = await records()
    expect(local).toBeDefined()
    return local!
  }

  it('moves the database to a fresh key held there and deletes the local copy', async () => {
    const old = await indexedDbRun()
    const holder = memoryHolder()
    setKeyHolder(holder)
    const running = await start()
    await expectData(running)
    expect(await records()).toEqual({ local: undefined, lock: undefined })
    const held = await importAndWipe(holder.stored()!)
    expect(await running.keyWorks(held)).toBe(true)
    expect(await running.keyWorks(old)).toBe(false)
    expect(localStorage.getItem(KEYCHAIN_MARK)).toBe('1')
    restart()
    await expectData(await start())

    // The lock cycle works on from there.
    await enableLock(db, PASS, FAST)
    await disableLock(PASS)
    restart()
    await expectData(await start())
  })

  it('finishes a move cut short after the new key was stored, and keeps the data', async () => {
    await indexedDbRun()
    // The new key reached the holder, the database was never re-sealed, the copy is still there.
    const holder = memoryHolder(newRawKey())
    setKeyHolder(holder)
    await expectData(await start())
    expect(await records()).toEqual({ local: undefined, lock: undefined })
    restart()
    await expectData(await start())
  })

  it('keeps the local copy when the holder cannot store the new key', async () => {
    await indexedDbRun()
    const holder = memoryHolder()
    holder.set = () => Promise.reject(new Error('keychain refused'))
    setKeyHolder(holder)
    await expect(start()).rejects.toThrow('keychain refused')
    expect((await records()).local).toBeDefined()
    setKeyHolder(null)
    await expectData(await start())
  })
})

describe('eraseLocked', () => {
  it('deletes the database and wipes the key store', async () => {
    const holder = memoryHolder()
    setKeyHolder(holder)
    const running = await start()
    await fill(running)
    await enableLock(running, PASS, FAST)

    await eraseLocked(running, name)
    db = null
    expect(await records()).toEqual({ local: undefined, lock: undefined })
    expect(holder.stored()).toBeNull()
    const fresh = await start()
    expect([await fresh.getKV('session'), await fresh.countMessages()]).toEqual([undefined, 0])
  })
})
