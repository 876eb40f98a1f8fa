// Runs in Chromium (web/scripts/contactsBench.ts builds and drives it): times the contacts list
// over a large address book and leaves the figures in window.__bench.
import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

import { i18n } from '../src/app/i18n'
import ContactsList from '../src/contacts/ContactsList.vue'
import { useContactsStore, type Contact } from '../src/contacts/contactsStore'
import type { ApiClient } from '../src/net/apiClient'
import { setPeopleClient, type PeopleClient } from '../src/contacts/peopleClient'

const CONTACTS = 2_000
const GROUPS = 200
const ROUNDS = 20

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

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

  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/contacts')
  const figures: Record<string, number> = {}
  const host = document.getElementById('app')!
  let t = performance.now()
  const app = createApp(ContactsList).use(pinia).use(i18n).use(router)
  app.mount(host)
  await nextTick()
  figures.first_render_ms = performance.now() - t
  figures.rows = host.querySelectorAll('.people li').length
  figures.group_rows = host.querySelectorAll('.groups li').length

  // a minute tick touches every row's derived state; force the same recompute and repaint
  const times: number[] = []
  for (let r = 0; r < ROUNDS; r++) {
    t = performance.now()
    contacts.contacts = { ...contacts.contacts }
    await nextTick()
    times.push(performance.now() - t)
  }
  figures.recompute_ms = median(times)
  app.unmount()
  return figures
}

;(window as unknown as { __bench: Promise<Record<string, number>> }).__bench = run()
