import { describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { chosenLine, folderNameError, forwardTargets, pickDisabled, togglePick } from './folderEdit'
import { groupsToLoad, orbitLabel, orbitSpots, orbitTop, previewText, shortcutHint, timeNodeOf, unreadText } from './listView'
import { moveHighlight, searchResults, type SearchInput } from './searchResults'

const t = (key: string, values?: Record<string, unknown>) => (values ? i18n.global.t(key, values) : i18n.global.t(key))
const ctx = { t, me: 'me', nameOf: (u: string) => (u === 'ann' ? 'Ann' : u) }
const code = (s: string) => '\0' + s

describe('preview line', () => {
  it.each([
    ['a draft over a new message', { draft: 'half typed', last_preview: 'new one' }, 'Draft: half typed', true],
    ['a blank draft', { draft: '  ', last_preview: 'hi' }, 'hi', false],
    ['nothing in the self chat', { id: 'u:me' }, 'Keep notes and messages here', false],
    ['nothing elsewhere', {}, '', false],
    ['recalled', { last_preview: code('recalled') }, 'This message was recalled', false],
    ['undecryptable', { last_preview: code('undecryptable') }, 'This message could not be decrypted', false],
    ['unsupported', { last_preview: code('unsupported') }, 'This message needs a newer version of Quvo', false],
    ['an unknown code', { last_preview: code('hologram') }, 'This message needs a newer version of Quvo', false],
    ['photo', { last_preview: code('photo') }, '[Photo]', false],
    ['voice', { last_preview: code('voice') }, '[Voice message]', false],
    ['video', { last_preview: code('video') }, '[Video]', false],
    ['view once', { last_preview: code('once') }, '[View once]', false],
    ['screenshot', { last_preview: code('screenshot') }, 'Screenshot taken', false],
    ['album', { last_preview: code('album') }, '[Album]', false],
    ['live location', { last_preview: code('live') }, 'Live location', false],
    ['history', { last_preview: code('history') }, 'Chat history', false],
    ['theme', { last_preview: code('theme') }, 'Chat theme changed', false],
    ['sticker', { last_preview: code('sticker') }, '[Sticker]', false],
    ['whisper', { last_preview: code('whisper:ann') }, '[Whisper] Ann', false],
    ['poll', { last_preview: code('poll:Lunch at 12?') }, 'Poll: Lunch at 12?', false],
    ['restriction on', { last_preview: code('restrict:1') }, 'Saving restricted', false],
    ['restriction off', { last_preview: code('restrict:0') }, 'Saving allowed', false],
    ['file', { last_preview: code('file:a:b.pdf') }, '[File] a:b.pdf', false],
    ['timer off', { last_preview: code('timer:0') }, 'Disappearing messages: Off', false],
    ['timer unreadable', { last_preview: code('timer:x') }, 'Disappearing messages: Off', false],
    ['timer of a day', { last_preview: code('timer:86400') }, 'Disappearing messages: 1 d', false],
    ['timer of 90 s', { last_preview: code('timer:90') }, 'Disappearing messages: 90 sec', false],
    ['missed call', { last_preview: code('call:in:missed:audio') }, 'Missed call', false],
    ['missed video call', { last_preview: code('call:in:missed:video') }, 'Missed video call', false],
    ['outgoing call', { last_preview: code('call:out:answered:audio') }, 'Outgoing call', false],
    ['outgoing video', { last_preview: code('call:out:answered:video') }, 'Outgoing video call', false],
    ['incoming call', { last_preview: code('call:in:answered:audio') }, 'Incoming call', false],
    ['incoming video', { last_preview: code('call:in:answered:video') }, 'Incoming video call', false],
    ['declined call', { last_preview: code('call:out:declined:audio') }, 'Declined call', false],
    ['plain text with markup', { last_preview: '<b>hi</b>' }, '<b>hi</b>', false],
  ])('%s', (_name, conv, text, draft) => {
    expect(previewText({ id: 'u:bob', ...conv }, ctx)).toEqual({ text, draft })
  })
})

describe('badges and orbit', () => {
  it.each([
    [0, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [-3, ''],
  ])('unread %i shows %j', (n, text) => {
    expect(unreadText(n)).toBe(text)
  })

  it.each([1, 2, 3, 4, 5, 7])('places %i pinned chats', (n) => {
    const spots = orbitSpots(n)
    const count = Math.min(n, 5)
    expect(spots).toHaveLength(count)
    const turn = count === 2 ? 0.35 : 0
    spots.forEach((s, r) => {
      expect(s.angle).toBeCloseTo(0.22 * Math.PI + (2 * Math.PI * r) / count + turn)
      expect(s.x).toBeCloseTo(50 + 41 * Math.cos(s.angle))
      expect(s.y).toBeCloseTo(50 + 42 * Math.sin(s.angle))
    })
  })

  it('turns two pinned chats off one axis and places spots inside the box', () => {
    const [a, b] = orbitSpots(2)
    expect(b!.angle - a!.angle).toBeCloseTo(Math.PI)
    expect(a!.angle).toBeCloseTo(0.22 * Math.PI + 0.35)
    expect(orbitTop(0, 252)).toBe(22)
    expect(orbitTop(100, 252)).toBe(222)
  })

  it('loads each group once per list, never a left unknown one or one with members', () => {
    const asked = new Set<string>()
    const convs = [
      { id: 'g:a', kind: 'group' as const },
      { id: 'g:b', kind: 'group' as const, left: true },
      { id: 'g:c', kind: 'group' as const, left: true },
      { id: 'g:d', kind: 'group' as const },
      { id: 'u:x', kind: 'direct' as const },
    ]
    const known = [{ id: 'c', members: [] }, { id: 'd', members: [{}] }]
    expect(groupsToLoad(convs, known, asked)).toEqual(['a', 'c'])
    expect(groupsToLoad(convs, known, asked)).toEqual([])
  })
})

describe('time nodes and the shortcut hint', () => {
  const peer = { tz: 'Asia/Tokyo', hm: '03:10', hour: 3, minute: 10, state: 'night' as const, offset: 540 }
  it.each([
    ['a peer with a zone', { peer, peerId: 'bea', group: null }, { top: '03:10', state: 'night', label: 'Night', group: false }, '03:10'],
    ['a peer without one', { peer: null, peerId: 'bea', group: null }, null, '—'],
    [
      'a group partly known',
      { peer: null, peerId: null, group: { awake: 3, known: 5, total: 9 } },
      { top: '3/5', state: '', label: 'Members awake now / members whose time zone is known', group: true },
      '3/5',
    ],
    ['a group with none known', { peer: null, peerId: null, group: { awake: 0, known: 0, total: 4 } }, null, '—'],
    ['nothing known', { peer: null, peerId: null, group: null }, null, '—'],
  ])('%s', (_, info, node, orbit) => {
    expect(timeNodeOf(info, t)).toEqual(node)
    expect(orbitLabel(info)).toBe(orbit)
  })

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0', 'Ctrl+K'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Ctrl+K'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', '⌘K'],
    ['', 'Ctrl+K'],
  ])('%s writes %s', (ua, hint) => {
    expect(shortcutHint(ua)).toBe(hint)
  })
})

describe('folder editor', () => {
  it('keeps always and never apart, stops at 200 and disables the rest', () => {
    let lists = { chats: ['u:a'], excluded: ['u:b'] }
    lists = togglePick(lists, 'excluded', 'u:a')
    expect(lists).toEqual({ chats: [], excluded: ['u:b', 'u:a'] })
    lists = togglePick(lists, 'chats', 'u:b')
    expect(lists).toEqual({ chats: ['u:b'], excluded: ['u:a'] })
    lists = togglePick(lists, 'chats', 'u:b')
    expect(lists).toEqual({ chats: [], excluded: ['u:a'] })
    const full = { chats: Array.from({ length: 200 }, (_, i) => 'u:' + i), excluded: ['u:z'] }
    expect(togglePick(full, 'chats', 'u:z')).toBe(full)
    expect([pickDisabled(full, 'chats', 'u:z'), pickDisabled(full, 'chats', 'u:5'), pickDisabled(full, 'excluded', 'u:q')]).toEqual([true, false, false])
    expect(togglePick(full, 'chats', 'u:5').chats).toHaveLength(199)
  })

  it('shows chosen chats, unknown ones as "…", and refuses a blank name', () => {
    const titles: Record<string, string> = { 'u:a': 'Ann', 'g:t': 'Team' }
    expect(chosenLine(['u:a', 'u:gone', 'g:t'], (id) => titles[id])).toBe('Ann、…、Team')
    expect(chosenLine([], () => 'x')).toBe('—')
    expect([folderNameError('   '), folderNameError(' Work ')]).toEqual(['lists.folders.nameRequired', ''])
  })

  it('lists forward targets once: chats not left by newest, then contacts, then groups, filtered by title', () => {
    const titles: Record<string, string> = { 'u:ann': 'Ann', 'g:t': 'Team', 'g:old': 'Old', 'u:cy': 'Cy' }
    const src = {
      convs: [
        { id: 'u:ann', last_ts: 1 },
        { id: 'g:t', last_ts: 5 },
        { id: 'g:old', last_ts: 9, left: true },
      ],
      titleOf: (id: string) => titles[id] ?? id,
      contacts: [{ id: 'ann' }, { id: 'bo' }],
      nameOf: (id: string) => ({ ann: 'Ann again', bo: 'Bo' })[id] ?? id,
      groups: [{ id: 't', name: 'Team' }, { id: 'old', name: 'Old' }, { id: 'nameless', name: '' }],
    }
    expect(forwardTargets(src).map((x) => [x.id, x.title, x.group])).toEqual([
      ['g:t', 'Team', true],
      ['u:ann', 'Ann', false],
      ['u:bo', 'Bo', false],
      ['g:old', 'Old', true],
      // no empty label: the chat title stands in
      ['g:nameless', 'g:nameless', true],
    ])
    expect(forwardTargets(src, '  TE ').map((x) => x.id)).toEqual(['g:t'])
  })
})

describe('search results', () => {
  const base = (over: Partial<SearchInput>): SearchInput => ({
    text: '',
    t,
    link: null,
    userQuery: null,
    hiddenMatch: false,
    hiddenConvs: ['g:secret'],
    isHidden: (c) => c === 'g:secret' || c === 'u:hid',
    convs: [
      { id: 'u:ann', kind: 'direct' },
      { id: 'g:team', kind: 'group' },
    ],
    titleOf: (c) => ({ 'u:ann': 'Ann', 'g:team': 'Team A', 'g:secret': 'Secret A' })[c] ?? '',
    contacts: [
      { id: 'ann', username: 'ann_a', display_name: 'Ann' },
      { id: 'hid', username: 'hidden_a', display_name: 'Hid' },
      { id: 'cy', username: '', display_name: 'Cy', alias: 'Aunt' },
    ],
    groups: [
      { id: 'team', name: 'Team A' },
      { id: 'secret', name: 'Secret A' },
    ],
    hits: null,
    ...over,
  })
  const routes = (s: SearchInput) => searchResults(s).map((r) => r.route)

  it.each<[string, Partial<SearchInput>, string[]]>([
    ['empty text: every chat', {}, ['/chats/u%3Aann', '/chats/g%3Ateam']],
    ['one character: chats and contacts, never hidden ones', { text: 'a' }, ['/chats/u%3Aann', '/chats/g%3Ateam', '/chats/u%3Acy']],
    [
      'two characters add message hits',
      { text: 'an', hits: { text: 'an', messages: [{ id: 'm1', conv_id: 'g:team', text: 'and so' }, { id: 'm2', conv_id: 'g:secret', text: 'an' }] } },
      ['/chats/u%3Aann', '/chats/g%3Ateam?msg=m1'],
    ],
    ['hits of another text are stale', { text: 'a', hits: { text: 'an', messages: [{ id: 'm1', conv_id: 'g:team', text: 'and' }] } }, ['/chats/u%3Aann', '/chats/g%3Ateam', '/chats/u%3Acy']],
    ['a contact link first', { text: ' quvo.app/u/ann_a ', link: { kind: 'username', value: 'ann_a' } }, ['/add?u=ann_a']],
    ['a user-name search', { text: '@ann', userQuery: 'ann' }, ['/contacts/add?q=%40ann']],
    ['the hidden code: only hidden chats', { text: '1234', hiddenMatch: true }, ['/chats/g%3Asecret']],
    ['the hidden code that is also a link', { text: 'x', hiddenMatch: true, link: { kind: 'token', value: 'abcdefgh' } }, ['/add?c=abcdefgh', '/chats/g%3Asecret']],
    ['a pattern is only text', { text: '.*' }, []],
  ])('%s', (_name, over, want) => {
    expect(routes(base(over))).toEqual(want)
  })

  it('writes each kind of line and stops at 60 results', () => {
    const hits = { text: 'ann', messages: [{ id: 'm1', conv_id: 'u:ann', text: 'ann?' }] }
    const r = searchResults(base({ text: 'ann', hits }))
    expect(r.map((x) => [x.title, x.line, x.group])).toEqual([
      ['Ann', 'Chat', false],
      ['Ann', 'ann?', false],
    ])
    const link = searchResults(base({ text: 'https://quvo.app/c/abcdefgh', link: { kind: 'token', value: 'abcdefgh' } }))[0]!
    expect([link.title, link.line]).toEqual(['Open link', 'https://quvo.app/c/abcdefgh'])
    const find = searchResults(base({ text: '@ann', userQuery: 'ann' }))[0]!
    expect([find.title, find.line]).toEqual(['Find @ann', 'Add contact'])
    const contact = searchResults(base({ text: 'aunt' }))
    expect(contact.map((x) => [x.title, x.line])).toEqual([['Aunt', 'Contact']])
    const group = searchResults(base({ text: 'team', convs: [] }))
    expect(group.map((x) => [x.title, x.line, x.group])).toEqual([['Team A', 'Group', true]])
    const many = Array.from({ length: 80 }, (_, i) => ({ id: 'u:c' + i, kind: 'direct' as const }))
    expect(searchResults(base({ convs: many }))).toHaveLength(60)
  })

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 2],
    [0, -1, 3, 0],
    [0, 1, 0, 0],
  ] as const)('moves the highlight from %i by %i in %i results to %i', (from, step, count, want) => {
    expect(moveHighlight(from, step, count)).toBe(want)
  })
})
