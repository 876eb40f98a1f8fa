import fc from 'fast-check'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick, reactive, watch } from 'vue'

import { useContactsStore } from '../contacts/contactsStore'
import type { ChatFolder } from '../contacts/listRules'
import { folderMatches, notifyForMode } from '../contacts/listRules'
import type { Folder } from '../contacts/listsModel'
import { useListsStore } from '../contacts/listsStore'
import { placeMessage, setUnreadSink, useChatStore } from './chatStore'
import { useHiddenStore } from './hiddenStore'
import { notificationText, shouldNotify } from './notifications'
import { previewCode } from './preview'
import { type Conversation, type Message, newConversation } from './records'
import { setStoreClient } from './storeClient'
import { fakeStoreClient } from './testing/fakeStoreClient'
import { badgeLabel, unreadTitle } from './unreadBadge'

const ref = { file_id: 'f1', name: 'report.pdf', mime: 'application/pdf', size: 10, sha256: 'h', key: 'k', iv: 'i' }
const img = { ...ref, kind: 'image', mime: 'image/png', name: 'a.png' }

function msg(type: string, body: Record<string, unknown>, over: Partial<Message> = {}): Message {
  return { id: 'm1', conv_id: 'u:bob', sender_user: 'bob', sender_device: 'd', type, body, ts: 1_000, status: 'received', ...over }
}

describe('previewCode', () => {
  it.each<[string, Message, string]>([
    ['text', msg('text', { text: 'hello' }), 'hello'],
    ['text cut to 140', msg('text', { text: 'x'.repeat(200) }), 'x'.repeat(140)],
    ['leading NUL from a peer', msg('text', { text: '\0file:evil.exe' }), 'file:evil.exe'],
    ['leading C0 run', msg('reply', { text: '\u0001\u001f\0sticker' }), 'sticker'],
    ['text not a text', msg('text', { text: 5 }), '\0unsupported'],
    ['recalled', msg('text', {}, { recalled: true }), '\0recalled'],
    ['undecryptable', msg('text', {}, { status: 'undecryptable' }), '\0undecryptable'],
    ['sticker', msg('sticker', { pack: 'walker', id: 'wave' }), '\0sticker'],
    ['bad sticker', msg('sticker', { pack: '../x', id: 'wave' }), '\0unsupported'],
    ['custom sticker', msg('attachment', { ...img, sticker: true }), '\0sticker'],
    ['photo', msg('attachment', img), '\0photo'],
    ['image kind, other type', msg('attachment', { ...img, mime: 'text/html' }), '\0file:a.png'],
    ['voice', msg('attachment', { ...ref, kind: 'voice', mime: 'audio/webm' }), '\0voice'],
    ['video by type', msg('attachment', { ...ref, mime: 'video/mp4' }), '\0video'],
    ['file name cut to 100', msg('attachment', { ...ref, name: 'n'.repeat(150) }), '\0file:' + 'n'.repeat(100)],
    ['bad attachment', msg('attachment', { name: 'x' }), '\0unsupported'],
    ['album', msg('album', { items: [img] }), '\0album'],
    ['empty album', msg('album', { items: [] }), '\0unsupported'],
    ['timer', msg('timer', { ttl: 30 }), '\0timer:30'],
    ['timer off', msg('timer', { ttl: 0 }), '\0timer:0'],
    ['bad timer', msg('timer', { ttl: -1 }), '\0unsupported'],
    ['poll', msg('poll', { question: 'q'.repeat(130), options: ['a', 'b'] }), '\0poll:' + 'q'.repeat(120)],
    ['bad poll', msg('poll', { question: 'q', options: ['a'] }), '\0unsupported'],
    ['view once', msg('view_once', { kind: 'image' }), '\0once'],
    ['screenshot', msg('screenshot', {}), '\0screenshot'],
    ['restrict on', msg('restrict', { on: true }), '\0restrict:1'],
    ['restrict off', msg('restrict', { on: false }), '\0restrict:0'],
    ['bad restrict', msg('restrict', { on: 'yes' }), '\0unsupported'],
    ['live', msg('live_location', { lat: 1, lng: 2, until: 5_000 }), '\0live'],
    ['bad live', msg('live_location', { lat: 100, lng: 2, until: 5_000 }), '\0unsupported'],
    ['theme', msg('chat_theme', { theme: 'ocean', bg: 'dots' }), '\0theme'],
    ['theme in a group', msg('chat_theme', { theme: 'ocean', bg: 'dots' }, { conv_id: 'g:g1' }), '\0unsupported'],
    ['call', msg('call_log', { call_id: 'c', dir: 'in', result: 'missed', media: 'audio' }, { local: true }), '\0call:in:missed:audio'],
    ['call with a forged media', msg('call_log', { call_id: 'c', dir: 'in', result: 'missed', media: 'a:b' }, { local: true }), '\0unsupported'],
    ['call not local', msg('call_log', { call_id: 'c', dir: 'in', result: 'missed', media: 'audio' }), '\0unsupported'],
    ['whisper notice', msg('whisper_notice', { target: 'x', to: ['c'] }), '\0whisper:bob'],
    ['unknown kind', msg('gif', { url: 'x' }), '\0unsupported'],
  ])('%s', (_name, m, want) => {
    expect(previewCode(m)).toBe(want)
  })

  it('masks spoilers', () => {
    const p = previewCode(msg('text', { text: 'a secret', entities: [{ type: 'spoiler', offset: 2, length: 6 }] }))
    expect(p.startsWith('a ')).toBe(true)
    expect(p).not.toContain('secret')
  })
})

describe('unread badge and title', () => {
  it.each([
    [0, '', 'Quvo'],
    [-2, '', 'Quvo'],
    [7, '7', '(7) Quvo'],
    [99, '99', '(99) Quvo'],
    [120, '99+', '(120) Quvo'],
  ])('%d', (n, label, title) => {
    expect(badgeLabel(n)).toBe(label)
    expect(unreadTitle(n)).toBe(title)
  })
})

describe('notification decision and text', () => {
  const base = {
    notifyOn: true, isNew: true, mine: false, systemOrLocal: false, quietNow: false, received: true,
    openVisibleFocused: false, mode: 'off' as const, mentionsMe: false, repliesToMe: false,
  }
  it.each([
    ['plain', {}, true],
    ['notify off', { notifyOn: false }, false],
    ['not new', { isNew: false }, false],
    ['mine', { mine: true }, false],
    ['system note', { systemOrLocal: true }, false],
    ['quiet hours', { quietNow: true }, false],
    ['not received', { received: false }, false],
    ['open and looked at', { openVisibleFocused: true }, false],
    ['muted all', { mode: 'all' }, false],
    ['mentions mode, plain', { mode: 'mentions' }, false],
    ['mentions mode, mentioned', { mode: 'mentions', mentionsMe: true }, true],
    ['mentions mode, reply to me', { mode: 'mentions', repliesToMe: true }, true],
    ['muted all, mentioned', { mode: 'all', mentionsMe: true }, false],
  ])('%s', (_n, over, want) => {
    expect(shouldNotify({ ...base, ...over } as typeof base)).toBe(want)
  })

  it('names the sender only when asked, and never shows the text', () => {
    const t = (k: string) => k
    expect(notificationText({ showSender: true, senderName: 'Bob', groupTitle: 'Team', conv: 'g:1', mentionsMe: true, t })).toEqual(
      { title: 'Bob · Team', body: 'notify.mentioned', tag: 'quvo-g:1' },
    )
    expect(notificationText({ showSender: true, senderName: 'Bob', conv: 'u:bob', mentionsMe: false, t })).toEqual(
      { title: 'Bob', body: 'notify.newMessage', tag: 'quvo-u:bob' },
    )
    expect(notificationText({ showSender: false, senderName: 'Bob', conv: 'u:bob', mentionsMe: true, t })).toEqual(
      { title: 'Quvo', body: 'notify.newMessage', tag: 'quvo-msg' },
    )
  })

  it.each([['off', true], ['all', false], ['mentions', false]] as const)('notifyForMode %s', (mode, want) => {
    expect(notifyForMode(mode, { mentionsMe: false, repliesToMe: false })).toBe(want)
  })
})

describe('folderMatches', () => {
  const folder = (over: Partial<ChatFolder>): ChatFolder => ({
    id: 'f', name: 'F', order: 0, include: [], exclude: [], chats: [], excluded: [], ...over,
  })
  const chat = { id: 'u:bob', kind: 'direct' as const, unread: 0, mentions: 0, muted: false, isContact: true }
  it.each([
    ['deleted', folder({ deleted: true, chats: ['u:bob'] }), chat, false],
    ['listed', folder({ chats: ['u:bob'], exclude: ['read'] }), chat, true],
    ['excluded', folder({ excluded: ['u:bob'], include: ['contacts'] }), chat, false],
    ['contacts', folder({ include: ['contacts'] }), chat, true],
    ['non contacts', folder({ include: ['non_contacts'] }), chat, false],
    ['groups', folder({ include: ['groups'] }), { ...chat, id: 'g:1', kind: 'group' as const }, true],
    ['read dropped', folder({ include: ['contacts'], exclude: ['read'] }), chat, false],
    ['mention counts as unread', folder({ include: ['unread'] }), { ...chat, mentions: 1 }, true],
    ['muted dropped', folder({ include: ['contacts'], exclude: ['muted'] }), { ...chat, muted: true }, false],
    ['no rule', folder({}), chat, false],
  ])('%s', (_n, f, c, want) => {
    expect(folderMatches(f, c)).toBe(want)
  })
})

describe('placing a message in a loaded chat', () => {
  const msg = (id: string, ts: number, text = id): Message =>
    ({ id, conv_id: 'u:bob', sender_user: 'bob', sender_device: 'd', type: 'text', body: { text }, ts, status: 'received' }) as Message
  it.each([
    ['a newer one at the end', msg('n', 9), ['a', 'b', 'c', 'n']],
    ['one of the same time after the others of that time', msg('n', 5), ['a', 'b', 'n', 'c']],
    ['an older one in between', msg('n', 3), ['a', 'n', 'b', 'c']],
    ['the oldest at the start', msg('n', 0), ['n', 'a', 'b', 'c']],
    ['a known id in its place', msg('b', 99, 'edited'), ['a', 'b', 'c']],
  ])('%s', async (_name, m, order) => {
    const list = reactive([msg('a', 1), msg('b', 5), msg('c', 7)])
    let seen = 0
    watch(list, () => seen++, { deep: true, flush: 'sync' })
    placeMessage(list, m)
    expect(list.map((x) => x.id)).toEqual(order)
    expect(list.find((x) => x.id === m.id)!.body.text).toBe(m.body.text)
    expect(seen).toBeGreaterThan(0)
  })
  it('into an empty chat', () => {
    const list: Message[] = reactive([])
    placeMessage(list, msg('n', 1))
    expect(list.map((x) => x.id)).toEqual(['n'])
  })
})

describe('chat list and totals', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    setStoreClient(fakeStoreClient())
  })
  afterEach(() => setStoreClient(null))

  function put(id: string, over: Partial<Conversation>): void {
    useChatStore().conversations[id] = { ...newConversation(id, 0), ...over }
  }

  it('sorts saved messages first, then pinned, then newest, through filters and folders', () => {
    const chat = useChatStore()
    put('u:me', { last_ts: 1 })
    put('u:bob', { last_ts: 50, unread: 2 })
    put('u:carol', { last_ts: 10, pinned: true })
    put('g:team', { last_ts: 40, mentions: 1, unread: 1 })
    put('u:dave', { last_ts: 60 })
    expect(chat.sorted.map((c) => c.id)).toEqual(['u:me', 'u:carol', 'u:dave', 'u:bob', 'g:team'])
    chat.filter = 'unread'
    expect(chat.sorted.map((c) => c.id)).toEqual(['u:bob', 'g:team'])
    chat.filter = 'mentions'
    expect(chat.sorted.map((c) => c.id)).toEqual(['g:team'])
    chat.filter = 'groups'
    expect(chat.sorted.map((c) => c.id)).toEqual(['g:team'])
    chat.filter = 'all'
    const lists = useListsStore()
    lists.folders = {
      f: { id: 'f', ts: 0, name: 'Contacts', order: 0, include: ['contacts'], exclude: [], chats: [], excluded: [] },
    }
    useContactsStore().contacts = { bob: { user_id: 'bob', username: 'bob', display_name: 'Bob', alias: '', blocked: false } }
    lists.activeFolder = 'f'
    expect(chat.sorted.map((c) => c.id)).toEqual(['u:bob'])
    lists.folders.f!.chats = ['u:me']
    expect(chat.sorted.map((c) => c.id)).toEqual(['u:me', 'u:bob'])
    lists.activeFolder = 'gone'
    expect(chat.sorted).toHaveLength(5)
  })

  it('orders like a full sort of the records however they change, handing back the same list when nothing moved', () => {
    const reference = (store: ReturnType<typeof useChatStore>) =>
      Object.values(store.conversations).sort((a, b) => {
        if ((a.id === 'u:me') !== (b.id === 'u:me')) return a.id === 'u:me' ? -1 : 1
        if (a.pinned !== b.pinned) return a.pinned ? -1 : 1
        return b.last_ts - a.last_ts
      })
    const change = fc.record({ i: fc.nat(30), ts: fc.integer({ min: 0, max: 8 }), pinned: fc.boolean() })
    fc.assert(
      fc.property(fc.array(change, { minLength: 1, maxLength: 60 }), (changes) => {
        setActivePinia(createPinia())
        const store = useChatStore()
        for (const { i, ts, pinned } of changes) {
          const id = i === 0 ? 'u:me' : 'u:p' + i
          if (store.conversations[id]) Object.assign(store.conversations[id]!, { last_ts: ts, pinned })
          else put(id, { last_ts: ts, pinned })
          expect(store.sorted.map((c) => c.id)).toEqual(reference(store).map((c) => c.id))
        }
      }),
      { numRuns: 200 },
    )
    setActivePinia(createPinia())
    put('u:a', { last_ts: 2 })
    put('u:b', { last_ts: 1 })
    const store = useChatStore()
    const first = store.sorted
    store.conversations['u:b']!.unread = 4
    expect(store.sorted).toBe(first)
    store.conversations['u:b']!.last_ts = 3
    expect(store.sorted.map((c) => c.id)).toEqual(['u:b', 'u:a'])
  })

  it('leaves muted chats out of the unread total and hidden chats out of both totals and the list', async () => {
    const chat = useChatStore()
    put('u:bob', { unread: 3, mentions: 1 })
    put('u:carol', { unread: 4, muted: true, mentions: 2 })
    put('g:team', { unread: 5, mentions: 1 })
    expect([chat.totalUnread, chat.totalMentions]).toEqual([8, 4])
    const hidden = useHiddenStore()
    hidden.state = { secret: { salt: 's', iter: 1, hash: 'h' }, convs: ['g:team'] }
    expect([chat.totalUnread, chat.totalMentions]).toEqual([3, 3])
    expect(chat.sorted.map((c) => c.id)).not.toContain('g:team')
    expect(chat.folderUnread('none')).toBe(1)
    await nextTick()
    expect(document.title).toBe('(3) Quvo')
  })

  it('counts unread chats per folder tab as they, the folders and the contacts change', () => {
    const chat = useChatStore()
    const lists = useListsStore()
    const contacts = useContactsStore()
    const f = (id: string, over: Partial<Folder>): Folder => ({ id, ts: 0, name: id, order: 0, include: [], exclude: [], chats: [], excluded: [], ...over })
    lists.folders = { people: f('people', { include: ['contacts'] }), groups: f('groups', { include: ['groups'] }) }
    put('u:bob', { unread: 2 })
    put('u:eve', { unread: 1 })
    put('g:team', { unread: 3 })
    put('g:quiet', { unread: 1, muted: true })
    const counts = () => ['people', 'groups', 'gone'].map((id) => chat.folderUnread(id))
    expect(counts()).toEqual([0, 1, 3])
    contacts.contacts = { bob: { user_id: 'bob', username: 'bob', display_name: 'Bob', alias: '', blocked: false } }
    expect(counts()).toEqual([1, 1, 3])
    chat.conversations['u:bob']!.unread = 0
    chat.conversations['g:quiet']!.muted = false
    expect(counts()).toEqual([0, 2, 3])
    lists.folders.people!.chats = ['u:eve']
    lists.folders.all = f('all', { include: ['contacts', 'non_contacts', 'groups'] })
    expect([...counts(), chat.folderUnread('all')]).toEqual([1, 2, 3, 3])
    lists.folders.groups!.deleted = true
    expect(counts()).toEqual([1, 3, 3])
    // the same counts after an unrelated change: the tabs have nothing to draw again
    const before = counts()
    chat.conversations['u:eve']!.last_ts = 99
    put('u:new', { unread: 0 })
    expect(counts()).toEqual(before)
  })

  it('keeps the folder counts equal to a full count however records, folders, contacts and hidden chats change', () => {
    const ids = ['u:me', 'u:p1', 'u:p2', 'u:p3', 'g:g1', 'g:g2']
    const rules = fc.constantFrom<ChatFolder['include']>(['contacts'], ['non_contacts'], ['groups'], ['unread'], ['muted'], [])
    const change = fc.oneof(
      fc.record({ k: fc.constant('unread' as const), i: fc.nat(5), n: fc.nat(2) }),
      fc.record({ k: fc.constant('muted' as const), i: fc.nat(5), on: fc.boolean() }),
      fc.record({ k: fc.constant('contact' as const), i: fc.integer({ min: 1, max: 3 }), on: fc.boolean() }),
      fc.record({ k: fc.constant('folder' as const), f: fc.nat(2), include: rules, pick: fc.nat(5), gone: fc.boolean() }),
      fc.record({ k: fc.constant('hide' as const), i: fc.nat(5), on: fc.boolean() }),
    )
    fc.assert(
      fc.property(fc.array(change, { minLength: 1, maxLength: 40 }), (changes) => {
        setActivePinia(createPinia())
        const chat = useChatStore()
        const lists = useListsStore()
        const contacts = useContactsStore()
        const hidden = useHiddenStore()
        hidden.state = { secret: { salt: 's', iter: 1, hash: 'h' }, convs: [] }
        for (const id of ids) put(id, { unread: 1 })
        const reference = (folderId: string) =>
          Object.values(chat.conversations).filter((c) => {
            if (c.muted || !(c.unread > 0) || hidden.state.convs.includes(c.id)) return false
            const f = lists.folders[folderId]
            if (!f || f.deleted) return true
            if (c.id === 'u:me') return f.chats.includes(c.id)
            const isContact = c.kind === 'direct' && c.id.slice(2) in contacts.contacts
            return folderMatches(f, { id: c.id, kind: c.kind, unread: c.unread, mentions: c.mentions ?? 0, muted: c.muted, isContact })
          }).length
        for (const ch of changes) {
          if (ch.k === 'unread') chat.conversations[ids[ch.i]!]!.unread = ch.n
          else if (ch.k === 'muted') chat.conversations[ids[ch.i]!]!.muted = ch.on
          else if (ch.k === 'contact') {
            const next = { ...contacts.contacts }
            if (ch.on) next['p' + ch.i] = { user_id: 'p' + ch.i, username: 'p' + ch.i, display_name: 'P', alias: '', blocked: false }
            else delete next['p' + ch.i]
            contacts.contacts = next
          } else if (ch.k === 'folder') {
            const id = 'f' + ch.f
            lists.folders = { ...lists.folders, [id]: { id, ts: 0, name: id, order: 0, include: ch.include, exclude: [], chats: [ids[ch.pick]!], excluded: [], deleted: ch.gone || undefined } }
          } else {
            const set = new Set(hidden.state.convs)
            if (ch.on) set.add(ids[ch.i]!)
            else set.delete(ids[ch.i]!)
            hidden.state = { ...hidden.state, convs: [...set] }
          }
          for (const f of ['f0', 'f1', 'f2']) expect([f, chat.folderUnread(f)]).toEqual([f, reference(f)])
        }
      }),
      { numRuns: 150 },
    )
  })

  it('hands the unread total to the sink on every change', async () => {
    const seen: number[] = []
    setUnreadSink((n) => seen.push(n))
    try {
      const chat = useChatStore()
      put('u:bob', { unread: 120 })
      await nextTick()
      chat.conversations['u:bob']!.unread = 0
      await nextTick()
      expect(seen).toEqual([0, 120, 0])
      expect(document.title).toBe('Quvo')
    } finally {
      setUnreadSink(null)
    }
  })
})
