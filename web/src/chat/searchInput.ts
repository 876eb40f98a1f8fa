import { normalizeUsername } from '../contacts/nameRules'
import type { ContactLinkTarget } from './searchResults'

// How the palette reads its text before searching: a contact link, or "@" and a user name.

/** The text as a contact link; none until the contact-link parser is wired in. */
export function contactLinkOf(_text: string): ContactLinkTarget | null {
  return null
}

/** The user name of an "@" search, when it is one the server can look up. */
export function userQueryOf(text: string): string | null {
  const trimmed = text.trim()
  if (!trimmed.startsWith('@')) return null
  const q = normalizeUsername(trimmed)
  return q.length >= 3 && q.length <= 32 && /^[a-z0-9_]+$/.test(q) ? q : null
}
