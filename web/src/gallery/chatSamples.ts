// Messages of every kind, mine and others', for the gallery's bubbles and its live chat screen.
import { bytesToBase64 } from '../app/base64'
import { useChatStore } from '../messaging/chatStore'
import { newConversation, type Message } from '../messaging/records'
import { offlineStoreClient, setStoreClient } from '../messaging/storeClient'
import { useTimeStore } from '../me/timeStore'
import { NOW, PEOPLE } from './seed'

const ME = 'u_me'
const MIA = PEOPLE[0]!.id
const file = (over: Record<string, unknown>) => ({
  file_id: 'f-' + String(over.name ?? 'x').replace(/[^A-Za-z0-9-]/g, '-'),
  name: 'file.bin',
  mime: 'application/octet-stream',
  size: 1_234_567,
  sha256: 'AA==',
  key: 'AA==',
  iv: 'AA==',
  ...over,
})
const wave = bytesToBase64(Uint8Array.from({ length: 64 }, (_, i) => Math.round(128 + 120 * Math.sin(i / 3) * Math.cos(i / 11))))
const UUID_STORY = '0f8fad5b-d9cb-469f-a165-70867728950e'

let seq = 0
function m(conv: string, sender: string, type: string, body: Record<string, unknown>, over: Partial<Message> = {}): Message {
  seq++
  return {
    id: 'G' + String(seq).padStart(5, '0'),
    conv_id: conv,
    sender_user: sender,
    sender_device: 'd',
    type,
    body,
    ts: NOW - 3_600_000 + seq * 60_000,
    status: sender === ME ? 'read' : 'received',
    ...over,
  }
}

/** One conversation's worth: every kind, both directions, system rows and every trail state. */
export function sampleMessages(conv: string, other: string): Message[] {
  seq = 0
  const img = file({ kind: 'image', name: 'harbour.jpg', mime: 'image/jpeg', w: 1_600, h: 1_066 })
  const vid = file({ kind: 'video', name: 'clip.mp4', mime: 'video/mp4', w: 1_280, h: 720, duration_ms: 83_000 })
  const list: Message[] = [
    m(conv, other, 'text', { text: 'Morning! Did the photos from the harbour come out?' }, { ts: NOW - 90_000_000 }),
    m(conv, ME, 'text', { text: 'They did — sending the best ones now 📸' }, { reactions: { [other]: { e: '❤️', ts: 1 } } }),
    m(conv, ME, 'album', { items: [img, vid, img, img, vid] }),
    m(conv, other, 'attachment', { ...img, spoiler: true }),
    m(conv, other, 'reply', { text: 'This one is my favourite. Can you send the full size?', reply_to: { id: 'G00002' } }, { reply_to: 'G00002' }),
    m(conv, ME, 'attachment', file({ name: 'harbour-full-resolution-original-export.pdf', mime: 'application/pdf', size: 48_234_112 })),
    m(conv, other, 'attachment', file({ kind: 'voice', name: 'Voice message.webm', mime: 'audio/webm', duration_ms: 14_000, waveform: wave })),
    m(conv, ME, 'attachment', file({ kind: 'voice', name: 'Voice message.webm', mime: 'audio/webm', duration_ms: 62_000 })),
    m(conv, other, 'attachment', vid),
    m(conv, ME, 'poll', { question: 'Dinner on Friday?', options: ['Noodles 🍜', 'Tacos', 'Stay in'] }, {
      votes: { [ME]: { c: [0], ts: 1 }, [other]: { c: [0], ts: 2 }, u_li: { c: [1], ts: 3 } },
    }),
    m(conv, other, 'poll', { question: 'Which days work?', options: ['Sat', 'Sun'], multi: true }, { closed_ts: NOW - 1 }),
    m(conv, other, 'view_once', { kind: 'image', file_id: 'once1' }),
    m(conv, ME, 'view_once', { kind: 'video', file_id: 'once2' }, { opened: true }),
    m(conv, other, 'sticker', { pack: 'walker', id: 'wave' }),
    m(conv, ME, 'sticker', { pack: 'planet', id: 'love' }),
    m(conv, other, 'live_location', { lat: 59.91273, lng: 10.74609, acc: 12, until: NOW + 3_000_000 }),
    m(conv, other, 'history', {
      items: [
        { sender: 'u_li', name: '李小龙', ts: 1, type: 'text', body: { text: 'Tickets are booked for the 9:40 ferry.' } },
        { sender: 'u_sara', name: 'سارة الأحمد', ts: 2, type: 'attachment', body: file({ name: 'tickets.pdf' }) },
        { sender: 'u_li', name: '李小龙', ts: 3, type: 'text', body: { text: 'See you there!' } },
      ],
    }),
    m(conv, other, 'text', {
      text: 'Look at https://harbour.example/ferries — and the secret plan',
      entities: [{ type: 'spoiler', offset: 50, length: 6 }],
      link: { url: 'https://harbour.example/ferries', site: 'Harbour Ferries', title: 'Timetable and fares', desc: 'Departures every 20 minutes from the north pier.' },
    }),
    m(conv, ME, 'text', { text: 'Replied to your story', story: { id: UUID_STORY, owner: other === MIA ? '7c9e6679-7425-40de-944b-e07fc1f90ae7' : UUID_STORY, kind: 'text', preview: 'Sunrise over the fjord' } }),
    m(conv, other, 'text', { text: 'averyveryverylongwordwithoutanyspacesthatmustwrapinsidethebubble' }),
    m(conv, other, 'text', {}, { recalled: true }),
    m(conv, other, 'text', { text: 'x' }, { status: 'undecryptable' }),
    m(conv, other, 'mystery', { text: 'from a newer version' }),
    m(conv, ME, 'timer', { ttl: 86_400 }),
    m(conv, other, 'restrict', { on: true }),
    m(conv, other, 'screenshot', {}),
    m(conv, ME, 'chat_theme', { theme: 'ocean', bg: 'waves' }),
    m(conv, ME, 'call_log', { call_id: 'c1', media: 'video', dir: 'out', result: 'answered', duration_s: 754 }, { local: true }),
    m(conv, ME, 'call_log', { call_id: 'c2', media: 'audio', dir: 'in', result: 'missed' }, { local: true }),
    m(conv, ME, 'text', { text: 'Edited to fix a typo' }, { edited: true, pin: { on: true, ts: 5, by: ME } }),
    m(conv, ME, 'text', { text: 'Could not send this one' }, { status: 'failed' }),
    m(conv, ME, 'text', { text: 'On its way…' }, { status: 'sent' }),
  ]
  return list
}

/** The chat store and client the live screen reads, without a server. */
export function seedChat(): void {
  setStoreClient(offlineStoreClient({ id: ME, username: 'me', display_name: 'Ada Lovelace' }))
  const chat = useChatStore()
  chat.open = async (id: string) => {
    chat.activeId = id
  }
  chat.close = () => {}
  for (const [id, title] of [
    ['u:' + MIA, PEOPLE[0]!.name],
    ['u:u_sara', PEOPLE[3]!.name],
  ] as const) {
    chat.conversations[id] = { ...newConversation(id, NOW), title }
    chat.messages[id] = sampleMessages(id, id.slice(2))
  }
  chat.conversations['u:' + MIA]!.ttl = 86_400
  if (new URLSearchParams(location.search).has('bench')) {
    const id = 'u:' + PEOPLE[1]!.id
    chat.conversations[id] = { ...newConversation(id, NOW), title: PEOPLE[1]!.name }
    chat.messages[id] = benchMessages(id, PEOPLE[1]!.id, 10_000)
  }
  const time = useTimeStore()
  time.now = NOW
  time.peers = { [MIA]: { tz: 'Asia/Tokyo', ts: 1 }, u_sara: { tz: 'Asia/Riyadh', ts: 1 } }
}

/** n messages cycling through every sample kind, a minute apart, ending now. */
export function benchMessages(conv: string, other: string, n: number): Message[] {
  const only = new URLSearchParams(location.search).get('benchKinds')
  const kinds = sampleMessages(conv, other).filter((m) => m.type !== 'call_log' && (!only || only.split(',').includes(m.type)))
  const out: Message[] = []
  for (let i = 0; i < n; i++) {
    const k = kinds[i % kinds.length]!
    out.push({ ...k, id: 'B' + String(i).padStart(6, '0'), reply_to: undefined, pin: undefined, ts: NOW - (n - i) * 60_000 })
  }
  return out
}
