import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'

import { clockMinutes, inQuietHours, readQuietHours } from './quietHours'
import { readAutoLock, readThemePref, readVoiceSpeed, useSettingsStore } from './settingsStore'
import { setStoreClient } from './storeClient'
import { fakeStoreClient } from './testing/fakeStoreClient'

let client: ReturnType<typeof fakeStoreClient>

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  client = fakeStoreClient()
  setStoreClient(client)
})
afterEach(() => setStoreClient(null))

describe('reading stored preferences', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    [null, 'system'],
    ['Dark', 'system'],
    ['system', 'system'],
  ])('theme %j reads as %s', (stored, want) => {
    expect(readThemePref(stored)).toBe(want)
  })

  it.each([
    [null, 5],
    ['10', 10],
    ['abc', 0],
    ['', 0],
    ['0', 0],
    ['-3', 0],
  ])('auto lock %j reads as %d', (stored, want) => {
    expect(readAutoLock(stored)).toBe(want)
  })

  it.each([
    ['1.5', 1.5],
    ['2', 2],
    ['3', 1],
    [null, 1],
  ])('voice speed %j reads as %d', (stored, want) => {
    expect(readVoiceSpeed(stored)).toBe(want)
  })

  it.each([
    ['{"enabled":"yes"}', { enabled: false, from: '22:00', to: '08:00' }],
    ['not json', { enabled: false, from: '22:00', to: '08:00' }],
    ['[1]', { enabled: false, from: '22:00', to: '08:00' }],
    ['{"enabled":true,"from":"7:30","to":"24:00"}', { enabled: true, from: '7:30', to: '08:00' }],
    ['{"enabled":true,"from":"23:5","to":"06:00"}', { enabled: true, from: '22:00', to: '06:00' }],
  ])('quiet hours %s', (stored, want) => {
    expect(readQuietHours(stored)).toEqual(want)
  })

  it('reads every key with its own rule', () => {
    localStorage.setItem('quvo.notify', 'yes')
    localStorage.setItem('quvo.notifySender', '1')
    localStorage.setItem('quvo.shareTz', 'no')
    localStorage.setItem('quvo.readReceipts', '0')
    localStorage.setItem('quvo.linkPreviews', 'true')
    const s = useSettingsStore()
    expect([s.notify, s.notifySender, s.shareTz, s.readReceipts, s.typing, s.linkPreviews]).toEqual([
      false, true, true, false, true, false,
    ])
  })
})

describe('quiet hours', () => {
  const at = (h: number, m: number) => new Date(2026, 0, 5, h, m)
  it.each([
    [{ enabled: true, from: '22:00', to: '08:00' }, at(23, 30), true],
    [{ enabled: true, from: '22:00', to: '08:00' }, at(7, 59), true],
    [{ enabled: true, from: '22:00', to: '08:00' }, at(8, 0), false],
    [{ enabled: true, from: '22:00', to: '08:00' }, at(21, 59), false],
    [{ enabled: true, from: '22:00', to: '22:00' }, at(23, 0), false],
    [{ enabled: true, from: '9:00', to: '17:00' }, at(9, 0), true],
    [{ enabled: true, from: '9:00', to: '17:00' }, at(17, 0), false],
    [{ enabled: false, from: '22:00', to: '08:00' }, at(23, 30), false],
    [{ enabled: true, from: '25:00', to: '08:00' }, at(7, 0), false],
  ])('%j at %s → %s', (q, now, want) => {
    expect(inQuietHours(q, now)).toBe(want)
  })

  it.each([['0:00', 0], ['23:59', 1439], ['24:00', null], ['1:60', null], ['123:00', null], ['1:5', null]])(
    'clock %s',
    (text, want) => expect(clockMinutes(text)).toBe(want),
  )
})

describe('settings store', () => {
  it('applies the theme to the page and removes the key for "system"', async () => {
    const meta = document.createElement('meta')
    meta.name = 'theme-color'
    document.head.append(meta)
    localStorage.setItem('quvo.theme', 'light')
    const s = useSettingsStore()
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(meta.content).toBe('#F5F5F4')
    s.themePref = 'dark'
    await nextTick()
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(meta.content).toBe('#0A0A0B')
    expect(localStorage.getItem('quvo.theme')).toBe('dark')
    s.themePref = 'system'
    await nextTick()
    expect(localStorage.getItem('quvo.theme')).toBeNull()
    meta.remove()
  })

  it('stores changes, quiet hours on any inner change, and asks for a zone check on shareTz', async () => {
    const s = useSettingsStore()
    s.quiet.enabled = true
    s.shareTz = false
    s.locale = 'de'
    s.voiceSpeed = 1.5
    await nextTick()
    expect(JSON.parse(localStorage.getItem('quvo.quiet')!)).toEqual({ enabled: true, from: '22:00', to: '08:00' })
    expect(localStorage.getItem('quvo.shareTz')).toBe('0')
    expect(localStorage.getItem('quvo.locale')).toBe('de')
    expect(localStorage.getItem('quvo.voiceSpeed')).toBe('1.5')
    expect(client.calls).toEqual(['checkZone'])
  })

  it('keeps a value in memory when storage refuses the write', async () => {
    const s = useSettingsStore()
    const original = Storage.prototype.setItem
    Storage.prototype.setItem = () => {
      throw new Error('quota')
    }
    try {
      s.notify = true
      await nextTick()
      expect(s.notify).toBe(true)
    } finally {
      Storage.prototype.setItem = original
    }
  })

  it('switches go through the client object only when they change, and follow other devices', () => {
    const s = useSettingsStore()
    s.setReadReceipts(true)
    s.setReadReceipts(false)
    s.setTyping(false)
    expect(client.calls).toEqual(['readReceipts false', 'typing false'])
    client.fire('prefs', { read_receipts: true, ts: 5 })
    expect([s.readReceipts, s.typing]).toEqual([true, false])
    client.fire('prefs', { read_receipts: false, typing: true, ts: 6 })
    expect([s.readReceipts, s.typing]).toEqual([false, true])
  })
})
