// Runs in Chromium (web/scripts/contactsBench.ts builds and drives it): times the contacts list
// over a large address book and leaves the figures in window.__bench.
import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

import { i18n } from '../src/app/i18n'
import ContactsList from '../src/contacts/ContactsList.vue'
import { useContactsStore, type Contact } from '../src/contacts/contactsStore'
import type { ApiClient } from '../src/net/apiClient'
import { setPeopleClient, type PeopleClient } from '../src/contacts/peopleClient'
import { setPeerDaySource, UNKNOWN_DAY, type PeerDay } from '../src/contacts/peerDay'

const CONTACTS = 2_000
const GROUPS = 200
const ROUNDS = 20
const FIRST_ROUNDS = 7

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

/** Every fourth contact keeps their zone to themselves; the others live in 8 zones. */
function clocks(minute: { value: number }) {
  return (id: string): PeerDay => {
    const n = Number(id.slice(1))
    if (n % 4 === 0) return UNKNOWN_DAY
    const offset = ((n % 8) - 4) * 180
    const mins = (((minute.value + offset) % 1_440) + 1_440) % 1_440
    const hour = Math.floor(mins / 60)
    const state = hour >= 7 && hour <= 17 ? 'day' : hour >= 18 && hour <= 21 ? 'evening' : 'asleep'
    const time = `${String(hour).padStart(2, '0')}:${String(mins % 60).padStart(2, '0')}`
    return { state, offset, time, city: 'City ' + (n % 8), ring: state === 'asleep' ? 'night' : state, tz: 'Zone/' + (n % 8) }
  }
}

async function run(): Promise<Record<string, number>> {
  setPeopleClient({
    api: {} as ApiClient,
    user: { id: 'me', username: 'me', display_name: 'Me' },
    db: null,
    contactIds: () => [],
    forgetGroup: () => {},
    syncZone: async () => {},
    discardGroupSession: async () => {},
  } as PeopleClient)
  const host = document.getElementById('app')!
  // the list pane of a 1,280 × 800 window
  host.style.cssText = 'display: flex; flex-direction: column; inline-size: 340px; block-size: 800px'
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/contacts')
  localStorage.setItem('quvo.contactsSort', 'time')
  const minute = ref(600)
  setPeerDaySource(clocks(minute))

  // each first render with stores of its own, as after a start
  const mount = () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const contacts = useContactsStore()
    const book: Record<string, Contact> = {}
    for (let i = 0; i < CONTACTS; i++) {
      const id = 'u' + i
      book[id] = { user_id: id, username: 'user_' + i, display_name: `Person ${(i * 7919) % CONTACTS}`, alias: i % 10 ? '' : 'Alias ' + i, blocked: i % 50 === 0 }
    }
    const groups: Record<string, { id: string; name: string; members: never[] }> = {}
    for (let i = 0; i < GROUPS; i++) groups['g' + i] = { id: 'g' + i, name: `Group ${(i * 31) % GROUPS}`, members: [] }
    contacts.contacts = book
    contacts.groups = groups
    return { app: createApp(ContactsList).use(pinia).use(i18n).use(router), contacts }
  }
  const figures: Record<string, number> = {}
  const firsts: number[] = []
  for (let r = 0; r < FIRST_ROUNDS; r++) {
    const { app } = mount()
    const t0 = performance.now()
    app.mount(host)
    await nextTick()
    void host.offsetHeight
    firsts.push(performance.now() - t0)
    app.unmount()
  }
  figures.first_render_ms = median(firsts)
  figures.first_render_first_ms = firsts[0]!
  const { app, contacts } = mount()
  app.mount(host)
  await nextTick()
  figures.rows = Object.keys(contacts.contacts).length
  figures.group_rows = contacts.groupList.length
  figures.drawn = host.querySelectorAll('li').length

  // a minute tick: every clock moves on, so every row's time is computed and patched again
  const times: number[] = []
  for (let r = 0; r < ROUNDS; r++) {
    const t = performance.now()
    minute.value++
    await nextTick()
    void host.offsetHeight
    times.push(performance.now() - t)
  }
  figures.recompute_ms = median(times)
  app.unmount()
  return figures
}

;(window as unknown as { __bench: Promise<Record<string, number>> }).__bench = run()
