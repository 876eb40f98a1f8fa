import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'

import type { CryptoModule } from '../../../web/src/security/cryptoObjects'
import { keyFingerprint } from '../../../web/src/security/profileCrypto'
import { ProfileManager, type ProfileDb } from '../../../web/src/security/profileManager'
import { loadTestModule } from '../../../web/src/security/testing/testModule'
import type { RunningServer } from '../server.ts'
import { seedAccount, signedIn, startDevice, stopClients } from './cryptoHarness.ts'
import { control, startServer } from './harness.ts'

let server: RunningServer
let lib: CryptoModule

beforeAll(async () => {
  lib = await loadTestModule()
})

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  stopClients()
  await server.close()
})

function memoryDb(): ProfileDb {
  const kv = new Map<string, unknown>()
  return {
    getKV: async <T>(key: string) => structuredClone(kv.get(key)) as T | undefined,
    setKV: async (key: string, value: unknown) => void kv.set(key, structuredClone(value)),
    delKV: async (key: string) => void kv.delete(key),
  }
}

async function profiles(email: string) {
  const [grant] = await seedAccount(server, email)
  const api = signedIn(server, grant!)
  return { userId: grant!.user.id, manager: new ProfileManager({ userId: grant!.user.id, api, db: memoryDb() }) }
}

describe('encrypted profiles through the stand-in', () => {
  it('round-trips a profile to a contact and follows its changes', async () => {
    const alice = await profiles('alice@quvo.test')
    const bob = await profiles('bob@quvo.test')
    expect(await alice.manager.ensureMine('Alice')).toBe('ok')
    await bob.manager.onProfileKey(alice.userId, alice.manager.current()!, 1)
    expect(bob.manager.profile(alice.userId)?.name).toBe('Alice')

    await alice.manager.update({ name: 'Alicia' })
    expect(alice.manager.current()!.version).toBe(2)
    await bob.manager.refresh(alice.userId)
    expect(bob.manager.profile(alice.userId)).toMatchObject({ version: 2, name: 'Alicia' })

    // one conflict: the manager fetches the copy again and retries
    await control(server, 'POST', '/__test/faults', {
      rest: { method: 'PUT', path: '/v1/me/profile', status: 409, code: 'version_conflict' },
    })
    await alice.manager.update({ name: 'Al' })
    expect(alice.manager.current()!.version).toBe(3)
    await bob.manager.refresh(alice.userId)
    expect(bob.manager.profile(alice.userId)?.name).toBe('Al')
  })

  it('keeps a device’s fingerprint across restarts and tells devices apart', async () => {
    const [grant] = await seedAccount(server, 'fp@quvo.test')
    const first = await startDevice(server, lib, grant!)
    const again = await startDevice(server, lib, grant!, { restart: first })
    const [other] = await seedAccount(server, 'fp2@quvo.test')
    const stranger = await startDevice(server, lib, other!)
    const fp = keyFingerprint(first.engine.identity.ed25519)
    expect(fp).toMatch(/^[A-Za-z0-9_-]{16}$/)
    expect(keyFingerprint(again.engine.identity.ed25519)).toBe(fp)
    expect(keyFingerprint(stranger.engine.identity.ed25519)).not.toBe(fp)
  })
})
