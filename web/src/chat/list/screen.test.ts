import { describe, expect, it } from 'vitest'

import { AttachmentError } from '../../messaging/attachmentCipher'
import { AttachmentsDisabledError } from '../../messaging/media/transfer'
import type { Message } from '../../messaging/records'
import { ApiError } from '../../net/apiError'
import {
  type SubtitleInput,
  attachErrorKey,
  bottomArea,
  callBusy,
  chatMenu,
  chatSubtitle,
  deleteForAllOffered,
  groupLoadLeaves,
  inThisCall,
  needsMediaDialog,
  readSidePanelCollapsed,
  routeConv,
  splitBySize,
  typingLine,
  writeSidePanelCollapsed,
} from './screen'

describe('chat screen rules', () => {
  it.each<[unknown, string | null]>([
    ['u:bob', 'u:bob'],
    ['g:team', 'g:team'],
    ['u%3Abob', null],
    ['u:100%', null],
    ['%E0%A4%A', null],
    ['', null],
    ['x:bob', null],
    ['u:', null],
    [undefined, null],
    [['g:a', 'g:b'], 'g:a'],
  ])('route %j', (param, want) => {
    expect(routeConv(param)).toBe(want)
  })

  it('marks a group left only on 403 or 404', () => {
    const cases: [unknown, boolean][] = [
      [new ApiError(403, 'forbidden', ''), true],
      [new ApiError(404, 'not_found', ''), true],
      [new ApiError(429, 'rate_limited', ''), false],
      [new ApiError(500, 'server', ''), false],
      [new ApiError(503, 'unavailable', ''), false],
      [new TypeError('Failed to fetch'), false],
      [new Error('timeout'), false],
    ]
    for (const [e, want] of cases) expect(groupLoadLeaves(e), String(e)).toBe(want)
  })

  it('names one or two typists and counts more, never me', () => {
    const t = (k: string, v?: Record<string, unknown>) => k + JSON.stringify(v ?? {})
    const name = (u: string) => u.toUpperCase()
    const plain = (x: string) => x.replace(/[\u2068\u2069]/g, '')
    expect(typingLine([], 'me', true, name, t)).toBe('')
    expect(typingLine(['me'], 'me', true, name, t)).toBe('')
    expect(plain(typingLine(['a', 'me'], 'me', true, name, t))).toBe('v13msg.typing.one{"name":"A"}')
    expect(plain(typingLine(['a', 'b'], 'me', true, name, t))).toBe('v13msg.typing.two{"a":"A","b":"B"}')
    expect(typingLine(['a', 'b', 'c'], 'me', true, name, t)).toBe('v13msg.typing.many{"n":3}')
    expect(typingLine(['a'], 'me', false, name, t)).toBe('')
    // names are isolated against the direction of the sentence around them
    expect(typingLine(['a'], 'me', true, name, t)).toContain('\u2068A\u2069')
  })
})

describe('chat screen offers', () => {
  const t = (k: string, v?: Record<string, unknown>) => (v ? `${k}${JSON.stringify(v)}` : k)
  const base = { pinned: false, mute: 'off' as const, left: false, self: false, restricted: false, hidden: false, ttl: 0 }

  it.each<[string, Partial<typeof base>, string[]]>([
    ['direct', {}, ['pin', 'mute', 'mute', 'mute', 'timer', 'restrict', 'select', 'clear', 'hide', 'deleteChat']],
    ['self chat', { self: true }, ['pin', 'mute', 'mute', 'mute', 'timer', 'select', 'clear', 'deleteChat']],
    ['left group', { left: true }, ['pin', 'mute', 'mute', 'mute', 'select', 'clear', 'hide', 'deleteChat']],
  ])('menu entries of a %s chat', (_n, o, ids) => {
    expect(chatMenu({ ...base, ...o }, t).map((e) => e.id)).toEqual(ids)
  })

  it('marks the current mute mode and restriction and names the timer', () => {
    const labels = chatMenu({ ...base, pinned: true, mute: 'mentions', restricted: true, hidden: true, ttl: 3_600 }, t).map(
      (e) => e.label,
    )
    expect(labels).toEqual([
      'chat.unpin',
      'lists.mute.off',
      'lists.mute.all',
      'lists.mute.mentions ✓',
      'timer.title · timer.short.h{"n":1}',
      'v13msg.restrict.title ✓',
      'fwd.select',
      'tgdelete.clear.menu',
      'media.hidden.unhide',
      'chat.deleteChat',
    ])
  })

  it.each<[string, SubtitleInput, string]>([
    ['self', { self: true, group: false, presence: 'recently' }, 'saved.subtitle'],
    ['group with members', { self: false, group: true, members: 3 }, 'groups.memberCount{"n":3}'],
    ['group unknown', { self: false, group: true }, 'chat.e2ee'],
    [
      'group awake',
      { self: false, group: true, members: 3, groupAwake: { awake: 1, known: 2 } },
      'groups.memberCount{"n":3} · quvodian.groupAwake{"awake":1,"known":2}',
    ],
    ['group no zones', { self: false, group: true, members: 3, groupAwake: { awake: 0, known: 0 } }, 'groups.memberCount{"n":3}'],
    [
      'peer time',
      { self: false, group: false, peer: { city: 'Oslo', time: '09:00', state: 'Day' }, presence: 'week' },
      'quvodian.peerLine{"city":"Oslo","time":"09:00","state":"Day"} · lists.presence.week',
    ],
    ['presence', { self: false, group: false, presence: 'recently', username: 'bob' }, 'lists.presence.recently'],
    ['user name', { self: false, group: false, username: 'bob' }, '@bob · chat.e2ee'],
    ['nothing known', { self: false, group: false }, 'chat.e2ee'],
  ])('subtitle: %s', (_n, o, want) => {
    expect(chatSubtitle(o, t)).toBe(want)
  })

  it('takes files up to the exact limit and drops one byte more', () => {
    const { ok, dropped } = splitBySize([{ size: 104_857_584 }, { size: 104_857_585 }, { size: 0 }])
    expect(ok.map((f) => f.size)).toEqual([104_857_584, 0])
    expect(dropped.map((f) => f.size)).toEqual([104_857_585])
    expect(needsMediaDialog([{ type: 'application/pdf' }, { type: 'image/png' }])).toBe(true)
    expect(needsMediaDialog([{ type: 'video/webm' }])).toBe(true)
    expect(needsMediaDialog([{ type: 'application/pdf' }, { type: 'image/svg+xml' }])).toBe(false)
  })

  it('reads attachment failures', () => {
    const cases: [unknown, 'download' | 'send', string | null][] = [
      [new AttachmentsDisabledError(), 'download', 'chat.attachDisabled'],
      [new AttachmentsDisabledError(), 'send', 'chat.attachDisabled'],
      [new AttachmentError('integrity', 'x'), 'download', 'chat.integrity'],
      [new AttachmentError('decrypt_failed', 'x'), 'download', 'chat.integrity'],
      [new AttachmentError('download_failed', 'x'), 'download', 'chat.downloadFailed'],
      [new TypeError('Failed to fetch'), 'download', 'chat.downloadFailed'],
      [new AttachmentError('upload_failed', 'x'), 'send', 'chat.attachFailed'],
      [new Error('media_unreadable'), 'send', 'media.unreadable'],
      [new Error('once_media_only'), 'send', 'v13msg.once.onlyMedia'],
      [new Error('offline'), 'send', null],
    ]
    for (const [e, when, want] of cases) expect(attachErrorKey(e, when), String(e)).toBe(want)
  })

  it('offers deletion for everyone only when every sent message allows it', () => {
    const m = (id: string, over: Partial<Message> = {}) => ({ id, status: 'sent', ...over }) as Message
    const allow = (ids: string[]) => (x: Message) => ids.includes(x.id)
    const o = { self: false, left: false }
    expect(deleteForAllOffered([m('a', { status: 'failed' }), m('b', { status: 'sending' })], { ...o, canDeleteForAll: () => true })).toBe(false)
    expect(deleteForAllOffered([m('a'), m('b', { status: 'failed' })], { ...o, canDeleteForAll: allow(['a']) })).toBe(true)
    expect(deleteForAllOffered([m('a'), m('b')], { ...o, canDeleteForAll: allow(['a']) })).toBe(false)
    expect(deleteForAllOffered([m('a')], { ...o, self: true, canDeleteForAll: () => true })).toBe(false)
    expect(deleteForAllOffered([m('a')], { ...o, left: true, canDeleteForAll: () => true })).toBe(false)
    expect(deleteForAllOffered([m('a', { local: true })], { ...o, canDeleteForAll: () => true })).toBe(false)
  })

  it('keeps the side panel shown unless "0" is stored, and survives a broken storage', () => {
    const store = new Map<string, string>()
    const s = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) }
    expect(readSidePanelCollapsed(s)).toBe(false)
    writeSidePanelCollapsed(s, true)
    expect(store.get('quvo.sidePanel')).toBe('0')
    expect(readSidePanelCollapsed(s)).toBe(true)
    writeSidePanelCollapsed(s, false)
    expect(store.get('quvo.sidePanel')).toBe('1')
    const broken = { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('denied') } }
    expect(readSidePanelCollapsed(broken)).toBe(false)
    expect(() => writeSidePanelCollapsed(broken, true)).not.toThrow()
  })

  it('picks the bottom area by the first match and tells busy call phases', () => {
    expect(bottomArea({ selecting: true, left: true, muted: true })).toBe('select')
    expect(bottomArea({ selecting: false, left: true, muted: true })).toBe('left')
    expect(bottomArea({ selecting: false, left: false, muted: true })).toBe('muted')
    expect(bottomArea({ selecting: false, left: false, muted: false })).toBe('compose')
    expect(['idle', 'outgoing', 'incoming', 'connecting', 'active', 'ended'].map(callBusy)).toEqual([false, true, true, true, true, false])
    expect(inThisCall({ conv: 'g:a' }, 'active', 'g:a')).toBe(true)
    expect(inThisCall({ conv: 'g:a' }, 'incoming', 'g:a')).toBe(false)
    expect(inThisCall({ conv: 'g:b' }, 'active', 'g:a')).toBe(false)
    expect(inThisCall(null, 'active', 'g:a')).toBe(false)
  })
})
