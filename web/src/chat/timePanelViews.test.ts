import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { useContactsStore } from '../contacts/contactsStore'
import { useTimeStore } from '../me/timeStore'
import { setStoreClient, type StoreClient } from '../messaging/storeClient'
import DayPanel from './DayPanel.vue'
import HourBar from '../me/HourBar.vue'
import GroupTimes from './GroupTimes.vue'
import { setPanelClient, type PanelClient } from './panelClient'

let pinia: Pinia
// 2026-11-01 13:00 UTC: 08:00 in New York on the fall-back day, 22:00 in Tokyo
const AT = Date.parse('2026-11-01T13:00:00Z')

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  setStoreClient({ user: { id: 'me', username: 'me', display_name: 'Me' } } as StoreClient)
  setPanelClient({ userId: 'me' } as PanelClient)
  const time = useTimeStore()
  time.now = AT
  time.myTz = 'America/New_York'
  time.peers = { tok: { tz: 'Asia/Tokyo', ts: 1 }, ber: { tz: 'Europe/Berlin', ts: 1 }, bad: { tz: 'Mars/Olympus', ts: 1 } }
  const member = (id: string) => ({ user: { id, username: id, display_name: id.toUpperCase() }, role: 'member' as const })
  useContactsStore().groups = { g1: { id: 'g1', name: 'Team', members: ['me', 'ber', 'nobody', 'tok', 'bad'].map(member) } }
})

afterEach(() => {
  setStoreClient(null)
  setPanelClient(null)
})

const opts = () => ({ global: { plugins: [pinia, i18n] } })

describe('GroupTimes', () => {
  it('lists the others east first with unknown zones last, and counts who is awake', async () => {
    const w = mount(GroupTimes, { props: { groupId: 'g1', left: false }, ...opts() })
    await flushPromises()
    const ids = w.findAll('[data-member]').map((r) => r.attributes('data-member'))
    expect(ids.slice(0, 2)).toEqual(['tok', 'ber'])
    expect(ids.slice(2).sort()).toEqual(['bad', 'nobody'])
    expect(w.find('[data-member="tok"]').text()).toContain('22:00')
    expect(w.find('[data-member="bad"]').text()).toContain('—')
    // Tokyo 22:00 and Berlin 14:00 are both awake hours
    expect(w.find('[data-awake]').text()).toBe('2 of 2 awake now')
  })

  it('lists nobody once the group is left', async () => {
    const w = mount(GroupTimes, { props: { groupId: 'g1', left: true }, ...opts() })
    expect(w.findAll('[data-member]')).toHaveLength(0)
    expect(w.text()).toContain('You are no longer a member of this group.')
    expect(w.find('[data-awake]').exists()).toBe(false)
  })
})

describe('DayPanel', () => {
  it('shows both days over my hours, the suggestion and the facts, and asks for the safety numbers', async () => {
    const w = mount(DayPanel, { props: { peerId: 'tok', name: 'Tomo', ttl: 86_400, pending: 2 }, ...opts() })
    expect(w.findAll('[data-bar] .cell')).toHaveLength(72)
    expect(w.text()).toContain('22:00')
    expect(w.text()).toContain('08:00')
    expect(w.find('[data-suggestion]').text()).not.toBe('')
    expect(w.text()).toContain('Waiting for delivery: 2')
    await w.find('[data-action="safety"]').trigger('click')
    expect(w.emitted('safety')).toHaveLength(1)
  })

  it('says the time is not shared for a peer without a valid zone', async () => {
    const w = mount(DayPanel, { props: { peerId: 'bad', name: 'B', ttl: 0, pending: 0 }, ...opts() })
    expect(w.text()).toContain('Their local time is not shared.')
    expect(w.findAll('[data-bar]')).toHaveLength(0)
    expect(w.text()).toContain('None — everything was delivered')
  })

  it('keeps a right-to-left name isolated inside labels that follow the page direction', () => {
    const name = 'محمد 🌙'
    // same zone as mine, so the suggestion names them
    useTimeStore().peers.ny = { tz: 'America/New_York', ts: 1 }
    const w = mount(DayPanel, { props: { peerId: 'ny', name }, ...opts() })
    const bar = mount(HourBar, { props: { cells: [], caption: `\u2068${name}\u2069's day` } })
    // an element that takes its direction from its first letter would turn "'s time" around
    const autoDir = (el: Element | null, stop: Element): boolean =>
      el !== null && (el.tagName === 'BDI' || el.getAttribute('dir') === 'auto' || (el !== stop && autoDir(el.parentElement, stop)))
    for (const [el, root, text] of [
      [w.find('[data-label="theirs"]').element, w.element, `\u2068${name}\u2069's time`],
      [w.find('[data-bar="theirs"] [role="img"]').element, w.element, null],
      [bar.find('.caption').element, bar.element, `\u2068${name}\u2069's day`],
    ] as const) {
      if (text) expect(el.textContent).toBe(text)
      else expect(el.getAttribute('aria-label')).toBe(`\u2068${name}\u2069's day`)
      expect(autoDir(el, root)).toBe(false)
    }
    expect(w.find('[data-suggestion]').text()).toContain(`\u2068${name}\u2069`)
  })
})
