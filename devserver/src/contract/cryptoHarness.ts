import { randomBytes } from 'node:crypto'

import { ApiClient } from '../../../web/src/net/apiClient'
import type { KeyUpload, TokenGrant } from '../../../web/src/net/apiTypes'
import { CryptoEngine, type KeysApi } from '../../../web/src/security/cryptoEngine'
import type { CryptoModule } from '../../../web/src/security/cryptoObjects'
import { MemoryCryptoStore } from '../../../web/src/security/testing/memoryCryptoStore'
import type { RunningServer } from '../server.ts'
import { control } from './harness.ts'

export interface Device {
  engine: CryptoEngine
  store: MemoryCryptoStore
  pickleKey: Uint8Array
  created: boolean
  api: ApiClient
  /** Every key upload this device made, in order. */
  uploads: KeyUpload[]
  userId: string
  deviceId: string
}

export interface DeviceOptions {
  now?: () => number
  /** Replaces members of the keys client, for answers a real server would not give. */
  wrap?: (api: KeysApi) => Partial<KeysApi>
  /** A restart: the store and pickle key of an earlier start. */
  restart?: Device
}

/** Seeds an account with signed-in devices and answers their grants. */
export async function seedAccount(server: RunningServer, email: string, devices = 1): Promise<TokenGrant[]> {
  const seeded = await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email, devices })
  return seeded.devices
}

/** Accounts "member0@bench.test"… with `devices` started devices each; answers their user ids. */
export async function seedMembers(server: RunningServer, lib: CryptoModule, users: number, devices: number): Promise<string[]> {
  const members: string[] = []
  for (let u = 0; u < users; u++) {
    const grants = await seedAccount(server, `member${u}@bench.test`, devices)
    for (const grant of grants) await startDevice(server, lib, grant)
    members.push(grants[0]!.user.id)
  }
  return members
}

const clients: ApiClient[] = []

export function signedIn(server: RunningServer, grant: TokenGrant): ApiClient {
  const api = new ApiClient({ base: server.url })
  api.setTokens(api.fromResponse(grant))
  clients.push(api)
  return api
}

/** Stops the renewal timers of every client made here. */
export function stopClients(): void {
  for (const api of clients.splice(0)) api.stop()
}

/** A crypto engine for a signed-in device, started (keys published). */
export async function startDevice(
  server: RunningServer,
  lib: CryptoModule,
  grant: TokenGrant,
  options: DeviceOptions = {},
): Promise<Device> {
  const api = signedIn(server, grant)
  const uploads: KeyUpload[] = []
  const keysApi: KeysApi = {
    putKeys: (upload) => {
      uploads.push(structuredClone(upload))
      return api.putKeys(upload)
    },
    keyCount: () => api.keyCount(),
    claimKeys: (userIds, groupId) => api.claimKeys(userIds, groupId),
    userDevices: (userId) => api.userDevices(userId),
  }
  Object.assign(keysApi, options.wrap?.({ ...keysApi }))
  const store = options.restart?.store ?? new MemoryCryptoStore()
  const pickleKey = options.restart?.pickleKey ?? new Uint8Array(randomBytes(32))
  const engine = new CryptoEngine({
    lib,
    store,
    api: keysApi,
    pickleKey,
    userId: grant.user.id,
    deviceId: grant.device_id,
    now: options.now,
  })
  const { created } = await engine.init()
  return { engine, store, pickleKey, created, api, uploads, userId: grant.user.id, deviceId: grant.device_id }
}

/** Takes one-time keys of `userId`'s devices from the server until `left` remain on each. */
export async function drainKeys(claimer: ApiClient, owner: ApiClient, userId: string, left: number): Promise<void> {
  let count = (await owner.keyCount()) ?? 0
  while (count > left) {
    await claimer.claimKeys([userId])
    count--
  }
}
