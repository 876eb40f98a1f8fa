import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createI18n } from 'vue-i18n'

import { useContactsStore } from '../contacts/contactsStore'
import en from '../locales/en.json'
import { setSessionClient } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import HourBar from './HourBar.vue'
import { dayBar } from './time'
import TimeNode from './TimeNode.vue'
import { useTimeStore } from './timeStore'
import WorldClock from './WorldClock.vue'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } })
const global = { plugins: [i18n] }

describe('TimeNode', () => {
  it.each([
    [{ top: '14:05', state: 'day', label: 'Day' }, '14:05', 'day', 'Day'],
    [{ top: '03:10', state: 'asleep', label: 'Night' }, '03:10', 'night', 'Night'],
    [{ top: '3/5', group: true, label: 'Members awake now' }, '3/5', 'hollow', ''],
    [{ top: '', state: 'unknown' }, '—', 'gap', ''],
    [{}, '—', 'gap', ''],
  ])('%j shows %j with a %s point', (props, top, point, caption) => {
    const w = mount(TimeNode, { props: props as never, global })
    expect(w.get('.top').text()).toBe(top)
    expect(w.get('.point').classes()).toContain(point)
    expect(w.find('.label').exists() ? w.get('.label').text() : '').toBe(caption)
    if ('label' in props) expect(w.attributes('title')).toBe(props.label)
  })
})

describe('HourBar', () => {
  it('draws 24 cells in their states with the current hour marked, ticks and caption on request', () => {
    const cells = dayBar('UTC', Date.parse('2026-01-15T18:30:00Z'))
    const plain = mount(HourBar, { props: { cells, label: "Bea's day" } })
    const drawn = plain.findAll('.cell')
    expect(drawn).toHaveLength(24)
    expect(drawn.filter((c) => c.classes('current')).map((c) => c.attributes('data-hour'))).toEqual(['18'])
    expect(drawn[5]?.classes()).toContain('dawn')
    expect(plain.get('.cells').attributes('aria-label')).toBe("Bea's day")
    expect(plain.get('.cells').attributes('style')).toContain('block-size: 8px')
    expect(plain.find('.ticks').exists()).toBe(false)
    const full = mount(HourBar, { props: { cells, ticks: true, height: 5, caption: 'UTC' } })
    expect(full.findAll('.ticks span').map((s) => s.text())).toEqual(['0', '6', '12', '18', '24'])
    expect(full.get('.caption').text()).toBe('UTC')
    expect(full.get('.cells').attributes('style')).toContain('block-size: 5px')
  })
})

describe('WorldClock', () => {
  async function view(zones: Record<string, string | null>) {
    setSessionClient(fakeAuthClient())
    setActivePinia(createPinia())
    vi.setSystemTime(Date.parse('2026-01-15T12:00:00Z'))
    const contacts = useContactsStore()
    contacts.contacts = Object.fromEntries(
      ['bea', 'cy', 'dan'].map((id) => [id, { user_id: id, username: id, display_name: id.toUpperCase(), alias: '', blocked: false }]),
    )
    const time = useTimeStore()
    time.now = Date.now()
    time.myTz = 'Europe/London'
    time.peers = Object.fromEntries(Object.entries(zones).map(([id, tz]) => [id, { tz, ts: 1 }]))
    const w = mount(WorldClock, { global: { ...global, stubs: { RouterLink: { template: '<a><slot /></a>' } } } })
    return { w, time }
  }
  const rows = (w: VueWrapper) => w.findAll('.zone').map((z) => [z.get('.city').text(), z.get('.names').text(), z.get('.hm').text(), z.get('.detail').text()])

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('lists my zone and each contact zone west to east; a cleared zone leaves', async () => {
    const { w, time } = await view({ bea: 'Asia/Tokyo', cy: 'America/New_York', dan: 'Asia/Tokyo' })
    expect(rows(w)).toEqual([
      ['New York', 'CY', '07:00', 'Day · \u2066\u22125h\u2069 from you'],
      ['London', 'You', '12:00', 'Day · Same time as you'],
      ['Tokyo', 'BEA, DAN', '21:00', 'Evening · \u2066+9h\u2069 from you'],
    ])
    expect(w.find('[data-view="WorldBand"]').exists()).toBe(true)
    expect(w.get('.zone.evening').attributes('data-tz')).toBe('Asia/Tokyo')
    time.peers = { ...time.peers, cy: { tz: null, ts: 2 } }
    await nextTick()
    expect(rows(w).map((r) => r[0])).toEqual(['London', 'Tokyo'])
  })

  it('says so when no contact shares a zone', async () => {
    const { w } = await view({ bea: null, cy: 'Not/AZone' })
    expect(w.find('[data-view="WorldBand"]').exists()).toBe(false)
    expect(w.get('.empty').text()).toBe('None of your contacts shares their time zone yet.')
    expect(rows(w)).toEqual([['London', 'You', '12:00', 'Day · Same time as you']])
  })
})
