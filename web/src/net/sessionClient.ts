import { base64ToBytes, bytesToBase64 } from '../app/base64'
import type { Message } from '../messaging/records'
import { getOrCreateDataKey, wipeKeystore } from '../security/keyStore'
import { LOCAL_DB_NAME, LocalDb } from '../security/localDb'
import {
  changePasscode as changeLockPasscode,
  disableLock as turnLockOff,
  enableLock as turnLockOn,
  eraseLocked as eraseLockedData,
  lockEnabled as keyStoreLocked,
  resolveKey,
  unlock as openLock,
} from '../security/passcodeLock'
import { ApiClient, type AuthLostReason } from './apiClient'
import type { AuthTokens, Json, TokenGrant, UserSummary } from './apiTypes'
import type { AuthClient, IdentityKeys, SignInFlow } from './authStore'
import { withTimeLimit } from './bootTimeout'
import { clientEvents } from './clientEvents'
import { deviceName } from './deviceName'
import {
  READ_RECEIPTS_KEY,
  readReceiptsOn,
  shareTzOn,
  TYPING_KEY,
  typingOn,
  writeSwitch,
} from './prefSwitches'
import { RealtimeSocket, type SocketState, type WebSocketFactory } from './realtimeSocket'
import type {
  PeerZone,
  PrefsRecord,
  ServerEvent,
  SessionEngine,
  SessionMessenger,
  SessionParts,
  SessionProfiles,
} from './sessionParts'

export const MODULE_LOAD_LIMIT_MS = 30_000
export const SETUP_LIMIT_MS = 45_000
export const ZONE_CHECK_MS = 3_600_000
export const OUTBOX_FLUSH_MS = 15_000
export const MEMBER_CACHE_MS = 30_000
const PICKLE_KEY_BYTES = 32

/** kv `session`: a stored session counts only when `tokens` is set. */
export interface SessionRecord {
  user: UserSummary
  device_id: string
  tokens: AuthTokens | null
}

export interface ClientEventMap {
  authLost: [reason: AuthLostReason]
  state: [state: SocketState]
  connected: []
  avatar: [userId: string]
  message: [message: Message, isNew: boolean]
  readSync: [conv: string, ids: string[]]
  callSignal: [signal: unknown]
  profile: [userId: string, zone: PeerZone]
  prefs: [record: PrefsRecord]
  xferOffer: [offer: unknown, fromDevice: string]
  lists: [delta: unknown]
  typing: [conv: string, userId: string, on: boolean]
  story: [event: unknown]
  chatTheme: [conv: string, theme: string, background: string, ts: number]
  groupHistory: [groupId: string, fromUser: string, notice: unknown, ts: number]
  removed: [conv: string, messages: Message[], info: { chat: boolean }]
  zone: [zone: string]
  event: [event: ServerEvent]
  error: [error: unknown]
}

export type ClientEventName = keyof ClientEventMap
type Listener<K extends ClientEventName> = (...args: ClientEventMap[K]) => void

export interface SessionClientOptions {
  apiBase: string
  wsUrl: string
  parts: SessionParts
  dbName?: string
  fetch?: typeof fetch
  WebSocket?: WebSocketFactory
  /** Whether the page runs inside the desktop shell. */
  desktop?: () => boolean
  userAgent?: () => string
  /** This device's time zone. */
  localZone?: () => string
  now?: () => number
}

interface MemberEntry {
  ids: string[]
  roles: Map<string, string>
  at: number
}

function defaultZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'
  } catch {
    return 'UTC'
  }
}

function hasTokens(answer: unknown): answer is TokenGrant {
  return typeof answer === 'object' && answer !== null && 'access_token' in answer
}

function isSessionRecord(value: unknown): value is SessionRecord {
  return typeof value === 'object' && value !== null && 'tokens' in value && 'user' in value
}

/**
 * The page's session: the REST client and local database for the page's lifetime, and the crypto
 * engine, socket, profile manager and message engine of each start.
 */
export class SessionClient implements AuthClient {
  readonly api: ApiClient
  db: LocalDb | null = null
  engine: SessionEngine | null = null
  socket: RealtimeSocket | null = null
  messenger: SessionMessenger | null = null
  profiles: SessionProfiles | null = null
  user: UserSummary | null = null
  deviceId = ''
  /** User ids of my contacts; the contacts store installs its own. */
  contactIds: () => string[] = () => []

  private readonly listeners = new Map<ClientEventName, Set<Listener<never>>>()
  private readonly members = new Map<string, MemberEntry>()
  private outboxTimer: ReturnType<typeof setInterval> | null = null
  private zoneTimer: ReturnType<typeof setInterval> | null = null
  private lastZone = ''
  private readonly windowListeners: Array<[EventTarget, string, () => void]> = []
  private readonly parts: SessionParts
  private readonly dbName: string
  private readonly wsUrl: string
  private readonly WebSocket: WebSocketFactory | undefined
  private readonly desktop: () => boolean
  private readonly userAgent: () => string
  private readonly localZone: () => string
  private readonly now: () => number

  constructor(options: SessionClientOptions) {
    this.parts = options.parts
    this.dbName = options.dbName ?? LOCAL_DB_NAME
    this.wsUrl = options.wsUrl
    this.WebSocket = options.WebSocket
    this.desktop = options.desktop ?? (() => false)
    this.userAgent = options.userAgent ?? (() => globalThis.navigator?.userAgent ?? '')
    this.localZone = options.localZone ?? defaultZone
    this.now = options.now ?? (() => Date.now())
    this.api = new ApiClient({
      base: options.apiBase,
      fetch: options.fetch,
      now: this.now,
      onTokens: (tokens) => void this.persistTokens(tokens),
      onAuthLost: (reason) => this.emit('authLost', reason),
    })
  }

  // ---- events ----

  on<K extends ClientEventName>(name: K, fn: Listener<K>): () => void {
    let set = this.listeners.get(name)
    if (!set) this.listeners.set(name, (set = new Set()))
    const entry = fn as unknown as Listener<never>
    set.add(entry)
    return () => set.delete(entry)
  }

  emit<K extends ClientEventName>(name: K, ...args: ClientEventMap[K]): void {
    for (const fn of [...(this.listeners.get(name) ?? [])]) {
      try {
        ;(fn as unknown as Listener<K>)(...args)
      } catch (e) {
        console.error('client listener failed:', name, e)
      }
    }
  }

  identity(): IdentityKeys | null {
    return this.engine?.identity ?? null
  }

  // ---- tokens, data key and lock ----

  async persistTokens(tokens: AuthTokens | null): Promise<void> {
    const db = this.db
    const user = this.user
    if (!db || !user) return
    const record: SessionRecord = { user, device_id: this.deviceId, tokens }
    await db.setKV('session', record).catch(() => undefined)
  }

  lockEnabled(): Promise<boolean> {
    return keyStoreLocked()
  }

  enableLock(passcode: string): Promise<void> {
    return turnLockOn(this.db, passcode)
  }

  disableLock(passcode: string): Promise<void> {
    return turnLockOff(passcode)
  }

  changePasscode(oldPasscode: string, newPasscode: string): Promise<void> {
    return changeLockPasscode(oldPasscode, newPasscode)
  }

  /** Opens the lock record with the passcode and restores the session behind it. */
  async unlock(passcode: string): Promise<boolean> {
    return this.restore(await openLock(passcode, this.dbName))
  }

  /** Erases a locked device: nothing of the session survives. */
  async eraseLocked(): Promise<void> {
    await this.forgetSession()
    const db = this.db
    this.db = null
    await eraseLockedData(db, this.dbName)
  }

  // ---- restore and sign-in ----

  async restore(dataKey?: CryptoKey): Promise<boolean> {
    const key = dataKey ?? (await resolveKey(this.dbName))
    this.db?.close()
    this.db = null
    const db = await LocalDb.open(key, this.dbName)
    this.db = db
    const record = await db.getKV('session').catch(() => undefined)
    if (!isSessionRecord(record) || !record.tokens) return false
    this.user = record.user
    this.deviceId = record.device_id
    this.api.setTokens(record.tokens)
    await this.start()
    return true
  }

  async signIn<T>(flow: SignInFlow<T>): Promise<T> {
    await this.freshStore()
    const answer = await flow()
    if (!hasTokens(answer)) return answer
    await this.signedIn(answer)
    return answer
  }

  async login(email: string, password: string): Promise<void> {
    await this.freshStore()
    const grant = await this.api.login(email, password, deviceName(this.userAgent(), this.desktop()))
    await this.signedIn(grant)
  }

  register(body: Json): Promise<unknown> {
    return this.api.register(body)
  }

  /**
   * Drops whatever an earlier attempt left (a started session, tokens and their renewal timer,
   * user and device), then wipes and opens an empty store under a fresh data key. Without the
   * first step, a renewal for an abandoned attempt would write its session into the new store.
   */
  private async freshStore(): Promise<void> {
    await this.forgetSession()
    await this.wipeLocal()
    this.db = await LocalDb.open(await getOrCreateDataKey(), this.dbName)
  }

  private async signedIn(grant: TokenGrant): Promise<void> {
    this.user = grant.user
    this.deviceId = grant.device_id
    await this.persistTokens(this.api.getTokens())
    await this.start()
  }

  /** The name this device signs in under. */
  deviceName(): string {
    return deviceName(this.userAgent(), this.desktop())
  }

  // ---- start and stop ----

  async start(): Promise<void> {
    const db = this.db
    const user = this.user
    if (!db || !user) throw new Error('not signed in')
    const module = await withTimeLimit(
      this.parts.loadModule(),
      MODULE_LOAD_LIMIT_MS,
      'crypto_load_failed',
      true,
    )
    const pickleKey = await this.pickleKey(db)
    const engine = this.parts.makeEngine({
      module,
      store: db.cryptoStore(),
      api: this.api,
      pickleKey,
      userId: user.id,
      deviceId: this.deviceId,
    })
    try {
      await withTimeLimit(engine.init(), SETUP_LIMIT_MS, 'setup_timeout', false)
    } catch (err) {
      void engine.close?.().catch(() => {})
      throw err
    }
    this.engine = engine

    const socket = new RealtimeSocket({
      url: this.wsUrl,
      WebSocket: this.WebSocket,
      now: this.now,
      getToken: async () => ((await this.api.ensureFresh()) ? this.api.accessToken : null),
      onUnauthorized: () => this.api.refresh(),
      onFrame: (frame) => {
        if (this.socket === socket) this.messenger?.handleFrame(frame)
      },
      onState: (state) => {
        if (this.socket !== socket) return
        this.emit('state', state)
        if (state !== 'open') return
        this.emit('connected')
        clientEvents.dispatchEvent(new Event('connected'))
        this.messenger?.onConnected().catch((e: unknown) => this.emit('error', e))
      },
    })
    this.socket = socket

    const profiles = this.parts.makeProfiles({
      userId: user.id,
      api: this.api,
      db,
      onChange: (userId) => this.emit('avatar', userId),
      onKeyChanged: () => void this.syncProfileKeys(true),
    })
    this.profiles = profiles
    profiles.load().then(
      () => {
        if (this.profiles !== profiles) return
        this.emit('avatar', user.id)
        for (const id of profiles.knownUsers()) {
          if (id !== user.id && profiles.profile(id)) this.emit('avatar', id)
        }
      },
      (e: unknown) => this.emit('error', e),
    )

    const allowed = (userId: string) => userId === user.id || this.contactIds().includes(userId)
    this.messenger = this.parts.makeMessenger({
      userId: user.id,
      deviceId: this.deviceId,
      engine,
      transport: socket,
      db,
      groups: {
        memberIds: (groupId, fresh) => this.groupMemberIds(groupId, fresh === true),
        roleOf: (groupId, userId) => this.groupRole(groupId, userId),
      },
      readReceipts: readReceiptsOn,
      typing: typingOn,
      profile: { tz: () => this.sharedZone(), allowed },
      profileKey: { current: () => this.profiles?.current(), allowed },
      callbacks: {
        onMessage: (m, isNew) => this.emit('message', m, isNew),
        onReadSync: (conv, ids) => this.emit('readSync', conv, ids),
        onEvent: (event) => this.onServerEvent(event),
        onCallSignal: (signal) => this.emit('callSignal', signal),
        onProfile: (userId, zone) => this.emit('profile', userId, zone),
        onProfileKey: (userId, key, ts) => {
          const target = this.profiles
          if (!target) return
          target.onProfileKey(userId, key, ts).catch((e: unknown) => this.emit('error', e))
        },
        onPrefs: (record) => this.onPrefs(record),
        onTransferOffer: (offer, from) => this.emit('xferOffer', offer, from),
        onLists: (delta) => this.emit('lists', delta),
        onTyping: (conv, userId, on) => this.emit('typing', conv, userId, on),
        onStory: (event) => this.emit('story', event),
        onChatTheme: (conv, theme, bg, ts) => this.emit('chatTheme', conv, theme, bg, ts),
        onGroupHistory: (g, from, notice, ts) => this.emit('groupHistory', g, from, notice, ts),
        onRemoved: (conv, messages, info) => this.emit('removed', conv, messages, info),
        onError: (e) => this.emit('error', e),
      },
    })

    this.lastZone = this.sharedZone()
    socket.start()

    const check = () => this.socket?.check()
    this.listen(window, 'online', check)
    this.listen(window, 'offline', () => this.socket?.offline())
    this.listen(window, 'pageshow', check)
    this.listen(window, 'focus', check)
    this.listen(document, 'visibilitychange', () => {
      if (document.visibilityState === 'visible') check()
    })
    this.listen(window, 'focus', () => this.checkZone())

    this.zoneTimer = setInterval(() => this.checkZone(), ZONE_CHECK_MS)
    this.outboxTimer = setInterval(() => {
      if (!this.socket?.connected) return
      this.messenger?.flushOutbox().catch((e: unknown) => this.emit('error', e))
    }, OUTBOX_FLUSH_MS)
  }

  private listen(target: EventTarget, name: string, fn: () => void): void {
    target.addEventListener(name, fn)
    this.windowListeners.push([target, name, fn])
  }

  /** The pickle key under kv `pickle_key`, made on first use. */
  private async pickleKey(db: LocalDb): Promise<Uint8Array> {
    const stored = await db.getKV<string>('pickle_key')
    if (typeof stored === 'string') return base64ToBytes(stored)
    const bytes = crypto.getRandomValues(new Uint8Array(PICKLE_KEY_BYTES))
    await db.setKV('pickle_key', bytesToBase64(bytes))
    return bytes
  }

  stop(): void {
    for (const [target, name, fn] of this.windowListeners.splice(0)) target.removeEventListener(name, fn)
    if (this.outboxTimer !== null) clearInterval(this.outboxTimer)
    if (this.zoneTimer !== null) clearInterval(this.zoneTimer)
    this.outboxTimer = null
    this.zoneTimer = null
    const socket = this.socket
    this.socket = null
    socket?.stop()
    this.api.stop()
    const messenger = this.messenger
    const engine = this.engine
    messenger?.stop?.()
    this.messenger = null
    this.profiles = null
    this.engine = null
    // the deliveries already queued still decrypt; then the engine's module objects go
    if (engine?.close) {
      const close = engine.close.bind(engine)
      void (messenger?.idle?.() ?? Promise.resolve())
        .catch(() => {})
        .then(close)
        .catch(() => {})
    }
  }

  useHere(): void {
    this.socket?.start()
  }

  /** Stops the session and forgets its tokens, user, device and cached member lists. */
  private async forgetSession(): Promise<void> {
    this.stop()
    const user = this.user
    const db = this.db
    this.user = null
    this.api.setTokens(null)
    // The store about to be wiped then holds no session, even when its deletion is blocked.
    if (user && db) {
      const record: SessionRecord = { user, device_id: this.deviceId, tokens: null }
      await db.setKV('session', record).catch(() => undefined)
    }
    this.deviceId = ''
    this.members.clear()
  }

  async wipeLocal(): Promise<void> {
    this.db?.close()
    this.db = null
    await LocalDb.destroy(this.dbName)
    await wipeKeystore()
  }

  async logout(tellServer = true): Promise<void> {
    if (tellServer) await this.api.logout().catch(() => undefined)
    await this.forgetSession()
    await this.wipeLocal()
  }

  // ---- preferences ----

  setReadReceipts(on: boolean): void {
    writeSwitch(READ_RECEIPTS_KEY, on)
    void this.pushPrefs()
  }

  setTyping(on: boolean): void {
    writeSwitch(TYPING_KEY, on)
    void this.pushPrefs()
  }

  async pushPrefs(): Promise<void> {
    const messenger = this.messenger
    if (!messenger) return
    const record: PrefsRecord = { read_receipts: readReceiptsOn(), typing: typingOn(), ts: this.now() }
    await messenger.syncPrefs(record).catch((e: unknown) => this.emit('error', e))
  }

  async resendPrefs(): Promise<void> {
    const messenger = this.messenger
    const db = this.db
    if (!messenger || !db) return
    try {
      const record = await db.getKV<PrefsRecord>('prefs')
      if (record) await messenger.syncPrefs(record)
    } catch (e) {
      this.emit('error', e)
    }
  }

  private onPrefs(record: PrefsRecord): void {
    writeSwitch(READ_RECEIPTS_KEY, record.read_receipts === true)
    if (typeof record.typing === 'boolean') writeSwitch(TYPING_KEY, record.typing)
    this.emit('prefs', record)
  }

  // ---- time zone and profile keys ----

  /** The zone my contacts see: this device's when sharing is on, else none. */
  sharedZone(): string {
    return shareTzOn() ? this.localZone() : ''
  }

  checkZone(force = false): void {
    const zone = this.sharedZone()
    if (!force && zone === this.lastZone) return
    this.lastZone = zone
    this.emit('zone', zone)
    void this.syncZone(true)
  }

  async syncZone(force = false): Promise<void> {
    const messenger = this.messenger
    if (!messenger || !this.socket?.connected) return
    try {
      await messenger.syncProfiles?.(this.contactIds(), force)
      if (this.messenger === messenger) await messenger.syncProfileKeys?.(this.contactIds())
    } catch (e) {
      this.emit('error', e)
    }
  }

  async syncProfileKeys(force = false): Promise<void> {
    const messenger = this.messenger
    if (!messenger || !this.socket?.connected) return
    try {
      await messenger.syncProfileKeys?.(this.contactIds(), force)
    } catch (e) {
      this.emit('error', e)
    }
  }

  // ---- server events ----

  onServerEvent(event: ServerEvent): void {
    if (event.kind === 'devices_changed' && this.user && event.user_id === this.user.id) {
      void this.resendPrefs()
    }
    if (event.kind === 'group_updated' && typeof event.group_id === 'string') {
      this.members.delete(event.group_id)
    }
    if (event.kind === 'device_revoked' && event.device_id === this.deviceId && this.deviceId !== '') {
      this.emit('authLost', 'revoked')
      return
    }
    this.emit('event', event)
  }

  // ---- group members ----

  async groupMemberIds(groupId: string, force = false): Promise<string[]> {
    const cached = this.members.get(groupId)
    if (!force && cached && this.now() - cached.at < MEMBER_CACHE_MS) return cached.ids
    const group = await this.api.group(groupId)
    const list = Array.isArray(group?.members) ? (group.members as unknown[]) : []
    const ids: string[] = []
    const roles = new Map<string, string>()
    for (const entry of list) {
      const m = entry as { user?: { id?: unknown }; role?: unknown }
      if (typeof m?.user?.id !== 'string') continue
      ids.push(m.user.id)
      if (typeof m.role === 'string') roles.set(m.user.id, m.role)
    }
    this.members.set(groupId, { ids, roles, at: this.now() })
    return ids
  }

  async groupRole(groupId: string, userId: string): Promise<string | undefined> {
    await this.groupMemberIds(groupId)
    return this.members.get(groupId)?.roles.get(userId)
  }

  forgetGroup(groupId: string): void {
    this.members.delete(groupId)
  }
}
