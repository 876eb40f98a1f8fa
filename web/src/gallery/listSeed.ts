// Conversations, folders and shared zones for the chat list and world clock in the gallery.
import { useContactsStore } from '../contacts/contactsStore'
import { useListsStore } from '../contacts/listsStore'
import { useTimeStore } from '../me/timeStore'
import { useChatStore } from '../messaging/chatStore'
import { newConversation, type Conversation } from '../messaging/records'
import { NOW, PEOPLE } from './seed'

const C = '\0'
const H = 3_600_000

/** Rows covering every preview kind and badge, newest first. */
export const LIST_ROWS: Partial<Conversation>[] = [
  { id: 'g:g_team', title: 'Design team', last_ts: NOW - 10 * 60_000, last_preview: 'Mia: the new icons look great', unread: 4, pinned: true },
  { id: 'u:u_mia', last_ts: NOW - 25 * 60_000, last_preview: 'See you at the station', pinned: true, mentions: 0 },
  { id: 'u:u_kenji', last_ts: NOW - 40 * 60_000, last_preview: C + 'photo', unread: 1, pinned: true },
  { id: 'u:u_long', last_ts: NOW - H, last_preview: 'Maximiliane wrote a very long line that has to end with an ellipsis', unread: 128, muted: true },
  { id: 'u:u_li', last_ts: NOW - 2 * H, last_preview: '好的，明天见！', ttl: 86_400 },
  { id: 'u:u_sara', last_ts: NOW - 26 * H, last_preview: 'شكراً جزيلاً على المساعدة', unread: 2, mentions: 1 },
  { id: 'u:u_elan', last_ts: NOW - 30 * H, last_preview: C + 'voice', draft: 'Je t’appelle demain' },
  { id: 'g:g_fam', title: 'عائلة', last_ts: NOW - 3 * 24 * H, last_preview: C + 'poll:Dinner on Sunday?', muted: true, unread: 7 },
  { id: 'u:u_party', last_ts: NOW - 5 * 24 * H, last_preview: C + 'call:in:missed:video' },
  { id: 'u:u_omar', last_ts: NOW - 9 * 24 * H, last_preview: C + 'file:quarterly-report-final-v3.pdf' },
  { id: 'u:u_pic', last_ts: NOW - 12 * 24 * H, last_preview: C + 'recalled' },
  { id: 'u:u_broken', last_ts: NOW - 40 * 24 * H, last_preview: C + 'timer:3600' },
]

const ZONES: Record<string, string> = {
  u_mia: 'America/New_York',
  u_kenji: 'Asia/Tokyo',
  u_li: 'Asia/Shanghai',
  u_sara: 'Asia/Riyadh',
  u_elan: 'Europe/Paris',
  u_long: 'Europe/Berlin',
  u_party: 'Australia/Sydney',
  u_omar: 'Asia/Kolkata',
}

export function conversationOf(over: Partial<Conversation>): Conversation {
  return { ...newConversation(over.id!, 0), last_msg_id: 'm_' + over.id, ...over }
}

export function seedLists(): void {
  const time = useTimeStore()
  time.now = NOW
  time.myTz = 'Europe/London'
  time.peers = Object.fromEntries(Object.entries(ZONES).map(([id, tz]) => [id, { tz, ts: 1 }]))
  const member = (id: string) => ({ user: { id, username: '', display_name: PEOPLE.find((p) => p.id === id)?.name ?? id }, role: 'member' as const })
  const contacts = useContactsStore()
  contacts.groups = {
    g_team: { id: 'g_team', name: 'Design team', members: ['u_me', 'u_mia', 'u_kenji', 'u_elan', 'u_omar', 'u_pic'].map(member) },
    g_fam: { id: 'g_fam', name: 'عائلة', members: ['u_me', 'u_sara', 'u_pic'].map(member) },
  }
  const chat = useChatStore()
  for (const row of LIST_ROWS) chat.conversations[row.id!] = conversationOf(row)
  const lists = useListsStore()
  lists.folders = {
    f_work: { id: 'f_work', ts: 1, name: 'Work', order: 0, include: ['groups'], exclude: [], chats: ['u:u_mia'], excluded: [] },
    f_family: { id: 'f_family', ts: 1, name: 'Family & friends', order: 1, include: ['contacts'], exclude: ['muted'], chats: [], excluded: [] },
    f_unread: { id: 'f_unread', ts: 1, name: 'Unread', order: 2, include: ['unread'], exclude: [], chats: [], excluded: [] },
  }
}
