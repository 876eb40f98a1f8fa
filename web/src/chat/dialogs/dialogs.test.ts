import { afterAll, describe, expect, it, vi } from 'vitest'

import { parseSpoilerMarkup } from '../../messaging/spoilers'
import { LocationError } from '../../messaging/extrasStore'
import type { HistoryBundle, HistoryItem } from '../../messaging/historyBundle'
import { liveErrorKey, restrictView, themeForPeer, themeSwatches, timerChange } from './chatChoices'
import { deleteForAll, type DeleteInput, deleteTexts } from './deleteTexts'
import { canSaveEdit, editKeyAction, editPrefill } from './editText'
import { forwardTargets, OnceSender, searchTargets } from './forwardTargets'
import { fileAction, HistoryStack, historyTitle, senderLabel } from './historyStack'
import { mediaSendView, PreviewUrls } from './mediaSend'
import { addOption, pollToSend, removeOption } from './pollDraft'
import {
  checkSchedule,
  fromLocalInput,
  itemText,
  MAX_SCHEDULE_AHEAD_MS,
  quickTimes,
  reasonKey,
  scheduleBounds,
  sendTimeText,
  toLocalInput,
} from './scheduleTimes'
import { presetRecipients, toggleRecipient } from './whisperPick'

describe('forward targets', () => {
  const sources = {
    conversations: [
      { id: 'u:ann', last_ts: 10 },
      { id: 'g:g1', last_ts: 30 },
      { id: 'u:old', last_ts: 50, left: true },
      { id: 'u:bob', last_ts: 20 },
    ],
    contactIds: ['bob', 'cyd'],
    groups: [
      { id: 'g1', name: 'Group one (list)' },
      { id: 'g2', name: 'Hikers' },
    ],
    title: (id: string) => ({ 'u:ann': 'Ann', 'g:g1': 'Group one', 'u:bob': 'Bob Chat', 'u:old': 'Old' })[id] ?? id,
    displayName: (u: string) => ({ bob: 'Bob Contact', cyd: 'Cyd Ümlaut' })[u] ?? u,
  }

  it('lists chats newest first, then contacts and groups, each id once at its first place', () => {
    const t = forwardTargets(sources)
    expect(t.map((x) => [x.id, x.title, x.group])).toEqual([
      ['g:g1', 'Group one', true],
      ['u:bob', 'Bob Chat', false],
      ['u:ann', 'Ann', false],
      ['u:cyd', 'Cyd Ümlaut', false],
      ['g:g2', 'Hikers', true],
    ])
  })

  it.each([
    ['  bob ', ['u:bob']],
    ['GROUP', ['g:g1']],
    ['ümlaut', ['u:cyd']],
    ['   ', ['g:g1', 'u:bob', 'u:ann', 'u:cyd', 'g:g2']],
    ['nobody', []],
  ])('search %j', (q, want) => {
    expect(searchTargets(forwardTargets(sources), q).map((x) => x.id)).toEqual(want)
  })

  it('reports the ticked targets once and nothing when none is ticked', () => {
    const s = new OnceSender()
    const report = vi.fn()
    expect(s.send([], report)).toBe(false)
    expect(s.send(['u:a', 'g:b'], report)).toBe(true)
    expect(s.send(['u:a'], report)).toBe(false)
    expect(report).toHaveBeenCalledTimes(1)
    expect(report).toHaveBeenCalledWith(['u:a', 'g:b'])
  })
})

// the schedule's tables are built in this zone, so it is set before they are
const zone = process.env.TZ
process.env.TZ = 'Europe/Berlin'
afterAll(() => {
  process.env.TZ = zone
})

describe('schedule times', () => {

  // 2026-06-10 14:37:25 in Berlin (UTC+2)
  const now = Date.UTC(2026, 5, 10, 12, 37, 25)

  it('fixes the bounds and preset at opening, in local time, to the minute', () => {
    expect(scheduleBounds(now)).toEqual({ min: '2026-06-10T14:37', max: '2027-06-10T14:37', preset: '2026-06-10T15:37' })
  })

  it.each([
    ['a summer day', now, Date.UTC(2026, 5, 11, 7, 0, 0)],
    ['the evening before clocks go forward', Date.UTC(2026, 2, 28, 21, 30), Date.UTC(2026, 2, 29, 7, 0)],
    ['the evening before clocks go back', Date.UTC(2026, 9, 24, 20, 0), Date.UTC(2026, 9, 25, 8, 0)],
    ['just before local midnight', Date.UTC(2026, 5, 10, 21, 59), Date.UTC(2026, 5, 11, 7, 0)],
  ])('tomorrow is 09:00 local on %s', (_name, at, want) => {
    const q = quickTimes(at)
    expect(q.tomorrow).toBe(want)
    expect(toLocalInput(q.tomorrow).endsWith('T09:00')).toBe(true)
    expect(q.in1h).toBe(at + 3_600_000)
  })

  it.each([
    ['blank text', '  \n', toLocalInput(now + 3_600_000), 'chatExtras.schedule.empty'],
    ['exactly now (to the minute)', 'hi', toLocalInput(now), 'chatExtras.schedule.invalidTime'],
    ['one minute ago', 'hi', toLocalInput(now - 60_000), 'chatExtras.schedule.invalidTime'],
    ['the next minute', 'hi', toLocalInput(now + 60_000), null],
    ['365 days less a minute', 'hi', toLocalInput(now + MAX_SCHEDULE_AHEAD_MS - 60_000), null],
    ['365 days and a minute', 'hi', toLocalInput(now + MAX_SCHEDULE_AHEAD_MS + 60_000), 'chatExtras.schedule.invalidTime'],
    ['an empty field', 'hi', '', 'chatExtras.schedule.invalidTime'],
    ['garbage', 'hi', 'tomorrow', 'chatExtras.schedule.invalidTime'],
    ['31 February', 'hi', '2027-02-31T10:00', 'chatExtras.schedule.invalidTime'],
  ])('%s', (_name, text, value, key) => {
    const r = checkSchedule(text, value, now)
    if (key === null) expect(r).toEqual({ ok: true, at: fromLocalInput(value) })
    else expect(r).toEqual({ ok: false, key })
  })

  it('reads the field back to the same local minute, seconds included', () => {
    expect(fromLocalInput('2026-06-10T14:37')).toBe(Date.UTC(2026, 5, 10, 12, 37))
    expect(fromLocalInput('2026-06-10T14:37:30')).toBe(Date.UTC(2026, 5, 10, 12, 37, 30))
    expect(toLocalInput(fromLocalInput('2026-10-25T02:30'))).toMatch(/^2026-10-25T02:30$/)
  })

  it.each([
    ['forbidden', 'chatExtras.schedule.reasons.forbidden'],
    ['muted', 'chatExtras.schedule.reasons.muted'],
    ['no_targets', 'chatExtras.schedule.reasons.no_targets'],
    ['<b>boom</b>', 'chatExtras.schedule.reasons.other'],
    [undefined, 'chatExtras.schedule.reasons.other'],
    ['toString', 'chatExtras.schedule.reasons.other'],
  ])('reason %j → %s', (reason, key) => expect(reasonKey(reason)).toBe(key))

  it.each([
    [{ type: 'text', body: { text: 'hello' } }, 'hello'],
    [{ type: 'attachment', body: { name: 'a.pdf' } }, 'a.pdf'],
    [{ type: 'poll', body: { question: 'q' } }, 'poll'],
  ])('row text %#', (item, want) => expect(itemText(item)).toBe(want))

  it('shows the send time as short month, day and 24-hour time', () => {
    expect(sendTimeText(Date.UTC(2026, 11, 3, 19, 5), 'en-US', 'UTC')).toBe('Dec 3, 19:05')
  })
})

describe('delete texts', () => {
  type Row = [string, Partial<DeleteInput>, string, string, string | null, boolean, string[]]
  const base: DeleteInput = { mode: 'messages', count: 3, peerName: 'Ann', canForAll: true, group: false }
  const rows: Row[] = [
    ['messages, direct', {}, 'tgdelete.title', 'tgdelete.confirm', 'tgdelete.alsoFor', true, ['tgdelete.note']],
    ['messages, direct, not for all', { canForAll: false }, 'tgdelete.title', 'tgdelete.confirm', null, false, ['tgdelete.note']],
    ['messages, direct, not preset', { defaultForAll: false }, 'tgdelete.title', 'tgdelete.confirm', 'tgdelete.alsoFor', false, ['tgdelete.note']],
    ['messages, group', { group: true }, 'tgdelete.title', 'tgdelete.confirm', 'tgdelete.forEveryone', true, ['tgdelete.note']],
    ['messages, group, not for all', { group: true, canForAll: false }, 'tgdelete.title', 'tgdelete.confirm', null, false, ['tgdelete.forMeOnly', 'tgdelete.note']],
    ['clear, direct', { mode: 'clear' }, 'tgdelete.clear.title', 'tgdelete.clear.confirm', 'tgdelete.clear.alsoFor', true, ['tgdelete.note']],
    ['clear, direct, not for all', { mode: 'clear', canForAll: false }, 'tgdelete.clear.title', 'tgdelete.clear.confirm', null, false, ['tgdelete.note']],
    ['clear, group', { mode: 'clear', group: true }, 'tgdelete.clear.title', 'tgdelete.clear.confirm', null, false, ['tgdelete.clear.groupNote', 'tgdelete.note']],
    ['clear, group, not for all', { mode: 'clear', group: true, canForAll: false }, 'tgdelete.clear.title', 'tgdelete.clear.confirm', null, false, ['tgdelete.clear.groupNote', 'tgdelete.note']],
    ['chat, direct', { mode: 'chat' }, 'tgdelete.chat.title', 'tgdelete.chat.confirm', 'tgdelete.chat.alsoFor', true, ['tgdelete.note']],
    ['chat, direct, not for all', { mode: 'chat', canForAll: false }, 'tgdelete.chat.title', 'tgdelete.chat.confirm', null, false, ['tgdelete.note']],
    ['chat, group', { mode: 'chat', group: true }, 'tgdelete.chat.title', 'tgdelete.chat.confirm', null, false, ['tgdelete.clear.groupNote', 'tgdelete.note']],
    ['chat, group, not for all', { mode: 'chat', group: true, canForAll: false }, 'tgdelete.chat.title', 'tgdelete.chat.confirm', null, false, ['tgdelete.clear.groupNote', 'tgdelete.note']],
  ]

  it.each(rows)('%s', (_name, over, title, question, label, ticked, notes) => {
    const d = deleteTexts({ ...base, ...over })
    expect(d.title.key).toBe(title)
    expect(d.question.key).toBe(question)
    expect(d.box?.label.key ?? null).toBe(label)
    expect(d.box?.ticked ?? false).toBe(ticked)
    expect(d.notes.map((n) => n.key)).toEqual(notes)
    // the answer never asks for everyone where the box was not offered
    expect(deleteForAll(d, true)).toBe(label !== null)
    expect(deleteForAll(d, false)).toBe(false)
  })

  it('counts messages for the plural forms and names the peer', () => {
    const d = deleteTexts({ ...base, count: 1 })
    expect(d.title).toEqual({ key: 'tgdelete.title', params: { n: 1 }, plural: 1 })
    expect(d.box?.label.params).toEqual({ name: 'Ann' })
  })
})

describe('whisper recipients', () => {
  const ids = Array.from({ length: 52 }, (_, i) => 'm' + i)

  it('ignores a 51st tick until one is unticked', () => {
    let sel: string[] = []
    for (const id of ids.slice(0, 50)) sel = toggleRecipient(sel, id)
    expect(sel).toHaveLength(50)
    expect(toggleRecipient(sel, 'm50')).toEqual(sel)
    sel = toggleRecipient(sel, 'm3')
    sel = toggleRecipient(sel, 'm50')
    expect(sel).toHaveLength(50)
    expect(sel).toContain('m50')
    expect(sel).not.toContain('m3')
  })

  it('presets only known members, once, within the limit', () => {
    const members = ids.map((id) => ({ id }))
    expect(presetRecipients(members.slice(0, 3), ['m1', 'x', 'm1', 'm2'])).toEqual(['m1', 'm2'])
    expect(presetRecipients(members, ids)).toHaveLength(50)
  })
})

describe('poll editor', () => {
  it('keeps between 2 and 12 option fields', () => {
    let o = ['', '']
    expect(removeOption(o)).toEqual(['', ''])
    for (let i = 0; i < 20; i++) o = addOption(o)
    expect(o).toHaveLength(12)
    for (let i = 0; i < 20; i++) o = removeOption(o)
    expect(o).toHaveLength(2)
  })

  it.each([
    ['valid', ' Lunch? ', ['Pizza ', '', ' Soup'], { question: 'Lunch?', options: ['Pizza', 'Soup'] }],
    ['one option after dropping blanks', 'Q', ['A', ' ', ''], null],
    ['duplicates after trimming', 'Q', ['A', ' A '], null],
    ['blank question', '   ', ['A', 'B'], null],
    ['question of 301', 'x'.repeat(301), ['A', 'B'], null],
    ['option of 101', 'Q', ['A', 'b'.repeat(101)], null],
    ['option of 100', 'Q', ['A', 'b'.repeat(100)], { question: 'Q', options: ['A', 'b'.repeat(100)] }],
  ])('%s', (_name, q, options, want) => {
    expect(pollToSend(q, options, false)).toEqual(want)
  })

  it('keeps the several-answers choice', () => {
    expect(pollToSend('Q', ['A', 'B'], true)).toEqual({ question: 'Q', options: ['A', 'B'], multi: true })
  })
})

describe('edit', () => {
  it.each<[string, { text: string; entities?: unknown[] }]>([
    ['plain', { text: 'hello' }],
    ['a spoiler', { text: 'the end is near', entities: [{ type: 'spoiler', offset: 4, length: 3 }] }],
    ['literal bars beside a spoiler', { text: 'a||b secret', entities: [{ type: 'spoiler', offset: 5, length: 6 }] }],
  ])('prefills %s so that saving gives back the same text and spoilers', (_name, body) => {
    const back = parseSpoilerMarkup(editPrefill(body).trim())
    expect(back.text).toBe(body.text)
    expect(back.entities).toEqual(body.entities ?? [])
  })

  it('writes literal bars escaped', () => {
    expect(editPrefill({ text: 'a||b' })).toBe('a\\||b')
  })

  it.each([
    ['Enter', { key: 'Enter' }, 'save'],
    ['Shift+Enter', { key: 'Enter', shiftKey: true }, 'none'],
    ['Ctrl+Enter', { key: 'Enter', ctrlKey: true }, 'none'],
    ['Enter while composing', { key: 'Enter', isComposing: true }, 'none'],
    ['Enter with key code 229', { key: 'Enter', keyCode: 229 }, 'none'],
    ['a letter', { key: 'a' }, 'none'],
  ])('%s', (_name, e, want) => expect(editKeyAction(e)).toBe(want))

  it('refuses a text that trims to nothing', () => {
    expect(canSaveEdit(' \n ')).toBe(false)
    expect(canSaveEdit(' x ')).toBe(true)
  })
})

describe('history viewer', () => {
  const item = (over: Partial<HistoryItem>): HistoryItem => ({
    sender: 'u1234567890',
    name: 'Ann',
    ts: 1,
    type: 'text',
    body: { text: 'hi' },
    ...over,
  })
  const inner: HistoryBundle = { title: 'Inner', items: [item({ name: 'Cyd' })] }
  const outer: HistoryBundle = {
    items: [item({}), item({ name: 'Ann' }), item({ name: 'Bob' }), item({ type: 'history', body: { ...inner } }), item({ name: 'Dan' })],
  }

  it('goes back from a nested bundle to the outer one before closing', () => {
    const s = new HistoryStack(outer)
    expect(s.bottom).toBe('close')
    expect(s.open(outer.items[3]!)).toBe(true)
    expect(s.top.title).toBe('Inner')
    expect(s.bottom).toBe('back')
    expect(s.press()).toBe(false)
    expect(s.top).toBe(outer)
    expect(s.press()).toBe(true)
  })

  it('opens nothing for an item that is not a valid bundle', () => {
    const s = new HistoryStack(outer)
    expect(s.open(item({ type: 'history', body: { items: [] } }))).toBe(false)
    expect(s.open(outer.items[0]!)).toBe(false)
    expect(s.depth).toBe(1)
  })

  it('titles a bundle by its title, else by its first two senders', () => {
    expect(historyTitle(inner)).toEqual({ text: 'Inner' })
    expect(historyTitle(outer)).toEqual({ key: 'chatExtras.history.titleOf', params: { names: 'Ann, Bob' } })
    expect(senderLabel(item({ name: '' }))).toBe('u1234567')
  })

  it.each([
    ['an image kind', { kind: 'image', mime: 'application/octet-stream' }, false, 'show'],
    ['an image type without kind', { mime: 'image/png' }, true, 'show'],
    ['a file', { kind: 'file', mime: 'image/png' }, false, 'save'],
    ['a file in a restricted chat', { mime: 'application/pdf' }, true, 'blocked'],
  ])('%s', (_name, ref, restricted, want) => {
    const r = { file_id: 'f', name: 'n', size: 1, sha256: 's', key: 'k', iv: 'i', ...ref }
    expect(fileAction(r as never, restricted)).toBe(want)
  })
})

describe('small choices', () => {
  it('maps location errors to the dialog texts and leaves others to the general toast', () => {
    expect(liveErrorKey(new LocationError('denied'))).toBe('chatExtras.live.denied')
    expect(liveErrorKey(new LocationError('unavailable'))).toBe('chatExtras.live.unavailable')
    expect(liveErrorKey(new Error('offline'))).toBeNull()
  })

  it('colours the default swatch with the primary colour and the rest with their accent', () => {
    const s = themeSwatches()
    expect(s.map((x) => x.theme)).toEqual(['default', 'ocean', 'forest', 'sunset', 'grape', 'graphite'])
    expect(s[0]!.color).toBe('var(--accent)')
    expect(s[1]!.color).toBe('#1E88E5')
    expect(themeForPeer(false, true)).toBe(false)
    expect(themeForPeer(true, true)).toBe(true)
  })

  it('sets the timer only when the choice differs', () => {
    expect(timerChange(undefined, 0)).toBeNull()
    expect(timerChange(300, 300)).toBeNull()
    expect(timerChange(300, 0)).toBe(0)
  })

  it('locks the restriction for members who may not change it', () => {
    expect(restrictView(true, false)).toEqual({ toggle: 'v13msg.restrict.off', disabled: true, adminOnly: true })
    expect(restrictView(false, true)).toEqual({ toggle: 'v13msg.restrict.on', disabled: false, adminOnly: false })
  })

  it('notes an album and offers the spoiler box only for photos and videos', () => {
    const img = { name: 'a.jpg', type: 'image/jpeg' }
    const vid = { name: 'b.mp4', type: 'video/mp4' }
    const doc = { name: 'c.pdf', type: 'application/pdf' }
    expect(mediaSendView([img, vid, doc], false)).toEqual({ albumNote: true, spoilerBox: true, qualityHint: 'media.compressedHint' })
    expect(mediaSendView([img, doc], true)).toEqual({ albumNote: false, spoilerBox: true, qualityHint: 'media.originalHint' })
    expect(mediaSendView([doc], false).spoilerBox).toBe(false)
  })

  it('releases every image preview once, whichever way the dialog ends', () => {
    const revoke = vi.fn()
    let n = 0
    const files = [new File(['x'], 'a.png', { type: 'image/png' }), new File(['y'], 'b.pdf', { type: 'application/pdf' }), new File(['z'], 'c.gif', { type: 'image/gif' })]
    const p = new PreviewUrls(files, revoke, () => 'blob:' + n++)
    expect([p.url(0), p.url(1), p.url(2)]).toEqual(['blob:0', null, 'blob:1'])
    p.release()
    p.release()
    expect(revoke.mock.calls).toEqual([['blob:0'], ['blob:1']])
    expect(p.url(0)).toBeNull()
  })
})
