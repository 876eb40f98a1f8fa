import { useAvatarsStore } from '../chat/avatarsStore'
import { useContactsStore } from '../contacts/contactsStore'

export interface PersonRow {
  id: string
  /** The name the row shows. */
  name: string
  /** The name the person gave the server. */
  displayName: string
}

interface ContactLike {
  id?: unknown
  user_id?: unknown
  display_name?: unknown
  username?: unknown
  alias?: unknown
}

const text = (v: unknown) => (typeof v === 'string' ? v : '')

/**
 * The address book as rows, sorted by shown name: the contacts store's `contacts` (a list or a map
 * by user id), or nobody while the store has none.
 */
export function contactRows(): PersonRow[] {
  const book = (useContactsStore() as { contacts?: unknown }).contacts
  if (typeof book !== 'object' || book === null) return []
  const avatars = useAvatarsStore()
  const rows: PersonRow[] = []
  for (const entry of Object.values(book) as ContactLike[]) {
    if (typeof entry !== 'object' || entry === null) continue
    const id = text(entry.user_id) || text(entry.id)
    if (!id) continue
    const displayName = text(entry.display_name)
    const name = text(entry.alias) || avatars.nameOf(id) || displayName || text(entry.username) || '…'
    rows.push({ id, name, displayName })
  }
  return rows.sort((a, b) => a.name.localeCompare(b.name))
}
