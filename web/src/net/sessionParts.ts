// The parts a session start makes, as the client object uses them. The page supplies the real
// crypto module, crypto engine, profile manager and message engine; tests supply fakes.
import type { MessageEngine, PrefsRecord } from '../messaging/messageEngine'
import type { Message } from '../messaging/records'
import type { IdentityKeys } from '../security/cryptoObjects'
import type { CryptoStore } from '../security/cryptoStore'
import type { LocalDb } from '../security/localDb'
import type { ProfileKey } from '../security/profileCrypto'
import type { ApiClient } from './apiClient'
import type { FrameData, SocketFrame } from './realtimeSocket'

export type { PrefsRecord, ProfileKey }

export interface PeerZone {
  tz: string | null
  ts: number
}

/** A server `event` frame's data. */
export type ServerEvent = FrameData & { kind: string }

export interface SessionEngine {
  readonly identity: IdentityKeys
  /** Loads or creates the device account and publishes its keys. */
  init(): Promise<unknown>
  /** Frees what the engine holds in the crypto module; it is not used again. */
  close?(): Promise<void>
}

export interface EngineOptions {
  module: unknown
  store: CryptoStore
  api: ApiClient
  pickleKey: Uint8Array
  userId: string
  deviceId: string
}

export interface SessionProfiles {
  load(): Promise<void>
  current(): ProfileKey | undefined
  profile(userId: string): unknown
  knownUsers(): string[]
  onProfileKey(userId: string, key: ProfileKey, ts: number): Promise<void>
}

export interface ProfilesOptions {
  userId: string
  api: ApiClient
  db: LocalDb
  onChange(userId: string): void
  onKeyChanged(): void
}

/** Engine methods the stores call; a messenger without one does nothing for it. */
export type MessengerActions = Pick<
  MessageEngine,
  | 'sendText'
  | 'sendMessage'
  | 'sendReadReceipt'
  | 'edit'
  | 'react'
  | 'retry'
  | 'recall'
  | 'recallMany'
  | 'vote'
  | 'closePoll'
  | 'pin'
  | 'markViewed'
  | 'deleteMessages'
  | 'canDeleteForAll'
  | 'clearHistory'
  | 'syncLists'
  | 'setStatus'
  | 'sendTyping'
  | 'startLive'
  | 'sendLiveUpdate'
  | 'stopLive'
  | 'scheduleMessage'
  | 'scheduledDelivered'
  | 'sendTransferOffer'
  | 'sendGroupHistory'
  | 'serially'
>

export interface SessionMessenger extends Partial<MessengerActions> {
  handleFrame(frame: SocketFrame): void
  onConnected(): Promise<void>
  flushOutbox(): Promise<void>
  syncPrefs(record: PrefsRecord): Promise<void>
  /** Sends my profile and profile key to the users' devices; absent, nothing is sent. */
  syncProfiles?(userIds: string[], force?: boolean): Promise<void>
  syncProfileKeys?(userIds: string[], force?: boolean): Promise<void>
  stop?(): void
  /** Settles once the work queued so far is done. */
  idle?(): Promise<void>
}

export interface MessengerCallbacks {
  onMessage(message: Message, isNew: boolean): void
  onReadSync(conv: string, ids: string[]): void
  onEvent(event: ServerEvent): void
  onCallSignal(signal: unknown): void
  onProfile(userId: string, zone: PeerZone): void
  onProfileKey(userId: string, key: ProfileKey, ts: number): void
  onPrefs(record: PrefsRecord): void
  onTransferOffer(offer: unknown, fromDevice: string): void
  onLists(delta: unknown): void
  onTyping(conv: string, userId: string, on: boolean): void
  onStory(event: unknown): void
  onChatTheme(conv: string, theme: string, background: string, ts: number): void
  onGroupHistory(groupId: string, fromUser: string, notice: unknown, ts: number): void
  onRemoved(conv: string, messages: Message[], info: { chat: boolean }): void
  onError(error: unknown): void
}

export interface MessengerTransport {
  readonly connected: boolean
  request(kind: string, data: FrameData): Promise<FrameData>
  send(kind: string, data: FrameData): boolean
}

export interface MessengerOptions {
  userId: string
  deviceId: string
  engine: SessionEngine
  transport: MessengerTransport
  db: LocalDb
  groups: {
    /** The cached member list; `fresh` asks the server again. */
    memberIds(groupId: string, fresh?: boolean): Promise<string[]>
    roleOf(groupId: string, userId: string): Promise<string | undefined>
  }
  callbacks: MessengerCallbacks
  readReceipts(): boolean
  typing(): boolean
  /** My shared zone: "" while sharing is off, so my contacts clear it. */
  profile: { tz(): string | undefined; allowed(userId: string): boolean }
  profileKey: { current(): ProfileKey | undefined; allowed(userId: string): boolean }
}

export interface SessionParts {
  loadModule(): Promise<unknown>
  makeEngine(options: EngineOptions): SessionEngine
  makeProfiles(options: ProfilesOptions): SessionProfiles
  makeMessenger(options: MessengerOptions): SessionMessenger
}
