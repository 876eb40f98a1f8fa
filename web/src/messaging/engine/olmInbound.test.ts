// @vitest-environment node
import 'fake-indexeddb/auto'

import { openDB } from 'idb'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'

import { newId } from '../../app/ids'
import type { ClaimedDevice, KeyUpload } from '../../net/apiTypes'
import { CryptoEngine, type DeviceCiphertext, type KeysApi } from '../../security/cryptoEngine'
import type { CryptoModule } from '../../security/cryptoObjects'
import { type ConversationRecord, LocalDb } from '../../security/localDb'
import { countedModule } from '../../security/testing/countedModule'
import { MemoryCryptoStore } from '../../security/testing/memoryCryptoStore'
import { loadTestModule } from '../../security/testing/testModule'
import { applyNewMessage, ChatRowFollower, type RowContext } from '../chatRows'
import { normaliseConversation } from '../chatStore'
import type { Envelope } from '../envelope'
import { ScriptedTransport } from '../fakeCrypto'
import { MessageEngine, type FrameData } from '../messageEngine'
import { type Conversation, type Message, newConversation } from '../records'

let lib: CryptoModule
beforeAll(async () => {
  lib = await loadTestModule()
})
afterEach(() => vi.restoreAllMocks())

/** The key directory of the server: uploads by device, one-time keys handed out once. */
class Directory {
  private readonly devices = new Map<string, { user: string; upload: KeyUpload; unclaimed: KeyUpload['one_time_keys'] }>()

  api(user: string, device: string): KeysApi {
    return {
      putKeys: async (upload) => {
        const known = this.devices.get(device)
        const unclaimed = [...(known?.unclaimed ?? []), ...upload.one_time_keys]
        this.devices.set(device, { user, upload: { ...known?.upload, ...upload }, unclaimed })
        return { one_time_key_count: unclaimed.length }
      },
      keyCount: async () => this.devices.get(device)?.unclaimed.length ?? 0,
      userDevices: async (id) => [...this.devices].filter(([, d]) => d.user === id).map(([k]) => k),
      claimKeys: async (users) =>
        [...this.devices]
          .filter(([, d]) => users.includes(d.user))
          .map(([id, d]): ClaimedDevice => {
            const claimed: ClaimedDevice = {
              user_id: d.user,
              device_id: id,
              identity_curve25519: d.upload.identity_curve25519,
              identity_ed25519: d.upload.identity_ed25519,
              signature: d.upload.signature,
            }
            const otk = d.unclaimed.shift()
            if (otk) claimed.one_time_key = otk
            if (d.upload.fallback_key) claimed.fallback_key = d.upload.fallback_key
            return claimed
          }),
    }
  }
}

const T0 = 1_800_000_000_000
const PICKLE_KEY = new Uint8Array(32).fill(3)
let dbCount = 0
let qid = 0

/** This device ("me", "m1") over the database `name`, as after a start of the page. */
async function device(dir: Directory, name: string, key: CryptoKey, onNew?: (m: Message) => void, module = lib) {
  const db = await LocalDb.open(key, name)
  const crypto = new CryptoEngine({
    lib: module,
    store: db.cryptoStore(),
    api: dir.api('me', 'm1'),
    pickleKey: PICKLE_KEY,
    userId: 'me',
    deviceId: 'm1',
  })
  await crypto.init()
  const transport = new ScriptedTransport()
  const announced: Message[] = []
  const errors: unknown[] = []
  const engine = new MessageEngine({
    userId: 'me',
    deviceId: 'm1',
    engine: crypto,
    transport,
    db,
    groups: { memberIds: async (id) => (id === 'G' ? ['alice', 'me'] : []), roleOf: () => 'member' },
    callbacks: {
      onMessage: (m, isNew) => {
        if (!isNew) return
        announced.push(structuredClone(m))
        onNew?.(m)
      },
      onError: (e) => errors.push(e),
    },
    ackDelay: 1,
  })
  const acked = () => transport.frames.filter((f) => f.kind === 'ack').flatMap((f) => f.data.ids as string[])
  const deliver = async (frames: FrameData[]) => {
    for (const d of frames) engine.handleFrame({ t: 'deliver', d })
    await engine.idle()
    await new Promise((r) => setTimeout(r, 10))
  }
  /** The frames in parts of `size`, each after the page had a turn: a burst spread over write transactions. */
  const trickle = async (frames: FrameData[], size = 3) => {
    for (let i = 0; i < frames.length; i += size) {
      for (const d of frames.slice(i, i + size)) engine.handleFrame({ t: 'deliver', d })
      await new Promise((r) => setTimeout(r, 0))
    }
    await deliver([])
  }
  const stop = () => {
    engine.stop()
    db.close()
  }
  return { db, crypto, engine, announced, errors, acked, deliver, trickle, stop }
}

/** Alice ("alice", "a1") with a session to this device in both directions. */
async function pair() {
  const dir = new Directory()
  const alice = new CryptoEngine({
    lib,
    store: new MemoryCryptoStore(),
    api: dir.api('alice', 'a1'),
    pickleKey: new Uint8Array(32).fill(9),
    userId: 'alice',
    deviceId: 'a1',
  })
  await alice.init()
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const name = 'olm-inbound-' + ++dbCount
  const send = async (text: string): Promise<FrameData> => {
    const ts = T0 + ++qid
    const env: Envelope = { v: 1, id: newId(ts), conv: 'u:me', sender: 'alice', sender_device: 'a1', type: 'text', body: { text }, ts }
    const [target] = await alice.encryptForUsers(['me'], JSON.stringify(env))
    return { qid: 'q' + qid, msg_id: env.id, conv: 'u:alice', from_user: 'alice', from_device: 'a1', alg: 'olm.v1', ciphertext: target!.ciphertext, ts }
  }
  const first = await device(dir, name, key)
  await first.deliver([await send('hello')])
  // my answer, so that Alice's next messages are normal ones and no longer pre-key messages
  const [answer] = await first.crypto.encryptForUsers(['alice'], 'hi')
  await alice.decryptOlm('me', 'm1', answer!.ciphertext)
  first.stop()
  return { dir, key, name, send, alice }
}

/** Chat rows in memory as the chat store keeps them, with the database committing their changes. */
async function chatRows(db: LocalDb) {
  const memory = new Map<string, Conversation>()
  for (const r of await db.conversations()) {
    const c = normaliseConversation(r)
    if (c) memory.set(c.id, c)
  }
  const ctx: RowContext = { me: () => 'me', onScreen: () => false, mentionsMe: () => false, title: () => '' }
  const follower = new ChatRowFollower((id) => memory.get(id), ctx)
  db.followRows(follower)
  return (m: Message) => {
    const c = memory.get(m.conv_id) ?? newConversation(m.conv_id)
    applyNewMessage(c, m, ctx)
    memory.set(c.id, c)
    follower.announced(m)
  }
}

const row = async (db: LocalDb, id: string) =>
  ((await db.conversations()).find((c) => c.id === id) ?? {}) as Partial<ConversationRecord & Conversation>

const texts = async (db: LocalDb) => (await db.messagesFor('u:alice')).map((m) => [m.status, (m.body as { text?: string }).text])

/** Every write transaction after the first `cut` fails, as in a page that is going away. */
function dieAfterWrites(cut: number) {
  const open = IDBDatabase.prototype.transaction
  let writes = 0
  vi.spyOn(IDBDatabase.prototype, 'transaction').mockImplementation(function (this: IDBDatabase, stores, mode, o) {
    if (mode === 'readwrite' && ++writes > cut) throw new DOMException('gone', 'InvalidStateError')
    return open.call(this, stores, mode, o)
  })
}

describe('Olm deliveries and their session states', () => {
  it.each([1, 2, 3, 5, 8])(
    'a page that dies after %i write transactions loses no message: the copies sent again open and are stored once',
    async (cut) => {
      const { dir, key, name, send } = await pair()
      const frames: FrameData[] = []
      for (let i = 0; i < 30; i++) frames.push(await send('m' + i))
      const first = await device(dir, name, key)
      dieAfterWrites(cut)
      await first.trickle(frames)
      const ackedBefore = first.acked()
      first.stop()
      vi.restoreAllMocks()

      const again = await device(dir, name, key)
      await again.deliver(frames)
      expect(new Set([...ackedBefore, ...again.acked()])).toEqual(new Set(frames.map((f) => f.qid)))
      expect(await texts(again.db)).toEqual([
        ['received', 'hello'],
        ...frames.map((_, i) => ['received', 'm' + i]),
      ])
      // the ratchet goes on from where the disk left it
      await again.deliver([await send('after')])
      expect((await texts(again.db)).at(-1)).toEqual(['received', 'after'])
      expect(again.errors).toEqual([])
      again.stop()
    },
  )

  it.each([1, 2])(
    'the chat row of a page that dies after %i write transactions counts what it stored, and the copies sent again once',
    async (cut) => {
      const { dir, key, name, send } = await pair()
      const frames: FrameData[] = []
      for (let i = 0; i < 30; i++) frames.push(await send('m' + i))
      let onNew: (m: Message) => void = () => {}
      const first = await device(dir, name, key, (m) => onNew(m))
      onNew = await chatRows(first.db)
      dieAfterWrites(cut)
      await first.trickle(frames)
      first.stop()
      vi.restoreAllMocks()

      const reopened = await LocalDb.open(key, name)
      const stored = (await texts(reopened)).slice(1)
      expect(stored.length).toBeGreaterThan(0)
      const before = await row(reopened, 'u:alice')
      expect([before.unread ?? 0, before.last_preview]).toEqual([stored.length, stored.at(-1)?.[1]])
      reopened.close()

      const again = await device(dir, name, key, (m) => onNew(m))
      onNew = await chatRows(again.db)
      await again.deliver(frames)
      expect(await row(again.db, 'u:alice')).toMatchObject({ unread: 30, last_preview: 'm29' })
      again.stop()
    },
  )

  it('an engine closed at each sign-out leaves no account or session alive in the module, cycle after cycle', async () => {
    const { dir, key, name, send, alice } = await pair()
    const counted = await countedModule()
    const prep = await alice.prepareGroup('G', ['alice', 'me'])
    const target = prep.roomKey!.targets.find((t) => t.device_id === 'm1')!
    await alice.markShared('G', prep.sessionId, ['m1'])
    const group = async (text: string): Promise<FrameData> => {
      const ts = T0 + ++qid
      const env: Envelope = { v: 1, id: newId(ts), conv: 'g:G', sender: 'alice', sender_device: 'a1', type: 'text', body: { text }, ts }
      const ciphertext = await alice.encryptGroup('G', JSON.stringify(env))
      return { qid: 'q' + qid, msg_id: env.id, conv: 'g:G', from_user: 'alice', from_device: 'a1', alg: 'megolm.v1', ciphertext, ts }
    }
    const roomKey: FrameData = { qid: 'q-key', msg_id: prep.roomKey!.msgId, conv: 'g:G', from_user: 'alice', from_device: 'a1', alg: 'olm.v1', ciphertext: target.ciphertext, ts: T0 }
    for (let cycle = 0; cycle < 5; cycle++) {
      const d = await device(dir, name, key, undefined, counted.lib)
      await d.deliver([...(cycle === 0 ? [roomKey] : []), await send('direct ' + cycle), await group('group ' + cycle)])
      expect(d.errors).toEqual([])
      // the account, the Olm session and the group session stay open between jobs
      expect(counted.live()).toBeGreaterThanOrEqual(3)
      d.stop()
      await d.crypto.close()
      expect(counted.live()).toBe(0)
    }
    const again = await device(dir, name, key)
    expect((await again.db.messagesFor('g:G')).map((m) => (m.body as { text: string }).text)).toEqual([0, 1, 2, 3, 4].map((i) => 'group ' + i))
    again.stop()
  })

  it('a copy that does not open leaves the session as it was', async () => {
    const { dir, key, name, send } = await pair()
    const d = await device(dir, name, key)
    const real = await send('real')
    const c = JSON.parse(real.ciphertext as string) as { body: string }
    const forged = { ...real, qid: 'q-forged', msg_id: newId(T0), ciphertext: JSON.stringify({ ...c, body: c.body.slice(0, -6) + 'AAAAAA' }) }
    await d.deliver([await send('before'), forged, real, await send('after')])
    const byText = (await texts(d.db)).map(([status, text]) => `${status} ${text}`).sort()
    expect(byText).toEqual(['received after', 'received before', 'received hello', 'received real', 'undecryptable undefined'])
    d.stop()
  })

  it.each([1, 2, 4])(
    'a room key and the group messages after it survive a page that dies after %i write transactions',
    async (cut) => {
      const { dir, key, name, alice } = await pair()
      const prep = await alice.prepareGroup('G', ['alice', 'me'])
      const target = prep.roomKey!.targets.find((t) => t.device_id === 'm1')!
      const at = (ts: number) => ({ conv: 'g:G', from_user: 'alice', from_device: 'a1', ts })
      const frames: FrameData[] = [
        { ...at(T0), qid: 'q-key', msg_id: prep.roomKey!.msgId, alg: 'olm.v1', ciphertext: target.ciphertext },
      ]
      await alice.markShared('G', prep.sessionId, ['m1'])
      const group = async (text: string): Promise<FrameData> => {
        const ts = T0 + ++qid
        const env: Envelope = { v: 1, id: newId(ts), conv: 'g:G', sender: 'alice', sender_device: 'a1', type: 'text', body: { text }, ts }
        return { ...at(ts), qid: 'q' + qid, msg_id: env.id, alg: 'megolm.v1', ciphertext: await alice.encryptGroup('G', JSON.stringify(env)) }
      }
      for (let i = 0; i < 20; i++) frames.push(await group('g' + i))
      const first = await device(dir, name, key)
      dieAfterWrites(cut)
      await first.trickle(frames)
      first.stop()
      vi.restoreAllMocks()

      const again = await device(dir, name, key)
      await again.deliver([...frames, await group('later')])
      const stored = (await again.db.messagesFor('g:G')).map((m) => [m.status, (m.body as { text?: string }).text])
      expect(stored).toEqual([...frames.slice(1).map((_, i) => ['received', 'g' + i]), ['received', 'later']])
      again.stop()
    },
  )

  it('keeps the order of a burst across batches, writing the session with the batches and not per message', async () => {
    const { dir, key, name, send } = await pair()
    const frames: FrameData[] = []
    for (let i = 0; i < 80; i++) frames.push(await send('m' + i))
    const d = await device(dir, name, key)
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    // the burst comes in four parts, each while the batch before it commits
    for (let part = 0; part < 3; part++) {
      for (const f of frames.slice(part * 20, part * 20 + 20)) d.engine.handleFrame({ t: 'deliver', d: f })
      await new Promise((r) => setTimeout(r, 0))
    }
    await d.deliver(frames.slice(60))
    const writes = opened.mock.calls.filter(([, mode]) => mode === 'readwrite')
    const sessionWrites = writes.filter(([s]) => [s].flat().includes('olm_sessions')).length
    expect(writes.filter(([s]) => [s].flat().includes('messages')).length).toBeGreaterThan(1)
    expect(sessionWrites).toBeGreaterThan(0)
    expect(sessionWrites).toBeLessThan(frames.length / 4)
    expect(new Set(d.acked())).toEqual(new Set(frames.map((f) => f.qid)))
    expect(d.announced.map((m) => (m.body as { text: string }).text)).toEqual(frames.map((_, i) => 'm' + i))
    expect(d.db.heldCount).toBe(0)
    d.stop()

    // what the disk holds opens the next message after a restart
    const again = await device(dir, name, key)
    await again.deliver([await send('next')])
    expect((await texts(again.db)).at(-1)).toEqual(['received', 'next'])
    again.stop()
  })

  it('a reply encrypted while the state of a received message is held is written after that message', async () => {
    const { dir, key, name, send, alice } = await pair()
    const d = await device(dir, name, key)
    const frame = await send('question')
    const opened = vi.spyOn(IDBDatabase.prototype, 'transaction')
    // the reply's encryption comes in right behind the decryption; its state holds the received
    // message as used up, so it may reach the disk only once that message has
    let replied: Promise<DeviceCiphertext[]> | undefined
    const decrypt = d.crypto.decryptOlm.bind(d.crypto)
    d.crypto.decryptOlm = async (...args) => {
      const plaintext = await decrypt(...args)
      replied = d.crypto.encryptForUsers(['alice'], 'answer')
      return plaintext
    }
    d.engine.handleFrame({ t: 'deliver', d: frame })
    await d.engine.idle()
    const [reply] = await replied!
    const writes = opened.mock.calls.filter(([, mode]) => mode === 'readwrite').map(([s]) => [s].flat().sort().join('+'))
    expect(writes.indexOf('messages+olm_sessions+seen')).toBeGreaterThanOrEqual(0)
    expect(writes.indexOf('messages+olm_sessions+seen')).toBeLessThan(writes.lastIndexOf('olm_sessions'))
    const r = await openDB(name)
    const onDisk = await r.getAll('olm_sessions')
    r.close()
    expect(onDisk.map((s) => s.pickle)).toEqual((await d.db.cryptoStore().getOlmSessions('a1')).map((s) => s.pickle))
    expect(await alice.decryptOlm('me', 'm1', reply!.ciphertext)).toBe('answer')
    d.stop()
    const again = await device(dir, name, key)
    await again.deliver([await send('more')])
    expect((await texts(again.db)).slice(-2)).toEqual([
      ['received', 'question'],
      ['received', 'more'],
    ])
    again.stop()
  })
})
