import 'fake-indexeddb/auto'

import { createPinia, type Pinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toRaw } from 'vue'

import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useListsStore } from '../contacts/listsStore'
import type { SessionMessenger } from '../net/sessionParts'
import { SocketError } from '../net/socketError'
import { LocalDb, type MessageRecord } from '../security/localDb'
import { useChatStore } from './chatStore'
import { AttachmentsDisabledError } from './media/transfer'
import type { Message } from './records'
import { useSettingsStore } from './settingsStore'
import { setStoreClient } from './storeClient'
import { useV2miscStore } from './v2miscStore'
import { fakeStoreClient } from './testing/fakeStoreClient'

let dbCount = 0
let pinia: Pinia
let client: ReturnType<typeof fakeStoreClient>
let db: LocalDb
let visibility: 'visible' | 'hidden'
let receipts: [string, string[]][]
let typingSent: [string, boolean][]
let sentMessages: { conv: string; type: string; body: Record<string, unknown>; o: unknown }[]
let notes: { title: string; body?: string; tag?: string }[]

/** Lets the database's own scheduling run; fake timers leave it alone. */
async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise<void>((r) => setImmediate(r))
    await vi.advanceTimersByTimeAsync(0)
  }
}

/** Runs the database's scheduling until the check holds, for at most 5 s of real time. */
async function until(check: () => boolean | Promise<boolean>): Promise<void> {
  const end = performance.now() + 5_000
  while (!(await check()) && performance.now() < end) await settle(1)
}

function makeMessenger(): SessionMessenger {
  return {
    handleFrame: () => {},
    onConnected: async () => {},
    flushOutbox: async () => {},
    syncPrefs: async () => {},
    sendReadReceipt: async (conv: string, ids: string[]) => void receipts.push([conv, ids]),
    sendTyping: async (conv: string, on: boolean) => void typingSent.push([conv, on]),
    sendMessage: async (conv: string, type: string, body: Record<string, unknown>, _r?: string, o?: unknown) => {
      sentMessages.push({ conv, type, body, o })
      return {} as Message
    },
  } as SessionMessenger
}

let seq = 0
function incoming(conv: string, over: Partial<Message> = {}): Message {
  seq++
  return {
    id: 'M' + String(seq).padStart(4, '0'),
    conv_id: conv,
    sender_user: conv.startsWith('u:') ? conv.slice(2) : 'bob',
    sender_device: 'd1',
    type: 'text',
    body: { text: 'hi ' + seq },
    ts: Date.now(),
    status: 'received',
    ...over,
  }
}

/** Stores a message and raises it as the engine does. */
async function arrive(m: Message, isNew = true): Promise<void> {
  await db.putMessage(m as unknown as MessageRecord)
  client.fire('message', m, isNew)
}

class FakeNotification {
  static permission = 'granted'
  onclick: (() => void) | null = null
  constructor(title: string, o: { body?: string; tag?: string } = {}) {
    notes.push({ title, body: o.body, tag: o.tag })
  }
  close(): void {}
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: new Date(2026, 0, 5, 12, 0) })
  localStorage.clear()
  // store actions left running by an earlier case switch the active pinia; each case names its own
  pinia = createPinia()
  setActivePinia(pinia)
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  db = await LocalDb.open(key, 'chat-store-' + ++dbCount)
  client = fakeStoreClient({ db })
  client.messenger = makeMessenger()
  setStoreClient(client)
  receipts = []
  typingSent = []
  sentMessages = []
  notes = []
  visibility = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  vi.spyOn(document, 'hasFocus').mockImplementation(() => visibility === 'visible')
  ;(globalThis as { Notification?: unknown }).Notification = FakeNotification
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  setStoreClient(null)
  db.db.close()
})

async function started() {
  const chat = useChatStore(pinia)
  await chat.init()
  await settle()
  return chat
}

describe('counting and previews', () => {
  it('counts a late delivery as unread but keeps the newer preview (sender clock 5 s behind)', async () => {
    const chat = await started()
    await arrive(incoming('u:bob', { body: { text: 'first' } }))
    const later = incoming('u:bob', { body: { text: 'late' }, ts: Date.now() - 5_000 })
    await arrive(later)
    const c = chat.conversations['u:bob']!
    expect(c.unread).toBe(2)
    expect(c.last_preview).toBe('first')
  })

  it('takes an update newer than the stored last message as the preview (the page closed before the row was written)', async () => {
    const before = incoming('u:bob', { body: { text: 'before' }, ts: Date.now() - 60_000 })
    await db.putMessage(before as unknown as MessageRecord)
    await db.putConversation({ id: 'u:bob', kind: 'direct', title: '', last_ts: before.ts, unread: 0, pinned: false, muted: false, draft: '', last_msg_id: before.id, last_preview: 'before' })
    const chat = await started()
    // my message was stored while sending; its conversation row was not: now it is sent
    const mine = incoming('u:bob', { sender_user: 'me', status: 'sent', body: { text: 'sent after reopening' } })
    await arrive(mine, false)
    const c = chat.conversations['u:bob']!
    expect([c.last_msg_id, c.last_preview, c.last_ts, c.unread]).toEqual([mine.id, 'sent after reopening', mine.ts, 0])
    // an update of an older message leaves it
    await arrive({ ...before, body: { text: 'edited' } }, false)
    expect(chat.conversations['u:bob']!.last_preview).toBe('sent after reopening')
  })

  it('a new chat takes its first message\'s time, so the next of a burst stamped before this device saw the first becomes the preview', async () => {
    const chat = await started()
    await arrive(incoming('u:bob', { body: { text: 'one' }, ts: Date.now() - 50 }))
    await arrive(incoming('u:bob', { body: { text: 'two' }, ts: Date.now() - 30 }))
    expect(chat.conversations['u:bob']).toMatchObject({ last_preview: 'two', last_ts: Date.now() - 30, unread: 2 })
  })

  it('counts a reply whose time is behind my own last message (my clock 5 s ahead)', async () => {
    const chat = await started()
    const mine = incoming('u:bob', { sender_user: 'me', status: 'sent', ts: Date.now() + 5_000, body: { text: 'mine' } })
    client.fire('message', mine, true)
    await arrive(incoming('u:bob', { body: { text: 'reply' } }))
    expect(chat.conversations['u:bob']!.unread).toBe(1)
  })

  it('a missed call adds one unread, an answered one none; system notes never count', async () => {
    const chat = await started()
    await chat.addCallLog('u:bob', { call_id: 'c1', dir: 'in', result: 'missed', media: 'audio' }, 'bob', Date.now())
    await chat.addCallLog('u:carol', { call_id: 'c2', dir: 'in', result: 'answered', media: 'video' }, 'carol', Date.now())
    await chat.addCallLog('u:bob', { call_id: 'c1', dir: 'in', result: 'missed', media: 'audio' }, 'bob', Date.now())
    await arrive(incoming('u:dave', { type: 'timer', body: { ttl: 30 } }))
    expect(chat.conversations['u:bob']!.unread).toBe(1)
    expect(chat.conversations['u:carol']!.unread).toBe(0)
    expect(chat.conversations['u:dave']!.unread).toBe(0)
    expect(chat.conversations['u:dave']!.ttl).toBe(30)
    expect(chat.conversations['u:bob']!.last_preview).toBe('\0call:in:missed:audio')
  })

  it('a timer or restriction older than the one applied changes nothing', async () => {
    const chat = await started()
    const now = Date.now()
    await arrive(incoming('u:bob', { type: 'timer', body: { ttl: 300 }, ts: now }))
    await arrive(incoming('u:bob', { type: 'timer', body: { ttl: 30 }, ts: now - 10 }))
    await arrive(incoming('u:bob', { type: 'restrict', body: { on: true }, ts: now }))
    await arrive(incoming('u:bob', { type: 'restrict', body: { on: false }, ts: now - 10 }))
    expect(chat.conversations['u:bob']!.ttl).toBe(300)
    expect(chat.restricted('u:bob')).toBe(true)
  })
})

describe('reading', () => {
  it('an open chat on a hidden page counts; turned visible it is read with one receipt', async () => {
    const chat = await started()
    await chat.open('u:bob')
    visibility = 'hidden'
    await arrive(incoming('u:bob'))
    await arrive(incoming('u:bob'))
    expect(chat.conversations['u:bob']!.unread).toBe(2)
    visibility = 'visible'
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(300)
    await until(() => receipts.length > 0 && chat.conversations['u:bob']!.unread === 0)
    expect(chat.conversations['u:bob']!.unread).toBe(0)
    expect(receipts).toHaveLength(1)
    expect(receipts[0]![1]).toHaveLength(2)
    const stored = await db.messagesFor('u:bob')
    expect(stored.map((m) => m.status)).toEqual(['read', 'read'])
  })

  it('keeps a message that arrives while the chat is read from the database, on first opening and on opening again', async () => {
    const chat = await started()
    const first = incoming('u:bob')
    await arrive(first)
    // the read takes its snapshot, then waits until let go
    const read = db.messagesFor.bind(db)
    let release: () => void = () => {}
    let reading = false
    vi.spyOn(db, 'messagesFor').mockImplementation(async (id) => {
      const snapshot = await read(id)
      reading = true
      await new Promise<void>((r) => (release = r))
      return snapshot
    })
    const ids = () => chat.messages['u:bob']!.map((m) => m.id)
    const later: Message[] = []
    for (const round of [0, 1]) {
      reading = false
      const opening = chat.open('u:bob')
      await until(() => reading)
      const m = incoming('u:bob', { ts: Date.now() + 1_000 * (round + 1) })
      later.push(m)
      await arrive(m)
      release()
      await opening
      expect(ids()).toEqual([first.id, ...later.map((x) => x.id)])
      chat.close()
    }
  })

  it('readSync lowers unread by the messages that changed, not below 0', async () => {
    const chat = await started()
    const a = incoming('u:bob')
    const b = incoming('u:bob')
    await arrive(a)
    await arrive(b)
    await arrive(incoming('u:bob'))
    await db.putMessage({ ...(b as unknown as MessageRecord), status: 'read' })
    client.fire('readSync', 'u:bob', [a.id, b.id, a.id, 'unknown'])
    await until(() => chat.conversations['u:bob']!.unread < 3)
    await settle()
    expect(chat.conversations['u:bob']!.unread).toBe(2)
    expect((await db.getMessage(a.id))!.status).toBe('read')
  })

  it('removed messages lower unread and move the preview to the newest one left', async () => {
    const chat = await started()
    const a = incoming('u:bob', { body: { text: 'one' } })
    const b = incoming('u:bob', { body: { text: 'two' } })
    await arrive(a)
    await arrive(b)
    await db.deleteMessage(b.id)
    client.fire('removed', 'u:bob', [b], { chat: false })
    await until(() => chat.conversations['u:bob']!.last_msg_id === a.id)
    const c = chat.conversations['u:bob']!
    expect([c.unread, c.last_msg_id, c.last_preview]).toEqual([1, a.id, 'one'])
  })
})

describe('mute modes', () => {
  it('follow the lists store and decide the mode when none is synced', async () => {
    const chat = await started()
    await chat.ensureConversation('u:bob')
    expect(chat.muteModeOf('u:bob')).toBe('off')
    chat.toggleMute('u:bob')
    expect([chat.conversations['u:bob']!.muted, chat.muteModeOf('u:bob')]).toEqual([true, 'all'])
    useListsStore(pinia).setMute('u:bob', 'off')
    await settle(1)
    expect(chat.conversations['u:bob']!.muted).toBe(false)
    delete useListsStore(pinia).mutes['u:bob']
    chat.conversations['u:bob']!.muted = true
    expect(chat.muteModeOf('u:bob')).toBe('mentions')
  })
})

describe('incomplete events', () => {
  it('are ignored', async () => {
    const chat = await started()
    const bad = [
      ['message', { id: 'x', body: {}, ts: 1 }, true],
      ['message', { id: 'x', conv_id: 'nope', body: {}, ts: 1 }, true],
      ['message', { id: 'x', conv_id: 'u:bob', ts: 1 }, true],
      ['readSync', 'u:bob', null],
      ['removed', 'u:bob', undefined, undefined],
      ['typing', 'u:bob', 7, true],
      ['event', { kind: 'group_updated' }],
      ['event', { kind: 'announcement', body: 'no id' }],
    ] as const
    for (const [name, ...args] of bad) {
      expect(() => (client.fire as (n: string, ...a: unknown[]) => void)(name, ...args)).not.toThrow()
    }
    await settle()
    expect(Object.keys(chat.conversations)).toEqual(['u:me'])
    expect(chat.announcements).toEqual([])
  })
})

describe('writes', () => {
  it('coalesces changes of one conversation into one write 60 ms later; flushNow writes at once', async () => {
    const chat = await started()
    await vi.advanceTimersByTimeAsync(100)
    await settle()
    const put = vi.spyOn(db, 'putConversation')
    chat.setDraft('u:bob', 'a')
    chat.setDraft('u:bob', 'ab')
    chat.togglePin('u:bob')
    await vi.advanceTimersByTimeAsync(59)
    expect(put).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(put).toHaveBeenCalledTimes(1)
    expect(put.mock.calls[0]![0]).toMatchObject({ draft: 'ab', pinned: true })
    chat.setDraft('u:carol', 'x')
    await chat.flushNow()
    expect(put).toHaveBeenCalledTimes(2)
    const stored = await db.conversations()
    expect(stored.find((c) => c.id === 'u:carol')?.draft).toBe('x')
  })
})

describe('rows stored with their messages', () => {
  /** Stores a new message as the engine does, then announces it. */
  async function arriveNew(m: Message): Promise<void> {
    await db.putMessage(m as unknown as MessageRecord, { fresh: true })
    client.fire('message', m, true)
  }
  /** The rows as a page opened after this one closed (nothing flushed) finds them. */
  async function storedRow(id: string) {
    return (await db.conversations()).find((c) => c.id === id)
  }

  it.each([
    { name: 'an incoming message', conv: 'u:bob', over: {}, row: { unread: 1, last_preview: 'hello' } },
    { name: 'a group message that mentions me', conv: 'g:team', over: { sender_user: 'ann', body: { text: 'hello', mentions: ['me'] } }, row: { unread: 1, mentions: 1 } },
    { name: 'my own message', conv: 'u:bob', over: { sender_user: 'me', status: 'sent' }, row: { unread: 0, last_preview: 'hello' } },
    { name: 'a message in the open chat', conv: 'u:carol', open: true, over: {}, row: { unread: 0, last_preview: 'hello' } },
    { name: 'a timer', conv: 'u:bob', over: { type: 'timer', body: { ttl: 30 } }, row: { unread: 0, ttl: 30, last_preview: '\0timer:30' } },
  ])('$name is in its row when the page closes before the row is written', async ({ conv, over, open, row }) => {
    const chat = await started()
    if (open) await chat.open(conv)
    const m = incoming(conv, { body: { text: 'hello' }, ...over } as Partial<Message>)
    await arriveNew(m)
    expect(await storedRow(conv)).toMatchObject({ ...row, last_msg_id: m.id, last_ts: m.ts })
    // the store's own write 60 ms later agrees
    await vi.advanceTimersByTimeAsync(100)
    await chat.flushNow()
    expect(await storedRow(conv)).toMatchObject(row)
  })

  it('keeps every message of a burst and the store\'s own changes, counted once', async () => {
    const chat = await started()
    const burst = [1, 2, 3].map((i) => incoming('u:bob', { body: { text: 'm' + i }, ts: Date.now() + i }))
    chat.setDraft('u:bob', 'draft')
    const flushed = chat.flushNow()
    const writes = burst.map((m) => db.putMessage(m as unknown as MessageRecord, { fresh: true }))
    await Promise.all([...writes, flushed])
    expect(await storedRow('u:bob')).toMatchObject({ unread: 3, draft: 'draft', last_preview: 'm3' })
    for (const m of burst) client.fire('message', m, true)
    // an arrival after the first three were announced builds on the store's record, not on them again
    await arriveNew(incoming('u:bob', { body: { text: 'm4' }, ts: Date.now() + 4 }))
    expect(await storedRow('u:bob')).toMatchObject({ unread: 4, last_preview: 'm4' })
    await vi.advanceTimersByTimeAsync(100)
    await chat.flushNow()
    expect(await storedRow('u:bob')).toMatchObject({ unread: 4, draft: 'draft', last_preview: 'm4' })
    expect(chat.conversations['u:bob']!.unread).toBe(4)
  })

  it('a message whose write failed is not counted in later rows', async () => {
    await started()
    const open = db.db.transaction.bind(db.db) as (...a: unknown[]) => unknown
    let failing = true
    vi.spyOn(db.db, 'transaction').mockImplementation(((stores: unknown, mode?: unknown) => {
      if (failing && mode === 'readwrite' && Array.isArray(stores) && stores.includes('messages')) {
        failing = false
        throw new DOMException('full', 'QuotaExceededError')
      }
      return open(stores, mode)
    }) as typeof db.db.transaction)
    const lost = incoming('u:bob', { body: { text: 'lost' } })
    await expect(db.putMessage(lost as unknown as MessageRecord, { fresh: true })).rejects.toThrow('full')
    const kept = incoming('u:bob', { body: { text: 'kept' }, ts: Date.now() + 1 })
    await arriveNew(kept)
    expect(await storedRow('u:bob')).toMatchObject({ unread: 1, last_preview: 'kept' })
  })
})

describe('history shared to a new member', () => {
  const shared = () => [3, 2, 1].map((ago) => incoming('g:team', { sender_user: 'ann', hist: 'bob', body: { text: `${ago} min ago` }, ts: Date.now() - ago * 60_000 }))

  it.each([
    { name: 'a new group row', live: undefined, preview: '1 min ago' },
    { name: 'a row with a newer live message', live: 0, preview: 'live' },
  ])('$name shows the newest shared message unless a newer one is there, none of them unread', async ({ live, preview }) => {
    const chat = await started()
    if (live !== undefined) await arrive(incoming('g:team', { sender_user: 'ann', body: { text: 'live' }, ts: Date.now() + live * 60_000 }))
    const unread = live === undefined ? 0 : 1
    await chat.flushNow()
    notes = []
    const stored = await db.putNewMessages(shared() as unknown as MessageRecord[], { history: true })
    // the page closing right after the import finds the row written with the messages
    expect((await db.conversations()).find((c) => c.id === 'g:team')).toMatchObject({ last_preview: preview, unread })
    chat.takeHistory('g:team', stored)
    await chat.reloadFromDb()
    expect(chat.conversations['g:team']).toMatchObject({ last_preview: preview, unread })
    expect(notes).toEqual([])
    await arrive(incoming('g:team', { sender_user: 'ann', body: { text: 'after' }, ts: Date.now() + 60_000 }))
    expect(chat.conversations['g:team']).toMatchObject({ last_preview: 'after', unread: unread + 1 })
  })
})

describe('typing', () => {
  it('sends "on" at 0, 4 and 8 s of typing and one "off"; a typing peer goes 6 s after the last "on"', async () => {
    const chat = await started()
    for (let s = 0; s <= 10; s++) {
      chat.typingInput('u:bob', 'x'.repeat(s + 1))
      await vi.advanceTimersByTimeAsync(1_000)
    }
    chat.typingInput('u:bob', '')
    chat.typingInput('u:bob', '')
    expect(typingSent).toEqual([['u:bob', true], ['u:bob', true], ['u:bob', true], ['u:bob', false]])

    client.fire('typing', 'u:carol', 'carol', true)
    expect(chat.typing['u:carol']).toEqual(['carol'])
    await vi.advanceTimersByTimeAsync(5_900)
    expect(chat.typing['u:carol']).toEqual(['carol'])
    await vi.advanceTimersByTimeAsync(200)
    expect(chat.typing['u:carol']).toBeUndefined()
    client.fire('typing', 'u:carol', 'carol', true)
    client.fire('typing', 'u:carol', 'carol', false)
    expect(chat.typing['u:carol']).toBeUndefined()
  })
})

describe('disappearing messages', () => {
  it('deletes a 30 s message 30 s after it was shown, here only; an unopened one stays', async () => {
    const chat = await started()
    const shown = incoming('u:bob', { ttl: 30 })
    const unopened = incoming('u:carol', { ttl: 30 })
    await arrive(shown)
    await arrive(unopened)
    await vi.advanceTimersByTimeAsync(60_000)
    await settle()
    expect(await db.getMessage(shown.id)).toBeDefined()
    await chat.open('u:bob')
    await settle()
    expect(chat.messages['u:bob']![0]!.expires_at).toBe(Date.now() + 30_000)
    await vi.advanceTimersByTimeAsync(300)
    await until(async () => (await db.getMessage(shown.id))?.status === 'read')
    await vi.advanceTimersByTimeAsync(29_600)
    await settle()
    expect(await db.getMessage(shown.id)).toBeDefined()
    await vi.advanceTimersByTimeAsync(200)
    await until(async () => (await db.getMessage(shown.id)) === undefined)
    await until(() => chat.conversations['u:bob']!.last_preview === '')
    expect(await db.getMessage(shown.id)).toBeUndefined()
    expect(chat.messages['u:bob']).toEqual([])
    expect(chat.conversations['u:bob']!.last_preview).toBe('')
    await vi.advanceTimersByTimeAsync(600_000)
    await settle()
    expect(await db.getMessage(unopened.id)).toBeDefined()
    expect(sentMessages).toEqual([])
  })

  it('runs stored expiries at start', async () => {
    const m = incoming('u:bob', { ttl: 30 })
    await db.putMessage(m as unknown as MessageRecord)
    await db.setKV('expiries', [{ id: m.id, conv: 'u:bob', at: Date.now() - 1 }, { id: 5 }])
    await db.putConversation({ id: 'u:bob', kind: 'direct', title: '', last_ts: m.ts, unread: 0, pinned: false, muted: false, draft: '', last_msg_id: m.id, last_preview: 'gone soon' })
    const chat = await started()
    expect(await db.getMessage(m.id)).toBeUndefined()
    expect(chat.conversations['u:bob']!.last_preview).toBe('')
    await chat.flushNow()
    expect((await db.conversations()).find((c) => c.id === 'u:bob')?.last_preview).toBe('')
  })
})

describe('notifications', () => {
  function notifyOn(sender = true) {
    const s = useSettingsStore(pinia)
    s.notify = true
    s.notifySender = sender
  }

  it('names the sender only with notifySender; none for the open visible chat or in quiet hours', async () => {
    const chat = await started()
    useContactsStore(pinia).contacts = { bob: { user_id: 'bob', username: 'bob', display_name: 'Bob', alias: '', blocked: false } }
    notifyOn()
    await arrive(incoming('u:bob', { body: { text: 'secret words' } }))
    expect(notes).toEqual([{ title: 'Bob', body: 'New message', tag: 'quvo-u:bob' }])
    useSettingsStore(pinia).notifySender = false
    await arrive(incoming('u:bob'))
    expect(notes[1]).toEqual({ title: 'Quvo', body: 'New message', tag: 'quvo-msg' })
    await chat.open('u:bob')
    await arrive(incoming('u:bob'))
    expect(notes).toHaveLength(2)
    chat.close()
    useSettingsStore(pinia).quiet = { enabled: true, from: '11:00', to: '13:00' }
    await arrive(incoming('u:bob'))
    expect(notes).toHaveLength(2)
  })

  it('under "mentions", "@all" notifies from an admin and not from a member', async () => {
    const chat = await started()
    notifyOn(false)
    useListsStore(pinia).setMute('g:team', 'mentions')
    useContactsStore(pinia).groups = { team: {
      id: 'team', name: 'Team',
      members: [
        { user: { id: 'ann', username: 'ann', display_name: 'Ann' }, role: 'admin' },
        { user: { id: 'max', username: 'max', display_name: 'Max' }, role: 'member' },
      ],
    } }
    await arrive(incoming('g:team', { sender_user: 'max', body: { text: '@all', mentions: ['@all'] } }))
    expect(notes).toHaveLength(0)
    await arrive(incoming('g:team', { sender_user: 'ann', body: { text: '@all', mentions: ['@all'] } }))
    expect(notes).toHaveLength(1)
    expect(chat.conversations['g:team']!.mentions).toBe(1)
  })
})

describe('group updates', () => {
  const fail = (status: number) => async (_id?: string) => {
    throw Object.assign(new Error('x'), { status })
  }
  const ok = async (_id?: string) => undefined
  it.each([
    ['absent from a successful list', ok, ok, false, false, true],
    ['a failed list and reload leave it (off)', fail(0), fail(0), false, false, false],
    ['a failed list and reload leave it (on)', fail(0), fail(503), true, true, true],
    ['404 on the group', fail(0), fail(404), false, false, true],
    ['403 on the group', ok, fail(403), true, false, true],
    ['listed and reloaded', ok, ok, true, true, false],
  ])('%s', async (_n, loadGroups, reloadGroup, listed, before, after) => {
    const chat = await started()
    const contacts = useContactsStore(pinia)
    if (listed) contacts.groups = { team: { id: 'team', name: 'Team', members: [] } }
    vi.spyOn(contacts, 'loadGroups').mockImplementation(loadGroups)
    let reloaded = false
    vi.spyOn(contacts, 'reloadGroup').mockImplementation((id) => reloadGroup(id).finally(() => (reloaded = true)))
    await chat.ensureConversation('g:team')
    chat.conversations['g:team']!.left = before
    client.fire('event', { kind: 'group_updated', group_id: 'team' })
    await until(() => reloaded || chat.conversations['g:team']!.left !== before)
    await settle()
    expect(chat.conversations['g:team']!.left).toBe(after)
  })

  it('a muted-error toast and announcements normalised and replaced by id', async () => {
    const chat = await started()
    client.fire('event', { kind: 'announcement', id: 7, title: 't'.repeat(300), body: 'b' })
    client.fire('event', { kind: 'announcement', id: '7', title: 'new', body: 'c' })
    client.fire('event', { kind: 'announcement', id: '', body: 'x' })
    expect(chat.announcements).toEqual([{ id: '7', title: 'new', body: 'c' }])
    client.fire('error', new SocketError('muted', 'muted'))
    expect(useUiStore(pinia).toastText).toBe('You are muted in this group.')
  })
})

describe('sending', () => {
  it('forwards nothing from restricted chats and carries the target timer', async () => {
    const chat = await started()
    const free = incoming('u:bob', { body: { text: 'free' } })
    const locked = incoming('u:carol', { body: { text: 'locked' } })
    await arrive(incoming('u:carol', { type: 'restrict', body: { on: true } }))
    await arrive(incoming('u:dave', { type: 'timer', body: { ttl: 300 } }))
    const n = await chat.forward([locked, free], ['u:dave'])
    expect(n).toBe(1)
    expect(sentMessages).toEqual([{ conv: 'u:dave', type: 'text', body: { text: 'free' }, o: { fwd: true, ttl: 300 } }])
  })
})

describe('attachments and links', () => {
  const textFile = (text: string, name = 'notes.txt') => new File([text], name, { type: 'text/plain' })
  let fetched: string[]
  let uploadingSeen: unknown[]
  let texts: { conv: string; text: string; o: Record<string, unknown> }[]

  beforeEach(() => {
    fetched = []
    uploadingSeen = []
    texts = []
    vi.stubGlobal('fetch', (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input)
      fetched.push(url)
      if (url.startsWith('https://page.test/')) {
        return new Response('<title>Page</title><meta property="og:title" content="A &amp; B">', {
          headers: { 'content-type': 'text/html' },
        })
      }
      if (init?.method === 'PUT') uploadingSeen.push(structuredClone(toRaw(useChatStore(pinia).uploading)))
      return client.blobs.fetch(input, init)
    }) as typeof fetch)
    client.messenger!.sendText = (async (conv: string, text: string, _r?: Message, o: Record<string, unknown> = {}) => {
      texts.push({ conv, text, o })
      return {} as Message
    }) as SessionMessenger['sendText']
  })
  afterEach(() => vi.unstubAllGlobals())

  it('a file carries the chat timer and whisper list and stays cached until its message goes', async () => {
    const chat = await started()
    await arrive(incoming('g:team', { sender_user: 'bob', type: 'timer', body: { ttl: 300 } }))
    chat.setWhisper('g:team', ['bob'])
    const revoked = vi.spyOn(URL, 'revokeObjectURL')
    const ref = (await chat.sendFile('g:team', textFile('hello')))!
    expect(uploadingSeen).toEqual([{ 'g:team': ['notes.txt'] }])
    expect(chat.uploading).toEqual({})
    expect(sentMessages).toEqual([{ conv: 'g:team', type: 'attachment', body: { ...ref }, o: { ttl: 300, whisper: ['bob'] } }])
    expect(client.blobs.files.get(ref.file_id)!.length).toBe(5 + 16)

    // the sender's own copy opens without a download
    const first = await chat.attachment(ref)
    expect(new TextDecoder().decode(first.data)).toBe('hello')
    expect(fetched.filter((u) => u.includes('/down/'))).toEqual([])

    client.fire('removed', 'g:team', [incoming('g:team', { type: 'attachment', body: { ...ref } })], { chat: false })
    await settle()
    expect(revoked).toHaveBeenCalledWith(first.url)
    const again = await chat.attachment(ref)
    expect(new TextDecoder().decode(again.data)).toBe('hello')
    expect(fetched.filter((u) => u.includes('/down/'))).toHaveLength(1)

    // album items and view-once files leave the cache with their message too
    const a = (await chat.sendFile('u:bob', textFile('one', 'a.txt')))!
    const b = (await chat.sendFile('u:bob', textFile('two', 'b.txt')))!
    const urls = [(await chat.attachment(a)).url, (await chat.attachment(b)).url]
    await chat.markViewed(incoming('u:bob', { type: 'album', body: { items: [{ ...a }, { ...b }] } }))
    expect(revoked.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(urls))

    // a view-once file cannot go to a whisper list
    const viewOnce = chat.sendViewOnce('g:team', new File([new Uint8Array(4)], 'p.png', { type: 'image/png' }))
    await expect(viewOnce).rejects.toMatchObject({ code: 'whisper_unsupported' })

    const c = (await chat.sendFile('u:bob', textFile('three', 'c.txt')))!
    const url = (await chat.attachment(c)).url
    chat.clear()
    expect(revoked).toHaveBeenCalledWith(url)
  })

  it.each([
    ['known at start', false],
    ['learnt from an upload', true],
  ])('disabled uploads (%s) refuse with AttachmentsDisabledError and set attachmentsEnabled false', async (_name, atStart) => {
    client.server.uploads = !atStart ? false : true
    const chat = await started()
    if (atStart) {
      expect(chat.attachmentsEnabled).toBe(true)
      client.server.uploads = false
      await expect(chat.sendFile('u:bob', textFile('x'))).rejects.toBeInstanceOf(AttachmentsDisabledError)
    }
    expect(chat.attachmentsEnabled).toBe(false)
    await expect(chat.sendFile('u:bob', textFile('x'))).rejects.toBeInstanceOf(AttachmentsDisabledError)
    expect(client.blobs.files.size).toBe(0)
    expect(sentMessages).toEqual([])
  })

  it('sends nothing without a running engine', async () => {
    const chat = await started()
    client.messenger = null
    expect(await chat.sendFile('u:bob', textFile('x'))).toBeUndefined()
    expect(fetched).toEqual([])
  })

  it('a text takes the preview of its first address only while previews are on and a link is wanted', async () => {
    const chat = await started()
    const settings = useSettingsStore(pinia)
    await chat.send('u:bob', 'see https://page.test/a')
    expect(texts[0]!.o.link).toBeUndefined()
    expect(fetched).toEqual([])

    expect(await chat.prefetchLink('see https://page.test/a')).toBeUndefined()
    settings.linkPreviews = true
    expect(await chat.prefetchLink('see https://page.test/a')).toEqual({ url: 'https://page.test/a', title: 'A & B', site: 'page.test' })
    await chat.send('u:bob', 'see https://page.test/a')
    expect(texts[1]!.o.link).toEqual({ url: 'https://page.test/a', title: 'A & B', site: 'page.test' })
    // the draft's prefetch is the one used at sending
    expect(fetched).toEqual(['https://page.test/a'])

    await chat.send('u:bob', 'see https://page.test/a', undefined, undefined, { noLink: true })
    expect(texts[2]!.o.link).toBeUndefined()
  })

  it("a custom sticker goes up as an image marked as a sticker, with the chat's timer", async () => {
    const chat = await started()
    await arrive(incoming('u:bob', { type: 'timer', body: { ttl: 60 } }))
    const v2 = useV2miscStore(pinia)
    await v2.sendCustom('u:bob', { id: 's1', mime: 'image/png', data: 'iVBORw0KGgo=', added: 1 })
    expect(sentMessages).toEqual([
      {
        conv: 'u:bob',
        type: 'attachment',
        body: expect.objectContaining({ kind: 'image', name: 'sticker.png', mime: 'image/png', size: 8, sticker: true }),
        o: { ttl: 60, whisper: undefined },
      },
    ])
    expect(chat.attachmentsEnabled).toBe(true)
  })
})
