import { normaliseAnnouncement } from '../../net/normalise'
import type { ClientEventMap, ClientEventName } from '../../net/sessionClient'
import type { SessionMessenger } from '../../net/sessionParts'
import type { LocalDb } from '../../security/localDb'
import type { StoreClient } from '../storeClient'

type Listener = (...args: never[]) => void

/** A client object for store tests: events are raised with `fire`, calls are recorded. */
export function fakeStoreClient(over: Partial<StoreClient> = {}) {
  const listeners = new Map<string, Set<Listener>>()
  const calls: string[] = []
  const server = { announcements: [] as unknown[], uploads: true, fail: false }
  const socket = { connected: true }
  const client: Omit<StoreClient, 'socket'> & {
    fire<K extends ClientEventName>(name: K, ...args: ClientEventMap[K]): void
    calls: string[]
    server: typeof server
    socket: { connected: boolean }
  } = {
    api: {
      announcements: async () => {
        if (server.fail) throw new Error('network')
        return server.announcements.map(normaliseAnnouncement).filter((a) => a !== null)
      },
      attachmentsEnabled: async () => server.uploads,
    },
    user: { id: 'me', username: 'me', display_name: 'Me' },
    db: null as LocalDb | null,
    messenger: null as SessionMessenger | null,
    socket,
    on(name, fn) {
      let set = listeners.get(name)
      if (!set) listeners.set(name, (set = new Set()))
      set.add(fn as Listener)
      return () => set.delete(fn as Listener)
    },
    fire(name, ...args) {
      for (const fn of listeners.get(name) ?? []) (fn as (...a: unknown[]) => void)(...args)
    },
    setReadReceipts: (on) => void calls.push('readReceipts ' + on),
    setTyping: (on) => void calls.push('typing ' + on),
    checkZone: () => void calls.push('checkZone'),
    calls,
    server,
  }
  return Object.assign(client, over)
}
