import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../../app/i18n'
import { useUiStore } from '../../app/uiStore'
import { useContactsStore } from '../../contacts/contactsStore'
import { useChatStore } from '../../messaging/chatStore'
import { LocationError, useExtrasStore } from '../../messaging/extrasStore'
import type { HistoryBundle } from '../../messaging/historyBundle'
import { newConversation } from '../../messaging/records'
import { offlineStoreClient, setStoreClient } from '../../messaging/storeClient'
import ChatDialogs from './ChatDialogs.vue'
import { openDialog } from './chatDialogs'
import EditDialog from './EditDialog.vue'
import ForwardDialog from './ForwardDialog.vue'
import HistoryViewer from './HistoryViewer.vue'
import LiveShareDialog from './LiveShareDialog.vue'
import MediaSendDialog from './MediaSendDialog.vue'
import ScheduleDialog from './ScheduleDialog.vue'
import WhisperPicker from './WhisperPicker.vue'

const t = (k: string, p: Record<string, unknown> = {}) => i18n.global.t(k, p)
const opts = () => ({ global: { plugins: [i18n] }, attachTo: document.body })
const press = (key: string, extra: KeyboardEventInit = {}) => window.dispatchEvent(new KeyboardEvent('keydown', { key, ...extra }))
const inBody = (sel: string) => document.body.querySelector(sel) as HTMLElement | null
const click = async (sel: string) => {
  inBody(sel)!.click()
  await flushPromises()
}

beforeEach(() => {
  setActivePinia(createPinia())
  setStoreClient(offlineStoreClient({ id: 'me' }))
})
afterEach(() => {
  document.body.innerHTML = ''
  setStoreClient(null)
  vi.restoreAllMocks()
})

describe('forward dialog', () => {
  it('lists each target once and reports the ticked ones once', async () => {
    const chat = useChatStore()
    chat.conversations['u:bob'] = newConversation('u:bob', 5)
    const contacts = useContactsStore()
    contacts.contacts = { bob: { user_id: 'bob' }, cyd: { user_id: 'cyd' } } as never
    const w = mount(ForwardDialog, { props: { count: 2 }, ...opts() })
    await flushPromises()
    const rows = [...document.body.querySelectorAll('[data-target]')].map((e) => e.getAttribute('data-target'))
    expect(rows).toEqual(['u:bob', 'u:cyd'])
    expect(inBody('[data-action=send]')!.hasAttribute('disabled')).toBe(true)
    ;(inBody('[data-target="u:bob"] input') as HTMLInputElement).click()
    ;(inBody('[data-target="u:cyd"] input') as HTMLInputElement).click()
    await flushPromises()
    expect(inBody('[data-action=send]')!.textContent).toContain('(2)')
    await click('[data-action=send]')
    await click('[data-action=send]')
    expect(w.emitted('send')).toEqual([[['u:bob', 'u:cyd']]])
    press('Escape')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})

describe('schedule dialog', () => {
  const NOW = new Date(2026, 5, 10, 14, 37, 25).getTime()

  it.each([
    ['a time before now', '2026-06-10T14:00'],
    ['a time more than 365 days ahead', '2027-06-11T09:00'],
    ['an emptied field', ''],
  ])('%s gets the dialog\'s text and never reaches the store', async (_name, value) => {
    const extras = useExtrasStore()
    const schedule = vi.spyOn(extras, 'schedule')
    const toast = vi.spyOn(useUiStore(), 'toast')
    const w = mount(ScheduleDialog, { props: { conv: 'u:bob', text: 'hi', now: () => NOW }, ...opts() })
    const field = inBody('[data-field=when]') as HTMLInputElement
    expect([field.min, field.max]).toEqual(['2026-06-10T14:37', '2027-06-10T14:37'])
    field.value = value
    field.dispatchEvent(new Event('input'))
    await click('[data-action=schedule]')
    expect(toast).toHaveBeenCalledWith(t('chatExtras.schedule.invalidTime'))
    expect(schedule).not.toHaveBeenCalled()
    w.unmount()
  })

  it('schedules once with the chosen time, toasts it and reports scheduled; a failure goes to ui.fail', async () => {
    const extras = useExtrasStore()
    const ui = useUiStore()
    const schedule = vi.spyOn(extras, 'schedule').mockResolvedValueOnce({} as never).mockRejectedValueOnce(new Error('offline'))
    const toast = vi.spyOn(ui, 'toast')
    const fail = vi.spyOn(ui, 'fail')
    const w = mount(ScheduleDialog, { props: { conv: 'u:bob', text: 'ping', now: () => NOW }, ...opts() })
    expect((inBody('[data-field=when]') as HTMLInputElement).value).toBe('2026-06-10T15:37')
    await click('[data-action=tomorrow]')
    expect((inBody('[data-field=when]') as HTMLInputElement).value).toBe('2026-06-11T09:00')
    await click('[data-action=schedule]')
    expect(schedule).toHaveBeenCalledWith('u:bob', 'text', { text: 'ping' }, new Date(2026, 5, 11, 9, 0).getTime())
    expect(toast.mock.calls[0]![0]).toContain('09:00')
    expect(w.emitted('scheduled')).toHaveLength(1)
    await click('[data-action=schedule]')
    expect(fail).toHaveBeenCalledTimes(1)
    expect(w.emitted('scheduled')).toHaveLength(1)
    w.unmount()
  })

  it('lists pending and failed items with their reason text, never the raw reason', async () => {
    const extras = useExtrasStore()
    extras.scheduled = [
      { id: 'S1', msg_id: 'M1', conv: 'u:bob', type: 'text', body: { text: 'later' }, send_at: NOW + 120_000, status: 'pending' },
      { id: 'S2', msg_id: 'M2', conv: 'u:bob', type: 'attachment', body: { name: '<b>x</b>.pdf' }, send_at: NOW + 60_000, status: 'failed', reason: 'evil<script>' },
    ]
    const sendNow = vi.spyOn(extras, 'sendNow').mockResolvedValue()
    const w = mount(ScheduleDialog, { props: { conv: 'u:bob', text: '', now: () => NOW }, ...opts() })
    const items = [...document.body.querySelectorAll('[data-item]')] as HTMLElement[]
    expect(items.map((i) => i.dataset.item)).toEqual(['S2', 'S1'])
    expect(items[0]!.textContent).toContain('<b>x</b>.pdf')
    expect(items[0]!.textContent).toContain(t('chatExtras.schedule.reasons.other'))
    expect(items[0]!.textContent).not.toContain('evil')
    expect(items[0]!.querySelector('[data-action=sendNow]')).toBeNull()
    ;(items[1]!.querySelector('[data-action=sendNow]') as HTMLElement).click()
    await flushPromises()
    expect(sendNow).toHaveBeenCalledWith('S1')
    expect(inBody('[data-action=schedule]')).toBeNull()
    w.unmount()
  })
})

describe('live share dialog', () => {
  it.each([
    ['denied', new LocationError('denied'), 'toast', 'chatExtras.live.denied'],
    ['unavailable', new LocationError('unavailable'), 'toast', 'chatExtras.live.unavailable'],
    ['offline', new Error('offline'), 'fail', null],
  ])('a %s failure goes to its text and keeps the dialog open', async (_name, err, via, key) => {
    const extras = useExtrasStore()
    vi.spyOn(extras, 'startLive').mockRejectedValue(err)
    const ui = useUiStore()
    const toast = vi.spyOn(ui, 'toast')
    const fail = vi.spyOn(ui, 'fail')
    const w = mount(LiveShareDialog, { props: { conv: 'u:bob' }, ...opts() })
    await click('[data-action=start]')
    if (via === 'toast') expect(toast).toHaveBeenCalledWith(t(key!))
    else expect(fail).toHaveBeenCalledWith(err)
    expect(w.emitted('close')).toBeUndefined()
    w.unmount()
  })

  it('starts the chosen duration and closes', async () => {
    const extras = useExtrasStore()
    const start = vi.spyOn(extras, 'startLive').mockResolvedValue()
    const w = mount(LiveShareDialog, { props: { conv: 'u:bob' }, ...opts() })
    ;(document.body.querySelectorAll('input[type=radio]')[1] as HTMLInputElement).click()
    await click('[data-action=start]')
    expect(start).toHaveBeenCalledWith('u:bob', 3_600_000)
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})

describe('edit dialog', () => {
  it('prefills spoilers as markup; Enter saves the trimmed text once, composition and Shift+Enter do not', async () => {
    const w = mount(EditDialog, { props: { body: { text: 'a||b secret', entities: [{ type: 'spoiler', offset: 5, length: 6 }] } }, ...opts() })
    const field = inBody('[data-field=text]') as HTMLTextAreaElement
    expect(field.value).toBe('a\\||b ||secret||')
    const key = (init: KeyboardEventInit) => field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init }))
    key({ isComposing: true })
    key({ keyCode: 229 })
    key({ shiftKey: true })
    expect(w.emitted('save')).toBeUndefined()
    field.value = '  changed  '
    field.dispatchEvent(new Event('input'))
    key({})
    expect(w.emitted('save')).toEqual([['changed']])
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})

describe('history viewer', () => {
  const file = { file_id: 'F'.repeat(22), name: 'report.pdf', mime: 'application/pdf', size: 2048, sha256: 's', key: 'k', iv: 'i' }
  const inner: HistoryBundle = { title: 'Inner', items: [{ sender: 'u2', name: 'Cyd', ts: 2, type: 'attachment', body: file }] }
  const outer: HistoryBundle = {
    items: [
      { sender: 'u1', name: 'Ann', ts: 1, type: 'text', body: { text: '<img src=x onerror=alert(1)>' } },
      { sender: 'u2', name: 'Bob', ts: 2, type: 'history', body: { ...inner } },
    ],
  }

  it('goes back from a nested bundle before it closes, and renders texts as text', async () => {
    const w = mount(HistoryViewer, { props: { body: outer }, ...opts() })
    expect(inBody('.modal-title')!.textContent).toBe(t('chatExtras.history.titleOf', { names: 'Ann, Bob' }))
    expect(inBody('img[src=x]')).toBeNull()
    await click('[data-action=open]')
    expect(inBody('.modal-title')!.textContent).toBe('Inner')
    expect(inBody('[data-action=bottom]')!.textContent!.trim()).toBe(t('common.back'))
    await click('[data-action=bottom]')
    expect(inBody('[data-dialog=history]')!.dataset.depth).toBe('1')
    expect(w.emitted('close')).toBeUndefined()
    await click('[data-action=bottom]')
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })

  it('saves no file from a restricted chat, and a failed download is a toast', async () => {
    const chat = useChatStore()
    const attachment = vi.spyOn(chat, 'attachment').mockRejectedValue(new Error('network'))
    const ui = useUiStore()
    const toast = vi.spyOn(ui, 'toast')
    const fail = vi.spyOn(ui, 'fail')
    const w = mount(HistoryViewer, { props: { body: inner, restricted: true }, ...opts() })
    await click('[data-file]')
    expect(toast).toHaveBeenCalledWith(t('v13msg.restrict.blocked'))
    expect(attachment).not.toHaveBeenCalled()
    await w.setProps({ restricted: false })
    await click('[data-file]')
    expect(fail).toHaveBeenCalledTimes(1)
    w.unmount()
  })
})

describe('dialog host', () => {
  it('answers each opening once and closes an open dialog when the chat changes', async () => {
    const host = mount(ChatDialogs, { props: { conv: 'u:bob' }, ...opts() })
    const first = openDialog('timer', { ttl: 0 })
    const second = openDialog('timer', { ttl: 300 })
    expect(await first).toBeNull()
    await flushPromises()
    await click('[data-timer="0"] input')
    expect(await second).toBe(0)
    const third = openDialog('poll', {})
    await flushPromises()
    expect(inBody('[data-dialog=poll]')).not.toBeNull()
    await host.setProps({ conv: 'u:cyd' })
    expect(await third).toBeNull()
    await flushPromises()
    expect(inBody('[data-dialog=poll]')).toBeNull()
    host.unmount()
  })
})

describe('whisper picker and media send', () => {
  it('refuses a 51st recipient in the view too', async () => {
    const members = Array.from({ length: 51 }, (_, i) => ({ id: 'm' + i, name: 'Member ' + i }))
    const w = mount(WhisperPicker, { props: { members, selected: members.slice(0, 50).map((m) => m.id) }, ...opts() })
    const last = inBody('[data-member=m50] input') as HTMLInputElement
    expect(last.disabled).toBe(true)
    ;(inBody('[data-member=m0] input') as HTMLInputElement).click()
    await flushPromises()
    expect(last.disabled).toBe(false)
    last.click()
    await click('[data-action=apply]')
    const ids = (w.emitted('apply')![0]![0] as string[])
    expect(ids).toHaveLength(50)
    expect(ids).toContain('m50')
    expect(ids).not.toContain('m0')
    w.unmount()
  })

  it('releases the previews however it closes', async () => {
    const created: string[] = []
    const revoked: string[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
      created.push('blob:' + created.length)
      return created[created.length - 1]!
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => void revoked.push(u))
    const files = [new File(['a'], 'a.png', { type: 'image/png' }), new File(['b'], 'b.jpg', { type: 'image/jpeg' }), new File(['c'], 'c.pdf', { type: 'application/pdf' })]
    const host = mount(ChatDialogs, opts())
    for (const end of ['escape', 'cancel', 'send'] as const) {
      const answer = openDialog('media', { files })
      await flushPromises()
      expect(inBody('[data-dialog=media]')!.textContent).toContain(t('media.albumNote'))
      if (end === 'escape') press('Escape')
      else if (end === 'cancel') await click('.actions button:not(.primary)')
      else {
        ;(inBody('[data-field=spoiler]') as HTMLInputElement).click()
        await click('[data-action=send]')
      }
      await flushPromises()
      expect(await answer).toEqual(end === 'send' ? { original: false, spoiler: true } : null)
      expect(inBody('[data-dialog=media]')).toBeNull()
    }
    expect(revoked.sort()).toEqual(created.sort())
    expect(created).toHaveLength(6)
    host.unmount()
  })
})
