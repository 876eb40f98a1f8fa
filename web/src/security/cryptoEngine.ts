import { canonicalJson } from '../app/canonicalJson'
import { newId } from '../app/ids'
import { SerialQueue } from '../app/serialQueue'
import type { MessageCrypto } from '../messaging/messageCrypto'
import type { ApiClient } from '../net/apiClient'
import type { ClaimedDevice, KeyUpload, SignedKey } from '../net/apiTypes'
import type { Account, CryptoModule, IdentityKeys, InboundGroupSession, Session } from './cryptoObjects'
import type { CryptoStore, DeviceKeys, OlmSessionRecord, OutboundGroupSessionRecord } from './cryptoStore'
import { DecryptError } from './errors'
import { IDENTITY_PAYLOAD_TAG, OTK_PAYLOAD_TAG } from './labels'

export type KeysApi = Pick<ApiClient, 'putKeys' | 'keyCount' | 'claimKeys' | 'userDevices'>

interface Freeable {
  free(): void
}

export interface CryptoEngineOptions {
  lib: CryptoModule
  store: CryptoStore
  api: KeysApi
  pickleKey: Uint8Array
  userId: string
  deviceId: string
  now?: () => number
}

/** One recipient device's Olm ciphertext in a send request. */
export interface DeviceCiphertext {
  device_id: string
  ciphertext: string
  alg: 'olm.v1'
}

export interface RoomKey {
  group_id: string
  session_id: string
  session_key: string
}

export interface GroupPrep {
  sessionId: string
  recipients: string[]
  roomKey: { msgId: string; targets: DeviceCiphertext[] } | null
}

export const NEW_ACCOUNT_KEYS = 50
export const DEVICE_LIST_TTL_MS = 300_000
const REFILL_BELOW = 10
const ROTATE_AFTER_MESSAGES = 100
const ROTATE_AFTER_MS = 604_800_000

function isText(value: unknown): value is string {
  return typeof value === 'string'
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text)
    return isObject(value) ? value : null
  } catch {
    return null
  }
}

function isSignedKey(value: unknown): value is SignedKey {
  return isObject(value) && isText(value.key_id) && isText(value.public_key) && isText(value.signature)
}

function isClaimedDevice(value: unknown): value is ClaimedDevice {
  return (
    isObject(value) &&
    isText(value.user_id) &&
    isText(value.device_id) &&
    isText(value.identity_curve25519) &&
    isText(value.identity_ed25519)
  )
}

function distinct<T>(values: Iterable<T>): T[] {
  return [...new Set(values)]
}

function free(object: Freeable): void {
  try {
    object.free()
  } catch {
    // already freed or never valid; nothing else holds it
  }
}

/**
 * Sessions a job just made, handed on to its encryption, which stores the state it leaves. The
 * ones it does not encrypt are stored by `storeRest` at the job's end.
 */
class FreshSessions {
  readonly sessions = new Map<string, Session>()
  private readonly stored = new Set<string>()
  /** Identities of their devices being stored while the sessions are made. */
  readonly identities: Promise<unknown>[] = []

  /** Marks a session's state as stored by its encryption. */
  storedBy(deviceId: string): void {
    this.stored.add(deviceId)
  }

  storeRest(save: (deviceId: string, session: Session) => Promise<unknown>): Promise<unknown> {
    return Promise.all([...this.sessions].filter(([id]) => !this.stored.has(id)).map(([id, s]) => save(id, s)))
  }
}

/** How many session objects stay open between jobs. */
const LIVE_SESSIONS = 64

/**
 * Session objects kept open between jobs, each with the pickle of its state, so that the next
 * job on the same state skips reading the pickle again. One of another state is not answered.
 */
class LiveSessions<T extends Freeable> {
  private readonly map = new Map<string, { pickle: string; object: T }>()
  /** Once closed, nothing is kept: an object handed back is freed at once. */
  private closed = false

  /** Hands the object of this state over to the caller, who keeps it again or frees it. */
  take(key: string, pickle: string): T | undefined {
    const entry = this.map.get(key)
    if (!entry || entry.pickle !== pickle) return undefined
    this.map.delete(key)
    return entry.object
  }

  keep(key: string, pickle: string, object: T): void {
    const entry = this.map.get(key)
    if (entry && entry.object !== object) free(entry.object)
    this.map.delete(key)
    if (this.closed) {
      free(object)
      return
    }
    this.map.set(key, { pickle, object })
    if (this.map.size > LIVE_SESSIONS) {
      const [oldest, e] = this.map.entries().next().value!
      this.map.delete(oldest)
      free(e.object)
    }
  }

  /** Frees every object kept and keeps none from now on. */
  close(): void {
    this.closed = true
    for (const e of this.map.values()) free(e.object)
    this.map.clear()
  }
}

/**
 * This device's Olm account and all of the client's end-to-end encryption. Every job runs on one
 * serial queue, so no two jobs touch the account, the sessions or the module at once.
 */
export class CryptoEngine implements MessageCrypto {
  readonly userId: string
  readonly deviceId: string
  private readonly lib: CryptoModule
  private readonly store: CryptoStore
  private readonly api: KeysApi
  private readonly key: Uint8Array
  private readonly now: () => number
  private readonly mutex = new SerialQueue()
  private live: Freeable[] = []
  private account: Account | null = null
  private closed = false
  private readonly deviceLists = new Map<string, { ids: string[]; at: number }>()
  private refillWanted = false
  /** Devices claimed once already to complete a pinned identity. */
  private readonly identityClaimed = new Set<string>()
  private readonly liveOlm = new LiveSessions<Session>()
  private readonly liveGroups = new LiveSessions<InboundGroupSession>()
  identity: IdentityKeys = { curve25519: '', ed25519: '' }

  constructor(options: CryptoEngineOptions) {
    this.userId = options.userId
    this.deviceId = options.deviceId
    this.lib = options.lib
    this.store = options.store
    this.api = options.api
    this.key = options.pickleKey
    this.now = options.now ?? Date.now
  }

  /** Runs `job` after every earlier job; module objects registered during it are freed at its end. */
  run<T>(job: () => Promise<T>): Promise<T> {
    return this.mutex.run(async () => {
      try {
        return await job()
      } finally {
        const made = this.live
        this.live = []
        for (const object of made) free(object)
      }
    })
  }

  /** Registers a module object for freeing at the end of the current job. */
  private t<T extends Freeable>(object: T): T {
    this.live.push(object)
    return object
  }

  /** Takes a registered object out of the job's list: it outlives the job. */
  private keepAlive(object: Freeable): void {
    this.live = this.live.filter((o) => o !== object)
  }

  init(): Promise<{ created: boolean }> {
    return this.run(async () => {
      if (this.closed) throw new Error('crypto engine closed')
      const pickle = await this.store.getAccount()
      this.account?.free()
      this.account = null
      let created = false
      if (pickle !== undefined) {
        this.account = this.lib.accountFromPickle(pickle, this.key)
      } else {
        const account = this.lib.newAccount()
        try {
          account.generateOneTimeKeys(NEW_ACCOUNT_KEYS)
          account.generateFallbackKey()
          this.account = account
          await this.saveAccount()
        } catch (err) {
          this.account = null
          account.free()
          throw err
        }
        created = true
      }
      this.identity = this.account.identityKeys()
      await this.publish()
      return { created }
    })
  }

  private acct(): Account {
    if (this.closed) throw new Error('crypto engine closed')
    if (!this.account) throw new Error('crypto engine not initialised')
    return this.account
  }

  /**
   * Frees the account and the session objects kept open, after the jobs queued so far; for a
   * dropped engine (sign-out, another account). Jobs after it that need the account fail.
   */
  close(): Promise<void> {
    return this.run(async () => {
      this.closed = true
      this.liveOlm.close()
      this.liveGroups.close()
      this.account?.free()
      this.account = null
    })
  }

  private async saveAccount(): Promise<void> {
    await this.store.putAccount(this.acct().pickle(this.key))
  }

  private signedKey(keyId: string, publicKey: string): SignedKey {
    const payload = { algorithm: OTK_PAYLOAD_TAG, device_id: this.deviceId, key_id: keyId, public_key: publicKey }
    return { key_id: keyId, public_key: publicKey, signature: this.acct().sign(canonicalJson(payload)) }
  }

  private async publish(): Promise<number> {
    const account = this.acct()
    const oneTime = Object.entries(account.oneTimeKeys()).map(([id, key]) => this.signedKey(id, key))
    const fallback = Object.entries(account.fallbackKey())[0]
    const identity = {
      algorithm: IDENTITY_PAYLOAD_TAG,
      curve25519: this.identity.curve25519,
      device_id: this.deviceId,
      ed25519: this.identity.ed25519,
      user_id: this.userId,
    }
    const upload: KeyUpload = {
      identity_curve25519: this.identity.curve25519,
      identity_ed25519: this.identity.ed25519,
      signature: account.sign(canonicalJson(identity)),
      one_time_keys: oneTime,
    }
    if (fallback) upload.fallback_key = this.signedKey(fallback[0], fallback[1])
    const answer = await this.api.putKeys(upload)
    account.markKeysAsPublished()
    await this.saveAccount()
    return answer.one_time_key_count
  }

  /** Tops up the server's one-time keys when fewer than 10 are left; answers how many were made. */
  refillKeys(): Promise<number> {
    return this.run(async () => {
      this.refillWanted = false
      const reported = await this.api.keyCount()
      const count = typeof reported === 'number' && Number.isFinite(reported) ? reported : 0
      if (count >= REFILL_BELOW) return 0
      const account = this.acct()
      const n = Math.max(0, Math.min(NEW_ACCOUNT_KEYS - count, Math.floor(account.maxOneTimeKeys() / 2)))
      account.generateOneTimeKeys(n)
      if (count <= 0) account.generateFallbackKey()
      await this.publish()
      return n
    })
  }

  /** Set when an incoming first message used up a one-time key. */
  get needsRefill(): boolean {
    return this.refillWanted
  }

  private async deviceIds(userId: string): Promise<string[]> {
    const cached = this.deviceLists.get(userId)
    if (cached && this.now() - cached.at < DEVICE_LIST_TTL_MS) return cached.ids
    const answer = await this.api.userDevices(userId)
    const ids = distinct((Array.isArray(answer) ? answer : []).filter(isText)).filter((id) => id !== this.deviceId)
    this.deviceLists.set(userId, { ids, at: this.now() })
    return ids
  }

  /** Drops the cached device lists of these users, or of everyone. */
  forgetDevices(userIds?: string[]): void {
    if (!userIds) this.deviceLists.clear()
    else for (const id of userIds) this.deviceLists.delete(id)
  }

  /**
   * Trust on first use: a claimed device is accepted when its identity is signed by its own
   * Ed25519 key and agrees with what this device stored for it before, owner included.
   */
  private async acceptClaimed(claimed: ClaimedDevice, writes?: Promise<unknown>[]): Promise<boolean> {
    const payload = canonicalJson({
      algorithm: IDENTITY_PAYLOAD_TAG,
      curve25519: claimed.identity_curve25519,
      device_id: claimed.device_id,
      ed25519: claimed.identity_ed25519,
      user_id: claimed.user_id,
    })
    if (!isText(claimed.signature) || !this.lib.verifyEd25519(claimed.identity_ed25519, payload, claimed.signature)) {
      return false
    }
    const stored = await this.store.getDeviceKeys(claimed.device_id)
    if (stored) {
      if (stored.user_id !== claimed.user_id || stored.curve25519 !== claimed.identity_curve25519) return false
      if (stored.ed25519 === claimed.identity_ed25519) return true
      // A key pinned from a first message carries no Ed25519 key yet; the signed claim completes it.
      if (stored.ed25519 !== '') return false
    }
    const written = this.store.putDeviceKeys({
      user_id: claimed.user_id,
      device_id: claimed.device_id,
      curve25519: claimed.identity_curve25519,
      ed25519: claimed.identity_ed25519,
    })
    // with `writes`, the caller awaits the write before any session made meanwhile is used
    if (writes) {
      written.catch(() => {})
      writes.push(written)
    } else {
      await written
    }
    return true
  }

  private async latestSession(deviceId: string): Promise<OlmSessionRecord | undefined> {
    let latest: OlmSessionRecord | undefined
    for (const record of await this.store.getOlmSessions(deviceId)) {
      if (!latest || record.updated_at > latest.updated_at) latest = record
    }
    return latest
  }

  /** Stores a session's state; answers the pickle written. */
  private async saveSession(deviceId: string, session: Session, held = false): Promise<string> {
    const record = {
      device_id: deviceId,
      session_id: session.sessionId(),
      pickle: session.pickle(this.key),
      updated_at: this.now(),
    }
    if (held && this.store.holdOlmSession) this.store.holdOlmSession(record)
    else await this.store.putOlmSession(record)
    return record.pickle
  }

  /**
   * Users of a group send whose devices the claim itself names: no list cached and no device of
   * theirs known, so each of their devices lacks a session and they are claimed in any case.
   */
  private async unlisted(users: string[]): Promise<Set<string>> {
    const now = this.now()
    const open = users.filter((id) => {
      const cached = this.deviceLists.get(id)
      return !cached || now - cached.at >= DEVICE_LIST_TTL_MS
    })
    const known = await Promise.all(open.map((id) => this.store.listDeviceKeys(id)))
    return new Set(open.filter((_, i) => known[i]!.length === 0))
  }

  /**
   * Answers the devices of these users that have an Olm session, claiming keys for the others.
   * With `completeIdentities`, devices whose stored identity lacks its signed Ed25519 key are
   * claimed too, so that the key gets stored. For a group, users none of whose devices is known
   * yet are claimed without asking their device lists first: the claim answers every device of
   * theirs, and its answer is cached as their list.
   */
  private async ensureOlm(
    userIds: string[],
    groupId?: string,
    completeIdentities = false,
    fresh?: FreshSessions,
  ): Promise<string[]> {
    const ready: string[] = []
    const missing = new Map<string, string>()
    const incomplete = new Map<string, string>()
    const toClaim = new Set<string>()
    // The lookups overlap: one device list per user, then one session and key read per device.
    const users = distinct(userIds)
    const byClaim = groupId !== undefined ? await this.unlisted(users) : new Set<string>()
    const listed = users.filter((id) => !byClaim.has(id))
    const lists = await Promise.all(listed.map((userId) => this.deviceIds(userId)))
    const candidates: { id: string; userId: string }[] = []
    const named = new Set<string>()
    listed.forEach((userId, i) => {
      for (const id of lists[i]!) {
        if (named.has(id)) continue
        named.add(id)
        candidates.push({ id, userId })
      }
    })
    const hasSession = async (id: string) => (await this.store.getOlmSessions(id)).length > 0
    const found = await Promise.all(
      candidates.map(async ({ id }) => {
        const has = await hasSession(id)
        return { has, keys: has && completeIdentities ? await this.store.getDeviceKeys(id) : undefined }
      }),
    )
    candidates.forEach(({ id, userId }, i) => {
      const { has, keys } = found[i]!
      if (!has) {
        missing.set(id, userId)
        toClaim.add(userId)
        return
      }
      ready.push(id)
      // one claim per device and engine: each claim uses up one of the peer's keys
      if (completeIdentities && (!keys || keys.ed25519 === '') && !this.identityClaimed.has(id)) {
        this.identityClaimed.add(id)
        incomplete.set(id, userId)
        toClaim.add(userId)
      }
    })
    for (const id of byClaim) toClaim.add(id)
    if (toClaim.size === 0) return ready
    const asked = this.now()
    const answer = await this.api.claimKeys([...toClaim], groupId)
    const completing: ClaimedDevice[] = []
    const opening: ClaimedDevice[] = []
    const entries = (Array.isArray(answer) ? answer : []).filter(
      (claimed): claimed is ClaimedDevice => isClaimedDevice(claimed) && claimed.device_id !== this.deviceId,
    )
    // For users claimed without a list, the answer is the list: a device it names under two
    // of them is taken for neither.
    const claimedBy = new Map<string, string | null>()
    for (const { device_id: id, user_id: userId } of entries) {
      if (!byClaim.has(userId) || named.has(id)) continue
      const before = claimedBy.get(id)
      claimedBy.set(id, before === undefined || before === userId ? userId : null)
    }
    const claimedLists = new Map([...byClaim].map((id) => [id, [] as string[]]))
    // devices the claim named for a user claimed without a list, in the answer's order
    const unlistedClaims: ClaimedDevice[] = []
    for (const claimed of entries) {
      const id = claimed.device_id
      if (incomplete.get(id) === claimed.user_id) {
        incomplete.delete(id)
        completing.push(claimed)
        continue
      }
      if (claimedBy.has(id)) {
        if (claimedBy.get(id) !== claimed.user_id) continue
        claimedBy.delete(id)
        claimedLists.get(claimed.user_id)!.push(id)
        unlistedClaims.push(claimed)
        continue
      }
      // Only the user whose device list named the device may speak for it.
      if (missing.get(id) !== claimed.user_id) continue
      missing.delete(id)
      opening.push(claimed)
    }
    // an answer without a device list leaves the users to be claimed again
    if (Array.isArray(answer)) {
      for (const [userId, ids] of claimedLists) this.deviceLists.set(userId, { ids, at: asked })
    }
    // a device the claim names may still hold a session (one this device answered): it is ready
    const held = await Promise.all(unlistedClaims.map((claimed) => hasSession(claimed.device_id)))
    unlistedClaims.forEach((claimed, i) => {
      if (held[i]) ready.push(claimed.device_id)
      else opening.push(claimed)
    })
    const opened = await Promise.all([
      ...completing.map(async (claimed) => void (await this.acceptClaimed(claimed))),
      ...opening.map((claimed) => this.openOutbound(claimed, fresh)),
    ])
    if (fresh) await Promise.all(fresh.identities)
    return [...ready, ...opened.filter(isText)]
  }

  /**
   * A new outbound session from a claimed key, stored, or with `fresh` handed on unstored to the
   * job's encryption; answers its device id, or nothing.
   */
  private async openOutbound(claimed: ClaimedDevice, fresh?: FreshSessions): Promise<string | undefined> {
    const id = claimed.device_id
    if (!(await this.acceptClaimed(claimed, fresh?.identities))) return undefined
    const key = claimed.one_time_key ?? claimed.fallback_key
    if (!isSignedKey(key)) return undefined
    const payload = canonicalJson({
      algorithm: OTK_PAYLOAD_TAG,
      device_id: id,
      key_id: key.key_id,
      public_key: key.public_key,
    })
    if (!this.lib.verifyEd25519(claimed.identity_ed25519, payload, key.signature)) return undefined
    let session: Session
    try {
      session = this.t(this.acct().createOutboundSession(claimed.identity_curve25519, key.public_key))
    } catch {
      return undefined
    }
    if (fresh) fresh.sessions.set(id, session)
    else await this.saveSession(id, session)
    return id
  }

  /** Device ids of these users with an Olm session, claiming keys where needed. */
  ensureSessions(userIds: string[]): Promise<string[]> {
    return this.run(() => this.ensureOlm(userIds, undefined, true))
  }

  /** The identities this device trusts for a user's devices. */
  listDeviceKeys(userId: string): Promise<DeviceKeys[]> {
    return this.store.listDeviceKeys(userId)
  }

  /**
   * One ciphertext per device with a session; the sessions are read and stored again side by
   * side. `fresh` holds sessions just made, which need no read; their state is stored here.
   */
  private async olmEncryptTo(
    deviceIds: string[],
    plaintext: string,
    fresh?: FreshSessions,
  ): Promise<DeviceCiphertext[]> {
    const sessions = await Promise.all(
      deviceIds.map(async (id) => {
        const made = fresh?.sessions.get(id)
        if (made) return made
        const record = await this.latestSession(id)
        return record ? this.t(this.lib.sessionFromPickle(record.pickle, this.key)) : undefined
      }),
    )
    const out: DeviceCiphertext[] = []
    const saves: Promise<unknown>[] = []
    deviceIds.forEach((id, i) => {
      const session = sessions[i]
      if (!session) return
      const message = session.encrypt(plaintext)
      fresh?.storedBy(id)
      saves.push(this.saveSession(id, session))
      const senderKey = this.identity.curve25519
      const ciphertext = JSON.stringify({ type: message.type, body: message.body, sender_key: senderKey })
      out.push({ device_id: id, ciphertext, alg: 'olm.v1' })
    })
    await Promise.all(saves)
    return out
  }

  /** One Olm ciphertext per device of these users (this device never among them). */
  encryptForUsers(
    userIds: string[],
    plaintext: string,
    groupId?: string,
    filter?: (deviceId: string) => boolean,
  ): Promise<DeviceCiphertext[]> {
    return this.run(async () => {
      const fresh = new FreshSessions()
      const ready = await this.ensureOlm(userIds, groupId, false, fresh)
      const out = await this.olmEncryptTo(filter ? ready.filter(filter) : ready, plaintext, fresh)
      await fresh.storeRest((id, session) => this.saveSession(id, session))
      return out
    })
  }

  decryptOlm(senderUserId: string, senderDeviceId: string, ciphertext: string): Promise<string> {
    return this.run(async () => {
      const message = parseObject(ciphertext)
      const type = message?.type
      if (!message || !isText(message.body) || !isText(message.sender_key) || (type !== 0 && type !== 1)) {
        throw new DecryptError('bad_format', 'not an Olm message')
      }
      const { body, sender_key: senderKey } = message
      const trusted = await this.store.getDeviceKeys(senderDeviceId)
      if (trusted && (trusted.curve25519 !== senderKey || trusted.user_id !== senderUserId)) {
        throw new DecryptError('identity_mismatch', 'sender identity key does not match')
      }
      const records = (await this.store.getOlmSessions(senderDeviceId)).sort((a, b) => b.updated_at - a.updated_at)
      let matchedError: unknown
      for (const record of records) {
        const liveKey = JSON.stringify([senderDeviceId, record.session_id])
        // freed with the job unless kept again below, so a failed attempt leaves no object behind
        const session = this.t(
          this.liveOlm.take(liveKey, record.pickle) ?? this.lib.sessionFromPickle(record.pickle, this.key),
        )
        if (type === 0 && !session.matchesPreKey(senderKey, type, body)) {
          this.keepAlive(session)
          this.liveOlm.keep(liveKey, record.pickle, session)
          continue
        }
        let plaintext: string
        try {
          plaintext = session.decrypt(type, body)
        } catch (err) {
          matchedError ??= err
          continue
        }
        // A re-delivery after a crash must still open with the state before this message, so
        // the new state is written with the delivery's own records, not here.
        const pickle = await this.saveSession(senderDeviceId, session, true)
        this.keepAlive(session)
        this.liveOlm.keep(liveKey, pickle, session)
        return plaintext
      }
      if (type === 1) throw new DecryptError('no_session', 'no Olm session can decrypt this message')
      // A pre-key message of a stored session that no longer opens (a replay): a new inbound
      // session would carry the same id and overwrite the stored one with its first state.
      if (matchedError !== undefined) throw matchedError
      const made = this.acct().createInboundSession(senderKey, type, body)
      const session = this.t(made.session)
      // The session first: should the account write fail, the one-time key survives with it.
      await this.saveSession(senderDeviceId, session)
      await this.saveAccount()
      if (!trusted) {
        // Pin the first key this device spoke with; a signed claim adds its Ed25519 key later.
        await this.store.putDeviceKeys({
          user_id: senderUserId,
          device_id: senderDeviceId,
          curve25519: senderKey,
          ed25519: '',
        })
      }
      this.refillWanted = true
      return made.plaintext
    })
  }

  /** Whether the group's outbound session must be replaced before the next message. */
  needsRotation(record: OutboundGroupSessionRecord, memberIds: string[], readyDevices: string[]): boolean {
    if (record.message_count >= ROTATE_AFTER_MESSAGES) return true
    if (this.now() - record.created_at >= ROTATE_AFTER_MS) return true
    const members = new Set(memberIds)
    const before = new Set(record.member_ids ?? [])
    if (members.size !== before.size || [...before].some((id) => !members.has(id))) return true
    const ready = new Set(readyDevices)
    return record.shared_with.some((id) => !ready.has(id))
  }

  prepareGroup(groupId: string, memberIds: string[]): Promise<GroupPrep> {
    return this.run(async () => {
      const users = [...distinct(memberIds).filter((id) => id !== this.userId), this.userId]
      const fresh = new FreshSessions()
      const ready = await this.ensureOlm(users, groupId, false, fresh)
      let record = await this.store.getOutboundGroup(groupId)
      if (record && this.needsRotation(record, memberIds, ready)) record = undefined
      const writes: Promise<unknown>[] = []
      if (!record) {
        const made = this.t(this.lib.newOutboundGroup())
        record = {
          group_id: groupId,
          session_id: made.sessionId(),
          pickle: made.pickle(this.key),
          created_at: this.now(),
          message_count: 0,
          shared_with: [],
          member_ids: distinct(memberIds),
        }
        // written while the room key is encrypted; the job ends once it is stored
        const written = this.store.putOutboundGroup(record)
        written.catch(() => {})
        writes.push(written)
      }
      const shared = new Set(record.shared_with)
      const lacking = ready.filter((id) => !shared.has(id))
      let roomKey: GroupPrep['roomKey'] = null
      if (lacking.length > 0) {
        const session = this.t(this.lib.outboundGroupFromPickle(record.pickle, this.key))
        const ts = this.now()
        const body: RoomKey = { group_id: groupId, session_id: record.session_id, session_key: session.sessionKey() }
        const envelope = {
          v: 1,
          id: newId(ts),
          conv: 'g:' + groupId,
          type: 'room_key',
          sender: this.userId,
          sender_device: this.deviceId,
          body,
          ts,
        }
        const targets = await this.olmEncryptTo(lacking, JSON.stringify(envelope), fresh)
        roomKey = { msgId: envelope.id, targets }
      }
      const targeted = new Set(roomKey?.targets.map((t) => t.device_id))
      const recipients = ready.filter((id) => shared.has(id) || targeted.has(id))
      writes.push(fresh.storeRest((id, session) => this.saveSession(id, session)))
      await Promise.all(writes)
      return { sessionId: record.session_id, recipients, roomKey }
    })
  }

  /** Records that these devices received the session key, unless the session was replaced since. */
  markShared(groupId: string, sessionId: string, deviceIds: string[]): Promise<void> {
    return this.run(async () => {
      const record = await this.store.getOutboundGroup(groupId)
      if (!record || record.session_id !== sessionId) return
      await this.store.putOutboundGroup({ ...record, shared_with: distinct([...record.shared_with, ...deviceIds]) })
    })
  }

  discardGroupSession(groupId: string): Promise<void> {
    return this.run(() => this.store.deleteOutboundGroup(groupId))
  }

  encryptGroup(groupId: string, plaintext: string): Promise<string> {
    return this.run(async () => {
      const record = await this.store.getOutboundGroup(groupId)
      if (!record) throw new Error('no outbound group session; call prepareGroup first')
      const session = this.t(this.lib.outboundGroupFromPickle(record.pickle, this.key))
      const body = session.encrypt(plaintext)
      await this.store.putOutboundGroup({
        ...record,
        pickle: session.pickle(this.key),
        message_count: record.message_count + 1,
      })
      return JSON.stringify({ session_id: record.session_id, body })
    })
  }

  receiveRoomKey(senderUser: string, senderDevice: string, conv: string, body: unknown): Promise<string> {
    return this.run(async () => {
      const key = isObject(body) ? body : {}
      const groupId = key.group_id
      const sessionKey = key.session_key
      if (!isText(groupId) || !isText(sessionKey) || conv !== 'g:' + groupId) {
        throw new DecryptError('wrong_group', 'room key does not match its conversation')
      }
      const session = this.t(this.lib.newInboundGroup(sessionKey))
      const sessionId = session.sessionId()
      if (key.session_id !== sessionId) throw new DecryptError('bad_format', 'room key session id mismatch')
      const stored = await this.store.getInboundGroup(sessionId)
      if (stored) {
        if (stored.sender_device !== senderDevice || stored.sender_user !== senderUser) {
          throw new DecryptError('identity_mismatch', 'room key from another device')
        }
        const old = this.t(this.lib.inboundGroupFromPickle(stored.pickle, this.key))
        if (old.firstKnownIndex() <= session.firstKnownIndex()) return sessionId
      }
      const record = {
        session_id: sessionId,
        group_id: groupId,
        sender_user: senderUser,
        sender_device: senderDevice,
        pickle: session.pickle(this.key),
      }
      // written with the records of the delivery that brought it, before its acknowledgement
      if (this.store.holdInboundGroup) this.store.holdInboundGroup(record)
      else await this.store.putInboundGroup(record)
      return sessionId
    })
  }

  /** Opens a group message; only the user and device that sent the room key may use its session. */
  decryptGroup(
    groupId: string,
    senderUser: string,
    senderDevice: string,
    ciphertext: string,
  ): Promise<{ plaintext: string; sessionId: string }> {
    return this.run(async () => {
      const message = parseObject(ciphertext)
      if (!message || !isText(message.session_id) || !isText(message.body)) {
        throw new DecryptError('bad_format', 'not a Megolm message')
      }
      const sessionId = message.session_id
      const record = await this.store.getInboundGroup(sessionId)
      if (!record) throw new DecryptError('missing_room_key', 'room key not received yet')
      if (record.group_id !== groupId) throw new DecryptError('wrong_group', 'session belongs to another group')
      if (record.sender_device !== senderDevice) {
        throw new DecryptError('identity_mismatch', 'session belongs to another device')
      }
      if (record.sender_user !== senderUser) {
        throw new DecryptError('identity_mismatch', 'session belongs to another user')
      }
      const session = this.t(
        this.liveGroups.take(sessionId, record.pickle) ?? this.lib.inboundGroupFromPickle(record.pickle, this.key),
      )
      const { plaintext } = session.decrypt(message.body)
      this.keepAlive(session)
      this.liveGroups.keep(sessionId, record.pickle, session)
      return { plaintext, sessionId }
    })
  }

  /** The `session_id` of a group ciphertext, or null when the text is not one. */
  static megolmSessionId(ciphertext: string): string | null {
    const message = parseObject(ciphertext)
    return message && isText(message.session_id) ? message.session_id : null
  }
}
