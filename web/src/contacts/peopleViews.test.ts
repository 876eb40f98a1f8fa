import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import { WEB_BASE } from '../app/config'
import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import type { ApiClient } from '../net/apiClient'
import { ApiError } from '../net/apiError'
import AddContact from './AddContact.vue'
import ContactsList from './ContactsList.vue'
import { useContactsStore } from './contactsStore'
import JoinGroup from './JoinGroup.vue'
import { useListsStore } from './listsStore'
import { setPeopleClient, type PeopleClient } from './peopleClient'
import { useTimeStore } from '../me/timeStore'
import { setPeerDaySource, UNKNOWN_DAY, type PeerDay } from './peerDay'
import RequestsView from './RequestsView.vue'
import { useVerifyStore } from './verifyStore'

let pinia: Pinia
let router: Router
let api: Record<string, (...args: never[]) => unknown>
let sent: unknown[][]

const TOKEN = 'abcdEFGH1234_-xyZ'

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  sent = []
  api = {}
  const proxy = new Proxy({}, { get: (_t, key: string) => api[key] ?? (async () => undefined) })
  setPeopleClient({
    api: proxy as ApiClient,
    user: { id: 'me', username: 'me_me', display_name: 'Me' },
    db: null,
    contactIds: () => [],
    forgetGroup: () => {},
    syncZone: async () => {},
    discardGroupSession: async () => {},
  } as PeopleClient)
  const Blank = { template: '<div />' }
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/add', component: Blank },
      { path: '/join', component: Blank },
      { path: '/contacts/add', component: Blank },
      { path: '/chats/:id', component: Blank },
      { path: '/me/link', component: Blank },
    ],
  })
})

afterEach(() => {
  setPeopleClient(null)
  setPeerDaySource(null)
})

async function show(component: object, at: string) {
  await router.push(at)
  const w = mount(component, { global: { plugins: [pinia, i18n, router], stubs: { teleport: true } } })
  await flushPromises()
  return w
}

describe('add contact by link', () => {
  it('asks for the add code, keeps the digits after a wrong one, never sends three, then sends', async () => {
    api.userByUsername = async () => ({ id: 'bob', username: 'bob_b', display_name: 'Bob' })
    api.sendRequest = async (...args: never[]) => {
      sent.push(args)
      const code = (args[2] as unknown as { add_code?: string }).add_code
      if (code === undefined) throw new ApiError(403, 'add_code_required', 'x')
      if (code !== '0421') throw new ApiError(403, 'add_code_wrong', 'x')
      return { accepted: false }
    }
    const w = await show(AddContact, '/add?u=bob_b&fp=ABCdef12')
    expect(w.find('h2').text()).toBe('Bob')
    await w.find('textarea').setValue('hi from Ann')
    await w.find('.card form').trigger('submit')
    await flushPromises()
    expect(sent[0]).toEqual(['bob', 'hi from Ann', { source: 'qr' }])
    expect(w.find('[role="dialog"]').exists()).toBe(true)

    const input = w.find('[role="dialog"] input')
    await input.setValue('12a3')
    expect((input.element as HTMLInputElement).value).toBe('123')
    await w.find('[role="dialog"] form').trigger('submit')
    await flushPromises()
    expect(sent).toHaveLength(1)
    expect(w.find('[role="dialog"] .error').text()).toBe('Enter 4 digits.')

    await input.setValue('1111')
    await w.find('[role="dialog"] form').trigger('submit')
    await flushPromises()
    expect(w.find('[role="dialog"] .error').text()).toBe('That code isn’t right.')
    expect((w.find('[role="dialog"] input').element as HTMLInputElement).value).toBe('1111')

    await w.find('[role="dialog"] input').setValue('0421')
    await w.find('[role="dialog"] form').trigger('submit')
    await flushPromises()
    expect(sent.at(-1)).toEqual(['bob', 'hi from Ann', { source: 'qr', add_code: '0421' }])
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    expect(w.text()).toContain('Request sent. You can chat once they accept.')
  })

  it.each([
    ['/add?u=ghost', 'Nobody has this username.'],
    ['/add?c=abcd1234', 'This link doesn’t work any more. Ask them for a new one.'],
  ])('%s that names nobody says so', async (at, text) => {
    api.userByUsername = async () => {
      throw new ApiError(404, 'not_found', 'x')
    }
    api.userByContactToken = api.userByUsername
    const w = await show(AddContact, at)
    expect(w.find('[role="alert"] p').text()).toBe(text)
  })

  it('sends the token of a token link only for the person it named', async () => {
    api.userByContactToken = async () => ({ id: 'bob', username: '', display_name: 'Bob' })
    api.sendRequest = async (...args: never[]) => {
      sent.push(args)
      return { accepted: true }
    }
    api.contacts = async () => [{ user: { id: 'bob', username: '', display_name: 'Bob' }, alias: '' }]
    const w = await show(AddContact, '/add?c=abcd1234')
    expect(w.find('.username').text()).toBe('Shared via link')
    await w.find('.card form').trigger('submit')
    await flushPromises()
    expect(sent[0]).toEqual(['bob', '', { source: 'link', contact_token: 'abcd1234' }])
    expect(w.text()).toContain('Added to your contacts.')
    expect(useContactsStore().isContact('bob')).toBe(true)
  })

  it('sends a pasted invite link to the join view and a contact link to its add route', async () => {
    const w = await show(AddContact, '/contacts/add')
    await w.find('input[type="search"]').setValue(new URL(WEB_BASE).host + '/g/' + TOKEN)
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/join?g=' + TOKEN)
    await router.push('/contacts/add')
    await w.find('input[type="search"]').setValue(WEB_BASE + '/u/@Bob_B')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/add?u=bob_b')
  })
})

describe('join group', () => {
  it('refuses a bad token at once and turns a 404 preview into the invalid text', async () => {
    let previews = 0
    api.previewGroupLink = async () => {
      previews++
      throw new ApiError(404, 'invalid_link', 'x')
    }
    const bad = await show(JoinGroup, '/join?g=short')
    expect(bad.find('.invalid').text()).toBe('This invite link is invalid or has expired. Ask for a new one.')
    expect(previews).toBe(0)
    bad.unmount()
    const gone = await show(JoinGroup, '/join?g=' + TOKEN)
    expect(gone.find('.invalid').exists()).toBe(true)
    expect(previews).toBe(1)
  })

  it('asks to join an approval group and then shows the request as sent', async () => {
    api.previewGroupLink = async () => ({ group_id: 'g', name: 'Book club', member_count: 1, member: false, pending: false, require_approval: true })
    api.joinGroupLink = async () => ({ status: 'pending', group_id: 'g' })
    const w = await show(JoinGroup, '/join?g=' + TOKEN)
    expect(w.find('.count').text()).toBe('1 member')
    expect(w.text()).toContain('An admin has to approve your request.')
    await w.find('button.join').trigger('click')
    await flushPromises()
    expect(w.find('.pending').text()).toBe('Request sent. You will see the group once an admin approves it.')
  })
})

describe('requests', () => {
  it('shows the hints with the right plural and warns about a new account with no groups in common', async () => {
    api.requests = async () => [
      { id: 'r1', status: 'pending', from: { id: 'a', username: 'ann', display_name: 'Ann' }, note: 'hi <b>there</b>', account_age: 'under_week', mutual_groups: 0 },
      { id: 'r2', status: 'pending', from: { id: 'b', username: '', display_name: 'Ben' }, note: '', source: 'qr', account_age: 'over_year', mutual_groups: 1 },
      { id: 'r3', status: 'pending', from: { id: 'c', username: '', display_name: 'Cid' }, note: '', source: 'group', account_age: 'under_year', mutual_groups: 3 },
      { id: 'r4', status: 'pending', from: { id: 'd', username: '', display_name: 'Dee' }, note: '' },
    ]
    const w = await show(RequestsView, '/add')
    const items = w.findAll('li.request')
    expect(items.map((li) => li.find('.hints').exists() ? li.find('.hints').text() : '')).toEqual([
      'No groups in common · Account created this week',
      'Scanned your QR code · 1 group in common · Account over a year old',
      'From a group you share · 3 groups in common · Account under a year old',
      '',
    ])
    expect(items.map((li) => li.find('.warning').exists())).toEqual([true, false, false, false])
    expect(items[0]!.find('.note').text()).toBe('“hi <b>there</b>”')
    expect(items[0]!.find('b').exists()).toBe(false)
  })
})

describe('contacts list', () => {
  it('sorts by local time by default, keeps the chosen sort, and lists groups by name', async () => {
    localStorage.removeItem('quvo.contactsSort')
    const contacts = useContactsStore()
    contacts.contacts = {
      b: { user_id: 'b', username: 'bob', display_name: 'Bob', alias: '', blocked: true },
      a: { user_id: 'a', username: '', display_name: 'Ann', alias: '', blocked: false },
    }
    contacts.groups = { g2: { id: 'g2', name: 'Zoo', members: [] }, g1: { id: 'g1', name: 'Art', members: [] } }
    const w = await show(ContactsList, '/add')
    expect(w.findAll('section[data-section] h2').map((h) => h.text())).toEqual(['Time not shared'])
    expect(w.findAll('.people .name').map((n) => n.text())).toEqual(['Ann', 'Bob'])
    expect(w.findAll('.people .sub').map((n) => n.text())).toEqual(['—', '@bob'])
    expect(w.findAll('.people .blocked')).toHaveLength(1)
    await w.findAll('.sort button')[1]!.trigger('click')
    expect(w.find('section[data-section] h2').text()).toBe('Contacts · 2')
    expect(localStorage.getItem('quvo.contactsSort')).toBe('az')
    expect(w.findAll('.groups .name').map((a) => a.text())).toEqual(['Art', 'Zoo'])
  })
})

describe('scanned codes', () => {
  it.each([
    ['verified', '✓ Verified: the code matches their security key.'],
    ['mismatch', 'Warning: the code doesn’t match'],
    ['pending', 'Their security key will be checked against this code once you are contacts.'],
    ['throws', ''],
  ])('a fingerprint in the link shows the outcome %s of the check', async (outcome, text) => {
    api.userByUsername = async () => ({ id: 'bob', username: 'bob_b', display_name: 'Bob' })
    const calls: unknown[][] = []
    const verify = useVerifyStore() as unknown as Record<string, unknown>
    verify.noteScan = async (...args: unknown[]) => {
      calls.push(args)
      if (outcome === 'throws') throw new Error('no keys')
      return outcome
    }
    const w = await show(AddContact, '/add?u=bob_b&fp=ABCdef12')
    expect(calls).toEqual([['bob', 'ABCdef12', false]])
    if (text) expect(w.find('.scan-outcome').text()).toContain(text.replace('’', "'"))
    else expect(w.find('.scan-outcome').exists()).toBe(false)
  })

  it('never checks a fingerprint on the user’s own card or without one', async () => {
    const calls: unknown[][] = []
    ;(useVerifyStore() as unknown as Record<string, unknown>).noteScan = async (...args: unknown[]) => {
      calls.push(args)
      return 'verified'
    }
    api.userByUsername = async () => ({ id: 'me', username: 'me_me', display_name: 'Me' })
    const mine = await show(AddContact, '/add?u=me_me&fp=ABCdef12')
    expect(mine.text()).toContain('This is your own link.')
    mine.unmount()
    api.userByUsername = async () => ({ id: 'bob', username: 'bob_b', display_name: 'Bob' })
    await show(AddContact, '/add?u=bob_b')
    expect(calls).toEqual([])
  })

  it('follows what the scanner reads: a contact or invite link opens its route, other text a toast', async () => {
    let read = ''
    const FakeScanner = defineComponent({
      emits: ['result', 'close'],
      setup: (_p, { emit }) => () => h('button', { class: 'fake-scan', onClick: () => emit('result', read) }),
    })
    await router.push('/contacts/add')
    const w = mount(AddContact, { global: { plugins: [pinia, i18n, router], stubs: { teleport: true, QrScanner: FakeScanner } } })
    await flushPromises()
    expect(w.find('button[data-action="scan"]').text()).toBe('Scan a code')
    for (const [text, to] of [
      ['https://example.org/u/bob_b', ''],
      [WEB_BASE + '/u/Bob_B?fp=ABCdef12', '/add?u=bob_b&fp=ABCdef12'],
      [WEB_BASE + '/g/' + TOKEN, '/join?g=' + TOKEN],
    ]) {
      await router.push('/contacts/add')
      await flushPromises()
      useUiStore().toastText = ''
      await w.find('button[data-action="scan"]').trigger('click')
      read = text!
      await w.find('.fake-scan').trigger('click')
      await flushPromises()
      expect(w.find('.fake-scan').exists()).toBe(false)
      if (to) expect(router.currentRoute.value.fullPath).toBe(to)
      else expect([router.currentRoute.value.fullPath, useUiStore().toastText]).toEqual(['/contacts/add', "This isn't a Quvo contact code."])
    }
  })
})

describe('contacts list by local time', () => {
  const day = (state: PeerDay['state'], offset: number, time: string, city = ''): PeerDay => ({
    state,
    offset,
    time,
    city,
    ring: null,
    tz: city ? 'Etc/Test' : '',
  })

  it('groups by day state in order, sorts by offset then name, shows the city, and filters by tag', async () => {
    localStorage.removeItem('quvo.contactsSort')
    const contacts = useContactsStore()
    const person = (id: string, name: string, username = '') => ({ user_id: id, username, display_name: name, alias: '', blocked: false })
    contacts.contacts = {
      a: person('a', 'Ann', 'ann'),
      b: person('b', 'Bob'),
      c: person('c', 'Cid'),
      d: person('d', 'Dee', 'dee'),
      e: person('e', 'Eve'),
    }
    const days: Record<string, PeerDay> = {
      a: day('asleep', 540, '02:00', 'Tokyo'),
      b: day('day', 60, '11:00', 'Paris'),
      c: day('day', 180, '13:00', 'Riyadh'),
      e: day('day', 60, '11:00', 'Rome'),
    }
    setPeerDaySource((id) => days[id] ?? UNKNOWN_DAY)
    const lists = useListsStore()
    lists.state.contacts = {
      b: { user: 'b', ts: 1, note: '', tags: ['work'], memo: '' },
      d: { user: 'd', ts: 1, note: '', tags: ['work', 'family'], memo: '' },
    }
    const w = await show(ContactsList, '/add')
    const sections = () =>
      w.findAll('section[data-section]').map((s) => [s.attributes('data-section'), s.findAll('.name').map((n) => n.text())])
    expect(sections()).toEqual([
      ['day', ['Cid', 'Bob', 'Eve']],
      ['asleep', ['Ann']],
      ['unknown', ['Dee']],
    ])
    expect(w.findAll('.people .sub').map((n) => n.text())).toEqual(['Riyadh', 'Paris', 'Rome', 'Tokyo', '@dee'])
    expect(w.findAll('.people .time').map((n) => n.text())).toEqual(['13:00', '11:00', '11:00', '02:00'])

    expect(w.findAll('.chips .chip').map((c) => c.text())).toEqual(['All', 'family', 'work'])
    await w.findAll('.chips .chip')[2]!.trigger('click')
    expect(sections()).toEqual([
      ['day', ['Bob']],
      ['unknown', ['Dee']],
    ])
    lists.state.contacts = {}
    await flushPromises()
    expect(w.find('.chips').exists()).toBe(false)
    expect(sections().flatMap(([, names]) => names)).toHaveLength(5)
  })
})

describe('contacts list with the local-time store', () => {
  it('places contacts by the zones they share and moves them on as the clock turns', async () => {
    localStorage.removeItem('quvo.contactsSort')
    const contacts = useContactsStore()
    const person = (id: string, name: string) => ({ user_id: id, username: '', display_name: name, alias: '', blocked: false })
    contacts.contacts = { t: person('t', 'Taro'), l: person('l', 'Lena'), n: person('n', 'Nobody') }
    const time = useTimeStore()
    time.peers = { t: { tz: 'Asia/Tokyo', ts: 1 }, l: { tz: 'Europe/Berlin', ts: 1 }, n: { tz: 'Not/AZone', ts: 1 } }
    time.now = Date.UTC(2026, 11, 19, 10, 0) // Tokyo 19:00, Berlin 11:00
    const w = await show(ContactsList, '/add')
    const sections = () =>
      w.findAll('section[data-section]').map((s) => [s.attributes('data-section'), s.findAll('.name').map((n) => n.text())])
    expect(sections()).toEqual([
      ['day', ['Lena']],
      ['evening', ['Taro']],
      ['unknown', ['Nobody']],
    ])
    expect(w.findAll('.people .sub').map((n) => n.text())).toEqual(['Berlin', 'Tokyo', '—'])
    expect(w.findAll('.people .time').map((n) => n.text())).toEqual(['11:00', '19:00'])
    expect(w.find('[data-view="WorldBand"]').exists()).toBe(true)

    time.now = Date.UTC(2026, 11, 19, 13, 1) // Tokyo 22:01, Berlin 14:01
    await flushPromises()
    expect(sections()).toEqual([
      ['day', ['Lena']],
      ['asleep', ['Taro']],
      ['unknown', ['Nobody']],
    ])
    expect(w.findAll('.people .time').map((n) => n.text())).toEqual(['14:01', '22:01'])
  })
})
