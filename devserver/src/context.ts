import type { BlobStore } from './blobs/store.ts'
import type { Db } from './db/open.ts'
import type { MediaServer } from './routes/calls.ts'
import type { Hub } from './ws/hub.ts'

/** Settings a test may change at run time through the test routes. */
export interface ServerConfig {
  powBits: number
  accessTtlSeconds: number
  refreshTtlSeconds: number
  /** How long a rotated refresh token still works: two tabs hold separate copies. */
  refreshGraceSeconds: number
  maxDevices: number
  /** Failed password attempts on one ticket after which proof of work is demanded. */
  powAfterFailures: number
  passkeys: boolean
  rpId: string
  /**
   * Per-device queue cap: beyond it the oldest waiting deliveries of that device are dropped. A
   * device that reads keeps its queue near empty; these bound one that never does.
   */
  queueMaxCount: number
  queueMaxBytes: number
  /** Deliveries written to a socket before its acknowledgements come back (at least one). */
  windowCount: number
  windowBytes: number
  /** Delivered notices kept per device while it is offline; the oldest are dropped beyond it. */
  noticeMax: number
  /** Members a group may hold. */
  groupMaxMembers: number
  /** The web origin that contact links point at. */
  webBase: string
  /** Off, the upload routes answer 501 (attachments disabled). */
  attachments: boolean
  uploadTtlSeconds: number
  downloadTtlSeconds: number
  /** Participants a call's media room admits. */
  maxCallParticipants: number
}

export const defaultConfig: ServerConfig = {
  powBits: 12,
  accessTtlSeconds: 900,
  refreshTtlSeconds: 30 * 86_400,
  refreshGraceSeconds: 30,
  maxDevices: 10,
  powAfterFailures: 3,
  passkeys: true,
  rpId: 'localhost',
  // A month offline in busy groups stays well below these: messages are small, files go elsewhere.
  queueMaxCount: 20_000,
  queueMaxBytes: 128 * 1024 * 1024,
  // The client acknowledges every 200 deliveries or 50 ms, so a window of 500 never stalls a reader.
  windowCount: 500,
  windowBytes: 8 * 1024 * 1024,
  noticeMax: 20_000,
  groupMaxMembers: 1_000,
  webBase: process.env.QUVO_WEB_BASE ?? 'https://quvo.test',
  attachments: true,
  uploadTtlSeconds: 900,
  downloadTtlSeconds: 300,
  maxCallParticipants: 8,
}

/** Server time; test mode may move it forward. */
export class Clock {
  private offset = 0
  private readonly advanced = new Set<() => void>()
  now(): number {
    return Date.now() + this.offset
  }
  advance(ms: number): void {
    this.offset += ms
    for (const fn of this.advanced) fn()
  }
  /** Hears each move forward; answers the way to stop. */
  onAdvance(fn: () => void): () => void {
    this.advanced.add(fn)
    return () => this.advanced.delete(fn)
  }
}

export interface Mail {
  email: string
  code: string
  locale: string
  purpose: string
}

/** A forced REST answer: the next `remaining` matching calls fail with this error. */
export interface RestFault {
  method?: string
  path: string
  status: number
  code: string
  remaining: number
}

/** A socket fault for the next `remaining` requests of kind `t`. */
export interface SocketFault {
  t: string
  action: 'drop_reply' | 'error' | 'close'
  code?: string
  remaining: number
}

export interface Faults {
  rest: RestFault[]
  socket: SocketFault[]
}

/** Hooks later resources fill in; the defaults know no contacts. */
export interface Relations {
  /** Users to tell when this user's devices change. */
  contactsOf(userId: string): string[]
}

export interface Ctx {
  db: Db
  clock: Clock
  config: ServerConfig
  testMode: boolean
  hub: Hub
  relations: Relations
  isAllowedOrigin(origin: string): boolean
  /** Test mode only: the latest mail per address. */
  mailbox: Map<string, Mail>
  faults: Faults
  blobs: BlobStore
  /** Test mode only: the `push` of each accepted send, oldest first. */
  pushes: SendPush[]
  /** The media server call tokens are minted for; none → calls are unavailable. */
  media: MediaServer | null
}

export interface SendPush {
  msg_id: string
  conv: string
  from_device: string
  push: string | null
}
