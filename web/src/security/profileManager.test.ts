import { describe, expect, it } from 'vitest'

import { bytesToBase64 } from '../app/base64'
import { ApiError } from '../net/apiError'
import type { Json } from '../net/apiTypes'
import type { ProfileKey } from './profileCrypto'
import { MAX_AVATAR_BYTES, ProfileManager, type CipherProfile, type ProfileApi, type ProfileDb } from './profileManager'

/** The profile and file endpoints in memory, shared by every user's manager. */
class FakeServer {
  readonly copies = new Map<string, CipherProfile>()
  readonly files = new Map<string, Uint8Array>()
  readonly uploads: { url: string; method: string; headers: Record<string, string> }[] = []
  puts = 0
  gets = 0
  conflicts = 0
  ticketHeaders: Record<string, string> = {}
  uploadStatus = 200
  private nextFile = 0

  api(userId: string): ProfileApi {
    return {
      myCipherProfile: async () => this.copies.get(userId) ?? { version: 0 },
      putCipherProfile: async (body: Json) => {
        this.puts++
        const current = this.copies.get(userId)?.version ?? 0
        if (this.conflicts > 0 || body.version !== current + 1) {
          this.conflicts = Math.max(0, this.conflicts - 1)
          // another device published in between
          this.copies.set(userId, { ...(this.copies.get(userId) ?? { kid: 'x', data: 'x' }), version: current + 1 })
          throw new ApiError(409, 'version_conflict', 'conflict')
        }
        this.copies.set(userId, body as unknown as CipherProfile)
        return { version: body.version }
      },
      userCipherProfile: async (id: string) => {
        this.gets++
        if (id.startsWith('gone')) throw new ApiError(404, 'not_found', 'no such user')
        return this.copies.get(id) ?? { version: 0 }
      },
      createUpload: async (size: number) => {
        const id = 'file-' + ++this.nextFile
        return { file_id: id, upload_url: 'https://files.test/up/' + id, headers: this.ticketHeaders, size }
      },
      downloadUrl: async (id: string) => ({ download_url: 'https://files.test/down/' + id }),
    }
  }

  fetch: typeof fetch = async (input, init) => {
    const url = String(input)
    if (url.startsWith('https://files.test/up/')) {
      this.uploads.push({ url, method: init?.method ?? 'GET', headers: init?.headers as Record<string, string> })
      if (this.uploadStatus !== 200) return new Response(null, { status: this.uploadStatus })
      this.files.set(url.slice('https://files.test/up/'.length), new Uint8Array(init!.body as Uint8Array))
      return new Response(null, { status: 200 })
    }
    const file = this.files.get(url.slice('https://files.test/down/'.length))
    return file ? new Response(file.slice()) : new Response(null, { status: 404 })
  }
}

function memoryDb(): ProfileDb & { kv: Map<string, unknown> } {
  const kv = new Map<string, unknown>()
  return {
    kv,
    getKV: async <T>(key: string) => structuredClone(kv.get(key)) as T | undefined,
    setKV: async (key: string, value: unknown) => void kv.set(key, structuredClone(value)),
    delKV: async (key: string) => void kv.delete(key),
  }
}

function manager(server: FakeServer, userId: string, db = memoryDb()) {
  const changes: string[] = []
  let keyChanges = 0
  const m = new ProfileManager({
    userId,
    api: server.api(userId),
    db,
    fetchFn: server.fetch,
    onChange: (id) => changes.push(id),
    onKeyChanged: () => keyChanges++,
  })
  return { m, db, changes, keyChanges: () => keyChanges }
}

const key = (fill: number, version: number): ProfileKey => ({ key: bytesToBase64(new Uint8Array(32).fill(fill)), version })
const picture = new Uint8Array([1, 2, 3, 4, 5])

describe('ProfileManager', () => {
  it('publishes name and avatar, and a contact with the key opens both', async () => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    const bob = manager(server, 'bob')
    expect(await alice.m.ensureMine('Alice')).toBe('ok')
    await alice.m.update({ avatar: picture })
    const mine = alice.m.current()!
    expect(mine.version).toBe(2)
    expect(alice.keyChanges()).toBe(2)
    expect(await alice.m.avatar('alice')).toEqual(picture)

    await bob.m.onProfileKey('alice', mine, 1)
    expect(bob.m.profile('alice')).toMatchObject({ version: 2, name: 'Alice', avatar: { file_id: 'file-1' } })
    expect(await bob.m.avatar('alice')).toEqual(picture)
    expect(bob.changes).toEqual(['alice'])
    expect(bob.m.knownUsers()).toEqual(['alice'])

    // the avatar removed: the peer drops its bytes
    await alice.m.update({ avatar: null })
    await bob.m.onProfileKey('alice', alice.m.current()!, 2)
    expect(bob.m.profile('alice')).toEqual({ version: 3, kid: server.copies.get('alice')!.kid, name: 'Alice' })
    expect(await bob.m.avatar('alice')).toBeNull()
  })

  it('drops an avatar whose file was changed on the server', async () => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    await alice.m.update({ name: 'Alice', avatar: picture })
    server.files.get('file-1')![0]! ^= 1
    const bob = manager(server, 'bob')
    await bob.m.onProfileKey('alice', alice.m.current()!, 1)
    expect(bob.m.profile('alice')).toEqual({ version: 1, kid: server.copies.get('alice')!.kid, name: 'Alice' })
    expect(await bob.m.avatar('alice')).toBeNull()
  })

  it.each([
    [1, 'ok'],
    [2, 'fails'],
  ])('after %i conflicts the publish %s', async (conflicts, outcome) => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    server.conflicts = conflicts
    const run = alice.m.update({ name: 'Alice' })
    if (outcome === 'ok') {
      await run
      expect(server.puts).toBe(2)
      expect(alice.m.current()!.version).toBe(2)
    } else {
      await expect(run).rejects.toMatchObject({ status: 409 })
      expect(server.puts).toBe(2)
      expect(alice.m.current()).toBeUndefined()
    }
  })

  it('answers locked for a profile under a key it lacks, and opens it once the key arrives', async () => {
    const server = new FakeServer()
    const first = manager(server, 'alice')
    await first.m.ensureMine('Alice')
    const second = manager(server, 'alice')
    expect(await second.m.ensureMine('Alice')).toBe('locked')
    expect(second.m.current()).toBeUndefined()
    await second.m.onProfileKey('alice', first.m.current()!, 5)
    const puts = server.puts
    expect(await second.m.ensureMine('Alice', true)).toBe('ok')
    expect(server.puts).toBe(puts)
    expect(second.m.profile('alice')?.name).toBe('Alice')

    // without the key, a forced call publishes under a new one
    const third = manager(server, 'alice')
    expect(await third.m.ensureMine('Alicia', true)).toBe('ok')
    expect(third.m.current()!.key).not.toBe(first.m.current()!.key)
    expect(third.m.current()!.version).toBe(2)
  })

  it.each([
    ['a lower version', key(1, 4), key(1, 3), 0, key(1, 4)],
    ['the same key and version', key(1, 4), key(1, 4), 0, key(1, 4)],
    ['another key, same version, earlier', key(1, 4), key(2, 4), -1, key(1, 4)],
    ['another key, same version, not earlier', key(1, 4), key(2, 4), 0, key(2, 4)],
    ['a higher version', key(1, 4), key(2, 5), -1, key(2, 5)],
  ])('a peer key with %s', async (_name, first, second, dt, want) => {
    const server = new FakeServer()
    const bob = manager(server, 'bob')
    await bob.m.onProfileKey('carol', first, 100)
    await bob.m.onProfileKey('carol', second, 100 + dt)
    const stored = (bob.db.kv.get('profile_keys') as Record<string, ProfileKey & { ts: number }>).carol!
    expect({ key: stored.key, version: stored.version }).toEqual(want)
  })

  it.each([
    ['another key, lower version', key(2, 3), key(1, 4)],
    ['another key, same version', key(2, 4), key(2, 4)],
    ['another key, higher version', key(2, 5), key(2, 5)],
    ['the own key, higher version', key(1, 6), key(1, 6)],
    ['the own key, same version', key(1, 4), key(1, 4)],
    ['the own key, lower version', key(1, 2), key(1, 4)],
  ])('an own key from another device with %s', async (_name, received, want) => {
    const server = new FakeServer()
    const db = memoryDb()
    db.kv.set('profile_key_mine', key(1, 4))
    const alice = manager(server, 'alice', db)
    await alice.m.onProfileKey('alice', received, 1)
    expect(alice.m.current()).toEqual(want)
  })

  it('refreshes once per user at a time and forgets a peer the server no longer knows', async () => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    await alice.m.ensureMine('Alice')
    const bob = manager(server, 'bob')
    await bob.m.onProfileKey('alice', alice.m.current()!, 1)
    server.gets = 0
    await Promise.all([bob.m.refresh('alice'), bob.m.refresh('alice'), bob.m.refresh('alice')])
    expect(server.gets).toBe(1)

    await bob.m.onProfileKey('gone-carol', key(3, 1), 1)
    expect(bob.m.knownUsers()).toEqual(['alice'])
    expect(bob.db.kv.get('profile_avatar:gone-carol')).toBe('')
  })
})

describe('avatar upload', () => {
  it('accepts 1048512 bytes and refuses one more', async () => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    expect(MAX_AVATAR_BYTES).toBe(1_048_512)
    await expect(alice.m.uploadAvatar(new Uint8Array(MAX_AVATAR_BYTES))).resolves.toMatchObject({ file_id: 'file-1' })
    await expect(alice.m.uploadAvatar(new Uint8Array(MAX_AVATAR_BYTES + 1))).rejects.toMatchObject({
      name: 'AttachmentError',
      code: 'upload_failed',
      message: 'avatar too large',
    })
  })

  it('sends the ticket headers except length and host, and reports refusals', async () => {
    const server = new FakeServer()
    const alice = manager(server, 'alice')
    server.ticketHeaders = { 'Content-Length': '9', HOST: 'x', 'x-amz-acl': 'private' }
    await alice.m.uploadAvatar(picture)
    expect(server.uploads[0]).toMatchObject({
      method: 'PUT',
      headers: { 'x-amz-acl': 'private', 'Content-Type': 'application/octet-stream' },
    })
    expect(Object.keys(server.uploads[0]!.headers)).toHaveLength(2)
    server.ticketHeaders = { 'content-type': 'image/x' }
    await alice.m.uploadAvatar(picture)
    expect(server.uploads[1]!.headers).toEqual({ 'content-type': 'image/x' })

    server.uploadStatus = 403
    await expect(alice.m.uploadAvatar(picture)).rejects.toThrow('upload rejected: HTTP 403')
    const offline = new ProfileManager({
      userId: 'alice',
      api: server.api('alice'),
      db: memoryDb(),
      fetchFn: () => Promise.reject(new TypeError('failed to fetch')),
    })
    await expect(offline.uploadAvatar(picture)).rejects.toThrow('network error while uploading')
  })
})
