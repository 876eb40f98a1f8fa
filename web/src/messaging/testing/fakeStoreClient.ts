import { ApiError } from '../../net/apiError'
import { normaliseAnnouncement } from '../../net/normalise'
import type { ClientEventMap, ClientEventName } from '../../net/sessionClient'
import type { SessionMessenger } from '../../net/sessionParts'
import type { LocalDb } from '../../security/localDb'
import type { StoreClient } from '../storeClient'

export type FakeBlobStore = ReturnType<typeof fakeBlobStore>

/** Upload tickets and single-use addresses in memory; `fetch` serves them. */
export function fakeBlobStore(base = 'https://blobs.test') {
  const files = new Map<string, Uint8Array>()
  const pending = new Map<string, { id: string; size: number }>()
  const purposes: (string | undefined)[] = []
  let n = 0
  const fetchFn: typeof fetch = async (input, init) => {
    const url = String(input)
    if (url.startsWith(base + '/up/')) {
      const slot = pending.get(url)
      const body = new Uint8Array(init?.body as Uint8Array)
      if (!slot || init?.method !== 'PUT' || body.length !== slot.size) return new Response(null, { status: 400 })
      pending.delete(url)
      files.set(slot.id, body)
      return new Response(null, { status: 200 })
    }
    const file = url.startsWith(base + '/down/') ? files.get(url.slice(base.length + 6)) : undefined
    return file ? new Response(file.slice()) : new Response(null, { status: 404 })
  }
  return {
    files,
    purposes,
    fetch: fetchFn,
    ticket(size: number, purpose?: string) {
      const id = 'file-' + ++n
      const url = base + '/up/' + id
      pending.set(url, { id, size })
      purposes.push(purpose)
      return { file_id: id, upload_url: url, method: 'PUT' }
    },
    download(fileId: string) {
      if (!files.has(fileId)) throw new ApiError(404, 'not_found', 'no such file')
      return { download_url: base + '/down/' + fileId }
    },
  }
}

type Listener = (...args: never[]) => void

/** A client object for store tests: events are raised with `fire`, calls are recorded. */
export function fakeStoreClient(over: Partial<StoreClient> = {}) {
  const listeners = new Map<string, Set<Listener>>()
  const calls: string[] = []
  const server = { announcements: [] as unknown[], uploads: true, fail: false }
  const blobs = fakeBlobStore()
  const socket = { connected: true }
  const client: Omit<StoreClient, 'socket'> & {
    fire<K extends ClientEventName>(name: K, ...args: ClientEventMap[K]): void
    calls: string[]
    server: typeof server
    blobs: FakeBlobStore
    socket: { connected: boolean }
  } = {
    api: {
      announcements: async () => {
        if (server.fail) throw new Error('network')
        return server.announcements.map(normaliseAnnouncement).filter((a) => a !== null)
      },
      attachmentsEnabled: async () => server.uploads,
      createUpload: async (size: number, purpose?: string) => {
        if (!server.uploads) throw new ApiError(501, 'attachments_disabled', 'off')
        return blobs.ticket(size, purpose)
      },
      downloadUrl: async (fileId: string) => blobs.download(fileId),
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
    blobs,
  }
  return Object.assign(client, over)
}
