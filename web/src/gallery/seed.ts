// Fixed data for the gallery: the same picture on every run, whatever the machine's clock or zone.
import { useAvatarsStore } from '../chat/avatarsStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useAuthStore } from '../net/authStore'

/** Sat 19 Dec 2026, 10:00 UTC. */
export const NOW = Date.UTC(2026, 11, 19, 10, 0)
export const CLOCK = { locale: 'en-GB', timeZone: 'UTC' }

export interface Person {
  id: string
  name: string
}

export const PEOPLE: Person[] = [
  { id: 'u_mia', name: 'Mia Park' },
  { id: 'u_elan', name: 'Élan Vert' },
  { id: 'u_li', name: '李小龙' },
  { id: 'u_sara', name: 'سارة الأحمد' },
  { id: 'u_party', name: '🎉 Party Planner' },
  { id: 'u_long', name: 'Maximiliane Alexandra von Hohenzollern-Sigmaringen' },
  { id: 'u_kenji', name: '山田 健二' },
  { id: 'u_omar', name: 'Omar 9th' },
  { id: 'u_pic', name: 'Picture Person' },
  { id: 'u_broken', name: 'Broken Picture' },
]

export const GROUPS: Person[] = [
  { id: 'g_team', name: 'Design team' },
  { id: 'g_fam', name: 'عائلة' },
  { id: 'g_noname', name: '' },
]

function pictureBlob(hueA: number, hueB: number, type: string): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = 96
  canvas.height = 96
  const g = canvas.getContext('2d')!
  const grad = g.createLinearGradient(0, 0, 96, 96)
  grad.addColorStop(0, `hsl(${hueA} 70% 55%)`)
  grad.addColorStop(1, `hsl(${hueB} 70% 40%)`)
  g.fillStyle = grad
  g.fillRect(0, 0, 96, 96)
  g.fillStyle = 'rgb(255 255 255 / 0.85)'
  g.beginPath()
  g.arc(48, 38, 16, 0, Math.PI * 2)
  g.fill()
  g.beginPath()
  g.ellipse(48, 92, 32, 28, 0, 0, Math.PI * 2)
  g.fill()
  return new Promise((resolve) => canvas.toBlob((b) => resolve(b!), type))
}

/** Picture bytes as a profile would carry them: a WebP, a PNG and bytes that decode as nothing. */
export async function pictureBytes(): Promise<Record<string, Uint8Array>> {
  const bytes = async (b: Blob) => new Uint8Array(await b.arrayBuffer())
  return {
    u_pic: await bytes(await pictureBlob(200, 280, 'image/webp')),
    u_me: await bytes(await pictureBlob(30, 340, 'image/png')),
    u_broken: new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
  }
}

/** Seeds the real stores: the signed-in user, contacts and pictures (one of them corrupt). */
export async function seedStores(): Promise<void> {
  const auth = useAuthStore()
  auth.user = { id: 'u_me', username: 'me', display_name: 'Ada Lovelace' }
  auth.status = 'ready'
  auth.connection = 'open'
  const contacts = useContactsStore()
  contacts.contacts = Object.fromEntries(
    PEOPLE.map((p) => [p.id, { user_id: p.id, username: '', display_name: p.name, alias: '', blocked: false }]),
  )
  contacts.requests = ['r1', 'r2', 'r3'].map((id) => ({ id, status: 'pending', from: { id: 'u_' + id, username: '', display_name: '' }, note: '' }))
  // through the store's own loading: sniffed types and in-memory addresses, as for real profiles
  const avatars = useAvatarsStore()
  await Promise.all(['u_pic', 'u_me', 'u_broken'].map((id) => avatars.loadUser(id)))
}
