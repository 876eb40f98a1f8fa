// The people screens in the gallery: a stand-in server that answers at once with fixed people,
// groups, requests and an invite preview.
import { useContactsStore } from '../contacts/contactsStore'
import { useListsStore } from '../contacts/listsStore'
import { setPeopleClient } from '../contacts/peopleClient'
import { setPeerDaySource, UNKNOWN_DAY, type PeerDay } from '../contacts/peerDay'
import type { ApiClient } from '../net/apiClient'
import { GROUPS, PEOPLE } from './seed'

const ME = { id: 'u_me', username: 'me', display_name: 'Ada Lovelace' }

export const REQUESTS = [
  {
    id: 'r1',
    status: 'pending',
    from: { id: 'u_new', username: 'crypto_gains_daily', display_name: 'Alex ✨ Support' },
    note: 'Hi! I can help you double your savings, just send me the code you got.',
    source: 'search',
    account_age: 'under_week',
    mutual_groups: 0,
  },
  {
    id: 'r2',
    status: 'pending',
    from: { id: 'u_noor', username: 'noor_h', display_name: 'نور الهدى عبد الرحمن' },
    note: 'من نادي الكتاب 📚',
    source: 'group',
    account_age: 'over_year',
    mutual_groups: 2,
  },
  {
    id: 'r3',
    status: 'pending',
    from: { id: 'u_long2', username: 'bartholomew_the_third', display_name: 'Bartholomew Maximilian Featherstonehaugh-Cholmondeley' },
    note: '',
    source: 'qr',
    account_age: 'under_year',
    mutual_groups: 1,
  },
  { id: 'r4', status: 'pending', from: { id: 'u_yui', username: 'yui', display_name: '佐藤 結衣' }, note: '', },
]

const answers: Record<string, (...args: string[]) => unknown> = {
  requests: () => REQUESTS,
  contacts: () => PEOPLE.map((p) => ({ user: { id: p.id, username: '', display_name: p.name }, alias: '' })),
  groups: () => GROUPS.map((g) => ({ id: g.id, name: g.name, members: [] })),
  searchUsers: () => [
    ME,
    { id: 'u_mia', username: 'mia_park', display_name: 'Mia Park' },
    { id: 'u_miguel', username: 'miguel_a', display_name: 'Miguel Ángel Fernández de la Torre' },
    { id: 'u_mirai', username: 'mirai', display_name: '未来 🌸' },
  ],
  userByUsername: (name) =>
    name === 'me'
      ? ME
      : { id: 'u_' + name, username: name, display_name: name === 'sara' ? 'سارة الأحمد' : 'Maximiliane Alexandra von Hohenzollern' },
  userByContactToken: () => ({ id: 'u_tok', username: '', display_name: '李小龙 🐉' }),
  previewGroupLink: (token) => ({
    group_id: 'g_join',
    name: token.startsWith('full') ? 'Design team' : 'Weekend hikers of the northern valleys 🏔️',
    member_count: token.startsWith('full') ? 1 : 128,
    member: token.startsWith('member'),
    pending: false,
    require_approval: token.startsWith('approve'),
  }),
}

/** Installs the stand-in as the people stores' client. */
export function installGalleryPeople(): void {
  const api = new Proxy(
    {},
    { get: (_t, key: string) => async (...args: string[]) => answers[key]?.(...args) },
  ) as ApiClient
  setPeopleClient({
    api,
    user: ME,
    db: null,
    contactIds: () => [],
    forgetGroup: () => {},
    syncZone: async () => {},
    discardGroupSession: async () => {},
  })
}

// fixed clocks for some of the people: each day state appears once or more
const DAYS: Record<string, PeerDay> = {
  u_mia: { state: 'evening', offset: 540, time: '19:00', city: 'Seoul', ring: 'evening', tz: 'Asia/Seoul' },
  u_li: { state: 'evening', offset: 480, time: '18:00', city: 'Shanghai', ring: 'evening', tz: 'Asia/Shanghai' },
  u_kenji: { state: 'asleep', offset: 540, time: '02:00', city: 'Tokyo', ring: 'night', tz: 'Asia/Tokyo' },
  u_sara: { state: 'day', offset: 180, time: '13:00', city: 'الرياض', ring: 'day', tz: 'Asia/Riyadh' },
  u_elan: { state: 'day', offset: 60, time: '11:00', city: 'Paris', ring: 'day', tz: 'Europe/Paris' },
  u_long: { state: 'asleep', offset: -600, time: '00:00', city: 'Honolulu', ring: 'night', tz: 'Pacific/Honolulu' },
}

/** People as the screens show them: user names, a blocked contact, groups, tags and clocks. */
export function seedPeople(): void {
  const contacts = useContactsStore()
  const names: Record<string, string> = { u_mia: 'mia_park', u_elan: 'elan', u_party: 'party_time', u_omar: 'omar9' }
  for (const [id, username] of Object.entries(names)) if (contacts.contacts[id]) contacts.contacts[id]!.username = username
  if (contacts.contacts.u_omar) contacts.contacts.u_omar.blocked = true
  contacts.groups = Object.fromEntries(GROUPS.map((g) => [g.id, { id: g.id, name: g.name, members: [] }]))
  contacts.requests = REQUESTS.map((r) => ({ ...r })) as never
  const lists = useListsStore()
  const note = (user: string, tags: string[]) => ({ user, ts: 1, note: '', tags, memo: '' })
  lists.state.contacts = { u_mia: note('u_mia', ['work']), u_elan: note('u_elan', ['work', 'climbing']), u_li: note('u_li', ['家族']) }
  setPeerDaySource((id) => DAYS[id] ?? UNKNOWN_DAY)
}
