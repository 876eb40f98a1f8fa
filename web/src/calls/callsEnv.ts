// What the calls store needs of the page: the client object, the media part, the ringer and the
// other stores. Tests replace it with `setCallsEnv`.
import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useChatStore } from '../messaging/chatStore'
import type { MessageCrypto } from '../messaging/messageCrypto'
import { showNotification } from '../messaging/notifications'
import type { CallLogEntry } from '../messaging/preview'
import { useSettingsStore } from '../messaging/settingsStore'
import { getClient } from '../net/client'
import type { ServerEvent } from '../net/sessionParts'
import type { CallSendContext } from './callSend'
import { e2eeSupported, loadMediaSession } from './media'
import type { DeviceKind, MediaReports, MediaTile, NetPath } from './mediaSession'
import type { RosterEntry } from './groupCallKeys'
import { type Ringer, WebAudioRinger } from './ringer'

/** The media session as the store drives it. */
export interface CallMedia {
  connect(url: string, token: string, key: string | null, video: boolean, index?: number): Promise<void>
  installKey(key: string, index: number, delayMs: number): void
  readonly micOn: boolean
  readonly camOn: boolean
  readonly screenOn: boolean
  setMic(flag: boolean): Promise<void>
  setCam(flag: boolean): Promise<void>
  setScreen(flag: boolean): Promise<void>
  nextCamera(): Promise<boolean>
  devices(kind: DeviceKind): Promise<MediaDeviceInfo[]>
  activeDevice(kind: DeviceKind): string | undefined
  switchDevice(kind: DeviceKind, deviceId: string): Promise<void>
  readonly canPlayAudio: boolean
  startAudio(): Promise<void>
  netPath(): Promise<NetPath | null>
  remoteCount(): number
  roster(): RosterEntry[]
  tiles(): MediaTile[]
  close(): Promise<void>
}

export interface CallMediaModule {
  e2eeSupported(): boolean
  createSession(reports: MediaReports): CallMedia
}

export interface CallsClient {
  user(): { id: string } | null
  deviceId(): string
  onSignal(fn: (signal: unknown) => void): () => void
  onEvent(fn: (event: ServerEvent) => void): () => void
  request(method: 'GET' | 'POST', path: string, body?: unknown): Promise<unknown>
  /** What sending a call signal needs; null while no session runs. */
  sendContext(): CallSendContext | null
  memberIds(groupId: string, force: boolean): Promise<string[]>
}

export interface CallsEnv {
  client: CallsClient
  loadMedia(): Promise<CallMediaModule>
  /** Encoded-media transforms exist, so calls can be encrypted end to end. */
  supported(): boolean
  ringer: Ringer
  now(): number
  visible(): boolean
  t(key: string, params?: Record<string, unknown>): string
  toast(text: string): void
  fail(error: unknown): void
  displayName(userId: string): string
  /** The chat's own title when it has one. */
  title(conv: string): string
  blocked(userId: string): boolean
  addCallLog(conv: string, entry: CallLogEntry, user: string, time: number): Promise<void>
  notifyOn(): boolean
  notifySender(): boolean
  /** Shows a system notification; the answer closes it. */
  notify(title: string, body: string, tag: string): { close(): void } | null
}

function pageClient(): CallsClient {
  const c = getClient()
  return {
    user: () => c.user,
    deviceId: () => c.deviceId,
    onSignal: (fn) => c.on('callSignal', fn),
    onEvent: (fn) => c.on('event', fn),
    request: (method, path, body) => c.api.request(method, path, body),
    sendContext: () => {
      const user = c.user
      const socket = c.socket
      const engine = c.engine as unknown as MessageCrypto | null
      if (!user || !socket || !engine) return null
      return {
        me: user.id,
        myDevice: c.deviceId,
        crypto: engine,
        socket,
        groups: { memberIds: (groupId, fresh) => c.groupMemberIds(groupId, fresh === true) },
      }
    },
    memberIds: (groupId, force) => c.groupMemberIds(groupId, force),
  }
}

export function pageCallsEnv(): CallsEnv {
  const ui = useUiStore()
  const chat = useChatStore()
  const contacts = useContactsStore()
  const settings = useSettingsStore()
  const t = i18n.global.t as (key: string, params?: Record<string, unknown>) => string
  return {
    client: pageClient(),
    loadMedia: async () => {
      const mod = await loadMediaSession()
      return { e2eeSupported: mod.e2eeSupported, createSession: (reports) => new mod.MediaSession(reports) }
    },
    supported: e2eeSupported,
    ringer: new WebAudioRinger(),
    now: () => Date.now(),
    visible: () => document.visibilityState === 'visible',
    t: (key, params) => (params ? t(key, params) : t(key)),
    toast: (text) => ui.toast(text),
    fail: (error) => ui.fail(error),
    displayName: (userId) => contacts.displayName(userId),
    title: (conv) => chat.title(conv),
    blocked: (userId) => contacts.blocked.includes(userId),
    addCallLog: (conv, entry, user, time) => chat.addCallLog(conv, entry, user, time),
    notifyOn: () => settings.notify,
    notifySender: () => settings.notifySender,
    notify: (title, body, tag) => showNotification(title, body, tag, null, true),
  }
}

let override: (() => CallsEnv) | null = null

/** Replaces the page's parts for the calls store (tests); null goes back to the page's. */
export function setCallsEnv(next: (() => CallsEnv) | null): void {
  override = next
}

export function callsEnv(): CallsEnv {
  return (override ?? pageCallsEnv)()
}
