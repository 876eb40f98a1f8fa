import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { SerialQueue } from '../app/serialQueue'
import { AttachmentError } from '../messaging/attachmentCipher'
import { downloadAttachment, uploadAttachment } from '../messaging/media/transfer'
import type { ApiClient } from '../net/apiClient'
import { ApiError } from '../net/apiError'
import type { Json } from '../net/apiTypes'
import {
  decryptProfile,
  encryptProfile,
  profileKeyId,
  type AvatarRef,
  type ProfileKey,
  type ProfilePlain,
} from './profileCrypto'

/** The server's copy of a user's profile; version 0 means none. */
export interface CipherProfile {
  version: number
  kid: string
  data: string
  avatar_file_id?: string
}

export interface ProfileCacheEntry {
  version: number
  kid: string
  name: string
  avatar?: AvatarRef
}

type PeerKey = ProfileKey & { ts: number }

export type ProfileApi = Pick<
  ApiClient,
  'myCipherProfile' | 'putCipherProfile' | 'userCipherProfile' | 'createUpload' | 'downloadUrl'
>
/** The kv part of the local database. */
export interface ProfileDb {
  getKV<T = unknown>(key: string): Promise<T | undefined>
  setKV(key: string, value: unknown): Promise<void>
  delKV(key: string): Promise<void>
}

export interface ProfileManagerOptions {
  userId: string
  api: ProfileApi
  db: ProfileDb
  onChange?: (userId: string) => void
  onKeyChanged?: () => void
  fetchFn?: typeof fetch
}

export const MAX_AVATAR_BYTES = 1_048_512
const KV_MINE = 'profile_key_mine'
const KV_KEYS = 'profile_keys'
const KV_CACHE = 'profile_cache'
const KV_AVATAR = 'profile_avatar:'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Reads a server copy; anything without a positive whole version counts as none. */
function readCopy(answer: unknown): CipherProfile {
  if (!isObject(answer)) return { version: 0, kid: '', data: '' }
  const { version, kid, data, avatar_file_id: avatar } = answer
  if (typeof version !== 'number' || !Number.isSafeInteger(version) || version <= 0) {
    return { version: 0, kid: '', data: '' }
  }
  const copy: CipherProfile = {
    version,
    kid: typeof kid === 'string' ? kid : '',
    data: typeof data === 'string' ? data : '',
  }
  if (typeof avatar === 'string') copy.avatar_file_id = avatar
  return copy
}

function newProfileKey(): string {
  const raw = crypto.getRandomValues(new Uint8Array(32))
  const text = bytesToBase64(raw)
  raw.fill(0)
  return text
}

/** Encrypted profiles: this user's own, published under its profile key, and the peers' it can open. */
export class ProfileManager {
  readonly fetchFn: typeof fetch
  private readonly userId: string
  private readonly api: ProfileApi
  private readonly db: ProfileDb
  private readonly onChange: (userId: string) => void
  private readonly onKeyChanged: () => void
  private readonly lock = new SerialQueue()
  private mine: ProfileKey | undefined
  private readonly keys = new Map<string, PeerKey>()
  private readonly cache = new Map<string, ProfileCacheEntry>()
  private loaded: Promise<void> | null = null
  private readonly refreshing = new Map<string, Promise<void>>()

  constructor(options: ProfileManagerOptions) {
    this.userId = options.userId
    this.api = options.api
    this.db = options.db
    this.onChange = options.onChange ?? (() => {})
    this.onKeyChanged = options.onKeyChanged ?? (() => {})
    this.fetchFn = options.fetchFn ?? ((input, init) => globalThis.fetch(input, init))
  }

  load(): Promise<void> {
    this.loaded ??= (async () => {
      const [mine, keys, cache] = await Promise.all([
        this.db.getKV<ProfileKey>(KV_MINE),
        this.db.getKV<Record<string, PeerKey>>(KV_KEYS),
        this.db.getKV<Record<string, ProfileCacheEntry>>(KV_CACHE),
      ])
      this.mine = mine
      for (const [id, key] of Object.entries(keys ?? {})) this.keys.set(id, key)
      for (const [id, entry] of Object.entries(cache ?? {})) this.cache.set(id, entry)
    })().catch((err: unknown) => {
      this.loaded = null
      throw err
    })
    return this.loaded
  }

  current(): ProfileKey | undefined {
    return this.mine
  }

  profile(userId: string): ProfileCacheEntry | undefined {
    return this.cache.get(userId)
  }

  async avatar(userId: string): Promise<Uint8Array | null> {
    const text = await this.db.getKV<string>(KV_AVATAR + userId)
    return text ? base64ToBytes(text) : null
  }

  async saveMine(key: ProfileKey): Promise<void> {
    this.mine = { key: key.key, version: key.version }
    await this.db.setKV(KV_MINE, this.mine)
  }

  /** Sets or removes a user's entry; avatar bytes are written only when given (null clears them). */
  async saveCache(userId: string, entry: ProfileCacheEntry | undefined, avatarBytes?: Uint8Array | null) {
    if (entry) this.cache.set(userId, entry)
    else this.cache.delete(userId)
    await this.db.setKV(KV_CACHE, Object.fromEntries(this.cache))
    if (avatarBytes !== undefined) {
      await this.db.setKV(KV_AVATAR + userId, avatarBytes ? bytesToBase64(avatarBytes) : '')
    }
    this.onChange(userId)
  }

  /** Decrypts a server copy with the first candidate key whose id it names, else null. */
  async open(userId: string, copy: CipherProfile, keys: ProfileKey[]): Promise<ProfilePlain | null> {
    for (const key of keys) {
      if (profileKeyId(key.key) !== copy.kid) continue
      try {
        return await decryptProfile(key.key, userId, copy.data)
      } catch {
        return null
      }
    }
    return null
  }

  /** A picture from the blob store, checked and decrypted; null on any failure. */
  async fetchAvatar(ref: AvatarRef): Promise<Uint8Array | null> {
    try {
      return await downloadAttachment(this.api, ref, { fetch: this.fetchFn })
    } catch {
      return null
    }
  }

  sameAvatar(a: AvatarRef | undefined, b: AvatarRef | undefined): boolean {
    if (!a || !b) return !a && !b
    return a.file_id === b.file_id && a.sha256 === b.sha256
  }

  private entryFor(copy: { version: number; kid: string }, plain: ProfilePlain): ProfileCacheEntry {
    const entry: ProfileCacheEntry = { version: copy.version, kid: copy.kid, name: plain.name }
    if (plain.avatar) entry.avatar = plain.avatar
    return entry
  }

  async adopt(userId: string, copy: CipherProfile, plain: ProfilePlain): Promise<void> {
    const entry = this.entryFor(copy, plain)
    const cached = this.cache.get(userId)
    const sameAvatar = cached !== undefined && this.sameAvatar(cached.avatar, entry.avatar)
    if (cached && sameAvatar && cached.version === entry.version && cached.name === entry.name) return
    if (sameAvatar) return this.saveCache(userId, entry)
    const bytes = entry.avatar ? await this.fetchAvatar(entry.avatar) : null
    if (!bytes) delete entry.avatar
    await this.saveCache(userId, entry, bytes)
  }

  /** Makes sure this user has a profile this device can open; "locked" when another key holds it. */
  ensureMine(name: string, force = false): Promise<'ok' | 'locked'> {
    return this.lock.run(async () => {
      await this.load()
      const copy = readCopy(await this.api.myCipherProfile())
      if (copy.version === 0) {
        await this.publishLocked({ name }, copy, undefined, false)
        return 'ok'
      }
      const mine = this.mine
      const plain = mine ? await this.open(this.userId, copy, [mine]) : null
      if (mine && plain) {
        if (mine.version !== copy.version) {
          await this.saveMine({ key: mine.key, version: copy.version })
          this.onKeyChanged()
        }
        await this.adopt(this.userId, copy, plain)
        return 'ok'
      }
      if (!force) return 'locked'
      await this.publishLocked({ name }, copy, undefined, true)
      return 'ok'
    })
  }

  /** Changes name or avatar: an avatar given as bytes is uploaded, null removes it. */
  update(change: { name?: string; avatar?: Uint8Array | null }): Promise<void> {
    return this.lock.run(async () => {
      await this.load()
      const copy = readCopy(await this.api.myCipherProfile())
      const opened = copy.version > 0 && this.mine ? await this.open(this.userId, copy, [this.mine]) : null
      const plain: ProfilePlain = {
        name: change.name ?? opened?.name ?? this.cache.get(this.userId)?.name ?? '',
      }
      let avatarBytes: Uint8Array | null | undefined
      if (change.avatar === undefined) {
        if (opened?.avatar) plain.avatar = opened.avatar
      } else if (change.avatar === null) {
        avatarBytes = null
      } else {
        plain.avatar = await this.uploadAvatar(change.avatar)
        avatarBytes = change.avatar
      }
      await this.publishLocked(plain, copy, avatarBytes, opened === null)
    })
  }

  async uploadAvatar(bytes: Uint8Array): Promise<AvatarRef> {
    if (bytes.length > MAX_AVATAR_BYTES) throw new AttachmentError('upload_failed', 'avatar too large')
    const ref = await uploadAttachment(this.api, { data: bytes, name: 'avatar' }, { fetch: this.fetchFn, purpose: 'avatar' })
    return { file_id: ref.file_id, key: ref.key, iv: ref.iv, sha256: ref.sha256 }
  }


  /** Publishes the own profile as the next version; call only inside the lock. */
  private async publishLocked(
    plain: ProfilePlain,
    serverCopy: CipherProfile,
    avatarBytes: Uint8Array | null | undefined,
    rotate: boolean,
  ): Promise<void> {
    const key = !this.mine || rotate ? newProfileKey() : this.mine.key
    const kid = profileKeyId(key)
    const put = async (base: number) => {
      const body: Json = { version: base + 1, kid, data: await encryptProfile(key, this.userId, plain) }
      if (plain.avatar) body.avatar_file_id = plain.avatar.file_id
      const answer = await this.api.putCipherProfile(body)
      const stored = isObject(answer) ? answer.version : undefined
      return typeof stored === 'number' ? stored : base + 1
    }
    let version: number
    try {
      version = await put(serverCopy.version)
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 409) throw err
      version = await put(readCopy(await this.api.myCipherProfile()).version)
    }
    await this.saveMine({ key, version })
    const entry = this.entryFor({ version, kid }, plain)
    const cached = this.cache.get(this.userId)
    if (avatarBytes === undefined && cached && this.sameAvatar(cached.avatar, entry.avatar)) {
      await this.saveCache(this.userId, entry)
    } else {
      await this.saveCache(this.userId, entry, avatarBytes ?? null)
    }
    this.onKeyChanged()
  }

  /** Takes in a profile key that arrived in a `profile_key` message from `userId`. */
  async onProfileKey(userId: string, key: ProfileKey, ts: number): Promise<void> {
    await this.load()
    if (userId === this.userId) {
      await this.lock.run(async () => {
        const mine = this.mine
        const keep = mine && (mine.key === key.key ? mine.version >= key.version : mine.version > key.version)
        if (!keep) await this.saveMine(key)
      })
      await this.refresh(userId)
      return
    }
    const stored = this.keys.get(userId)
    if (stored) {
      if (stored.version > key.version) return
      if (stored.version === key.version && (stored.key === key.key || stored.ts > ts)) return
    }
    this.keys.set(userId, { key: key.key, version: key.version, ts })
    await this.db.setKV(KV_KEYS, Object.fromEntries(this.keys))
    const cached = this.cache.get(userId)
    if (!cached || cached.version < key.version || cached.kid !== profileKeyId(key.key)) await this.refresh(userId)
  }

  /** Fetches and opens a user's profile; one refresh per user at a time. */
  refresh(userId: string): Promise<void> {
    const running = this.refreshing.get(userId)
    if (running) return running
    const run = this.refreshOnce(userId).finally(() => this.refreshing.delete(userId))
    this.refreshing.set(userId, run)
    return run
  }

  private async refreshOnce(userId: string): Promise<void> {
    await this.load()
    const key = userId === this.userId ? this.mine : this.keys.get(userId)
    if (!key) return
    let copy: CipherProfile
    try {
      copy = readCopy(await this.api.userCipherProfile(userId))
    } catch (err) {
      if (err instanceof ApiError && err.status === 404 && userId !== this.userId) await this.forget(userId)
      return
    }
    if (copy.version === 0) return
    const plain = await this.open(userId, copy, [key])
    if (plain) await this.adopt(userId, copy, plain)
  }

  knownUsers(): string[] {
    return [...this.keys.keys()]
  }

  async forget(userId: string): Promise<void> {
    await this.load()
    if (!this.keys.has(userId) && !this.cache.has(userId)) return
    if (this.keys.delete(userId)) await this.db.setKV(KV_KEYS, Object.fromEntries(this.keys))
    await this.saveCache(userId, undefined, null)
  }
}
