import type { LocalDb } from '../../security/localDb'
import type { LinkPreview } from '../linkPreview'
import type { MemberRole } from '../mentions'
import type { MessageCrypto } from '../messageCrypto'
import type { Message } from '../records'

export type FrameData = Record<string, unknown>

/** The realtime socket as the engine uses it. */
export interface EngineTransport {
  readonly connected: boolean
  /** Rejects with a `SocketError`. */
  request(kind: string, data: FrameData): Promise<FrameData>
  send(kind: string, data: FrameData): boolean
}

export interface EngineGroups {
  /** The cached member list; `fresh` asks the server again. */
  memberIds(groupId: string, fresh?: boolean): Promise<string[]>
  roleOf(groupId: string, userId: string): Promise<MemberRole | undefined> | MemberRole | undefined
}

export interface CallSignalEvent {
  conv: string
  from_user: string
  from_device: string
  ts: number
  body: Record<string, unknown>
}

export interface StoryEvent {
  type: string
  body: Record<string, unknown>
  from_user: string
  from_device: string
  ts: number
}

/** How the engine tells the client object what happened; each becomes one of its events. */
export interface EngineCallbacks {
  onMessage?(message: Message, isNew: boolean): void
  onReadSync?(conv: string, ids: string[]): void
  onEvent?(event: FrameData & { kind: string }): void
  onCallSignal?(signal: CallSignalEvent): void
  onProfileKey?(user: string, key: { key: string; version: number }, ts: number): void
  onProfile?(user: string, zone: PeerZone): void
  onPrefs?(record: PrefsRecord): void
  onTransferOffer?(offer: Record<string, unknown>, fromDevice: string): void
  onLists?(delta: Record<string, unknown>): void
  onTyping?(conv: string, user: string, on: boolean): void
  onStory?(event: StoryEvent): void
  onChatTheme?(conv: string, theme: string, bg: string, ts: number): void
  onGroupHistory?(groupId: string, fromUser: string, notice: Record<string, unknown>, ts: number): void
  onRemoved?(conv: string, messages: Message[], info: { chat: boolean }): void
  onError?(error: unknown): void
}

/** A peer's shared zone; null when cleared. */
export interface PeerZone {
  tz: string | null
  ts: number
}

/** My two synchronised switches as of `ts`. */
export interface PrefsRecord {
  read_receipts: boolean
  typing?: boolean
  ts: number
}

export interface MessageEngineOptions {
  userId: string
  deviceId: string
  engine: MessageCrypto
  transport: EngineTransport
  db: LocalDb
  groups: EngineGroups
  callbacks?: EngineCallbacks
  /** Current values of the two synchronised switches. */
  readReceipts?: () => boolean
  typing?: () => boolean
  /** My shared zone ("" while sharing is off) and who may receive it. */
  profile?: { tz(): string | undefined; allowed(userId: string): boolean }
  profileKey?: { current(): { key: string; version: number } | undefined; allowed(userId: string): boolean }
  ackDelay?: number
  /** Time limit of a group role lookup while receiving, in ms. */
  roleTimeoutMs?: number
  now?: () => number
}

export interface TransmitOptions {
  ephemeral?: boolean
  selfOnly?: boolean
}

export interface SendOptions {
  fwd?: boolean
  ttl?: number
  whisper?: unknown
}

export interface TextOptions {
  entities?: unknown
  mentions?: unknown
  link?: LinkPreview
  ttl?: number
  whisper?: unknown
}
