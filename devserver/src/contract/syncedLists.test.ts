import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { notifyForMode } from '../../../web/src/contacts/listRules'
import { useListsStore } from '../../../web/src/contacts/listsStore'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { SessionMessenger } from '../../../web/src/net/sessionParts'
import { setStoreClient, type StoreClient } from '../../../web/src/messaging/storeClient'
import type { RunningServer } from '../server.ts'
import { startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

// The page's client object needs the page's configuration; these stores get theirs injected.
vi.mock('../../../web/src/net/client', () => ({ getClient: () => null }))

// Folders, notes and mute modes between two or three devices of one account, each with its own
// lists store over a real client and the stand-in.

let server: RunningServer
const clients: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  vi.restoreAllMocks()
  for (const c of clients.splice(0)) c.stop()
  await server.close()
})

const until = (check: () => Promise<void> | void) => vi.waitFor(check, { timeout: 6_000, interval: 10 })

type Listener = (...args: unknown[]) => void

async function device(grant: TokenGrant) {
  const listeners = new Map<string, Set<Listener>>()
  const fire = (name: string, ...args: unknown[]) => {
    for (const fn of listeners.get(name) ?? []) fn(...args)
  }
  const rc = await startClient(server, grant, {
    callbacks: { onLists: (d) => fire('lists', d), onEvent: (e) => fire('event', e) },
    onOpen: () => fire('connected'),
  })
  clients.push(rc)
  const told: { conv: string; muted: boolean }[] = []
  const sc: StoreClient = {
    api: {
      announcements: async () => [],
      attachmentsEnabled: async () => false,
      createUpload: (size, purpose) => rc.api.createUpload(size, purpose),
      downloadUrl: (fileId) => rc.api.downloadUrl(fileId),
      setMute: (conv, muted) => {
        told.push({ conv, muted })
        return rc.api.setMute(conv, muted)
      },
    },
    user: { id: rc.userId, username: 'me', display_name: 'Me' },
    db: rc.db,
    messenger: rc.engine as unknown as SessionMessenger,
    socket: rc.socket,
    on(name, fn) {
      let set = listeners.get(name)
      if (!set) listeners.set(name, (set = new Set()))
      set.add(fn as Listener)
      return () => set.delete(fn as Listener)
    },
    setReadReceipts: () => {},
    setTyping: () => {},
    checkZone: () => {},
  }
  setStoreClient(sc)
  const lists = useListsStore(createPinia())
  await lists.init()
  setStoreClient(null)
  return { rc, lists, told }
}

/** Runs `act` with this device's clock at `at` for the change's time stamp. */
async function at<T>(time: number, act: () => Promise<T>): Promise<T> {
  const spy = vi.spyOn(Date, 'now').mockReturnValue(time)
  const p = act()
  spy.mockRestore()
  return p
}

describe('synced lists between my devices', () => {
  it('carries a folder, a note made while the other device is offline, and a mute mode', async () => {
    const me = await account(server, 'ann@quvo.test', 2)
    const peer = await account(server, 'ben@quvo.test', 1)
    const conv = 'u:' + peer.userId
    const a = await device(me.grants[0]!)
    const b = await device(me.grants[1]!)

    const f = await a.lists.saveFolder({ name: 'Work', include: ['groups'], chats: [conv] })
    await until(() => expect(b.lists.folderList.map((x) => [x.id, x.name, x.chats])).toEqual([[f.id, 'Work', [conv]]]))

    b.rc.socket!.stop()
    await a.lists.setMeta(peer.userId, { note: 'Ben', tags: ['Work'] })
    await new Promise((r) => setTimeout(r, 100))
    expect(b.lists.meta(peer.userId)).toBeUndefined()
    b.rc.socket!.start()
    await until(() => expect(b.lists.meta(peer.userId)).toMatchObject({ note: 'Ben', tags: ['Work'] }))

    await a.lists.setMute(conv, 'mentions')
    await until(() => expect(b.lists.muteModeOf(conv)).toBe('mentions'))
    expect([a.told, b.told]).toEqual([[{ conv, muted: true }], []])
    const mode = b.lists.muteModeOf(conv)!
    expect([notifyForMode(mode, { mentionsMe: false, repliesToMe: false }), notifyForMode(mode, { mentionsMe: true, repliesToMe: false })]).toEqual([false, true])
  })

  it('keeps each copy on equal time stamps, and a clock ten minutes behind still wins with a newer edit', async () => {
    const me = await account(server, 'ann@quvo.test', 2)
    const a = await device(me.grants[0]!)
    const b = await device(me.grants[1]!)
    const f = await a.lists.saveFolder({ name: 'Start' })
    await until(() => expect(b.lists.folders[f.id]?.name).toBe('Start'))

    const same = Date.now() + 1_000
    await Promise.all([at(same, () => a.lists.saveFolder({ ...f, name: 'From A' })), at(same, () => b.lists.saveFolder({ ...f, name: 'From B' }))])
    await new Promise((r) => setTimeout(r, 300))
    expect([a.lists.folders[f.id]!.name, b.lists.folders[f.id]!.name]).toEqual(['From A', 'From B'])

    await b.lists.saveFolder({ ...f, name: 'B now' })
    await until(() => expect(a.lists.folders[f.id]!.name).toBe('B now'))
    await at(Date.now() - 600_000, () => a.lists.saveFolder({ ...f, name: 'A later' }))
    await until(() => expect(b.lists.folders[f.id]!.name).toBe('A later'))
    expect(a.lists.folders[f.id]!.name).toBe('A later')
  })

  it('gives a device that signs in later the whole state with no new change', async () => {
    const me = await account(server, 'ann@quvo.test', 2)
    const peer = await account(server, 'ben@quvo.test', 1)
    const a = await device(me.grants[0]!)
    await a.lists.saveFolder({ name: 'Work' })
    await a.lists.setMeta(peer.userId, { memo: 'met at the fair' })
    await a.lists.setMute('u:' + peer.userId, 'all')
    const c = await device(me.grants[1]!)
    await until(() => {
      expect(c.lists.folderList.map((x) => x.name)).toEqual(['Work'])
      expect(c.lists.meta(peer.userId)?.memo).toBe('met at the fair')
      expect(c.lists.muteModeOf('u:' + peer.userId)).toBe('all')
    })
  })
})
