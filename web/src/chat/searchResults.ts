import type { Translate } from './listView'

// The search palette's results from what the stores know; no text ever becomes a pattern.

export const SEARCH_MAX = 60
export const HITS_MIN_CHARS = 2

export interface SearchResult {
  key: string
  route: string
  title: string
  line: string
  group: boolean
}

export interface ContactLinkTarget {
  kind: 'username' | 'token'
  value: string
}

export interface MessageHit {
  id: string
  conv_id: string
  text: string
}

export interface SearchInput {
  text: string
  t: Translate
  /** The trimmed text read as a contact link, if it is one. */
  link: ContactLinkTarget | null
  /** The user name after a leading "@", when it is a valid search. */
  userQuery: string | null
  /** The hidden-chats code matched the text. */
  hiddenMatch: boolean
  hiddenConvs: readonly string[]
  isHidden: (conv: string) => boolean
  /** The visible chats in list order. */
  convs: readonly { id: string; kind: 'direct' | 'group' }[]
  titleOf: (conv: string) => string
  contacts: readonly { id: string; username: string; display_name: string; alias?: string }[]
  groups: readonly { id: string; name: string }[]
  /** Message hits and the text they were asked for. */
  hits: { text: string; messages: readonly MessageHit[] } | null
}

const chatRoute = (conv: string) => '/chats/' + encodeURIComponent(conv)

export function searchResults(s: SearchInput): SearchResult[] {
  const { t } = s
  const out: SearchResult[] = []
  const routes = new Set<string>()
  const add = (r: SearchResult) => {
    if (out.length >= SEARCH_MAX || routes.has(r.route)) return
    routes.add(r.route)
    out.push(r)
  }
  const trimmed = s.text.trim()
  const q = trimmed.toLowerCase()
  const isGroup = (id: string) => id.startsWith('g:')

  if (s.link) {
    const username = s.link.kind === 'username'
    add({
      key: 'link',
      route: (username ? '/add?u=' : '/add?c=') + encodeURIComponent(s.link.value),
      title: t('addContact.openLink'),
      line: username ? '@' + s.link.value : trimmed,
      group: false,
    })
  } else if (trimmed.startsWith('@') && s.userQuery) {
    const name = '@' + s.userQuery
    add({
      key: 'find',
      route: '/contacts/add?q=' + encodeURIComponent(name),
      title: t('addContact.findUser', { name }),
      line: t('addContact.title'),
      group: false,
    })
  }

  if (s.hiddenMatch) {
    for (const id of s.hiddenConvs) {
      add({ key: 'hidden:' + id, route: chatRoute(id), title: s.titleOf(id), line: t('media.hidden.results'), group: isGroup(id) })
    }
    return out
  }

  for (const c of s.convs) {
    if (s.isHidden(c.id)) continue
    const title = s.titleOf(c.id)
    if (q && !title.toLowerCase().includes(q)) continue
    add({ key: 'conv:' + c.id, route: chatRoute(c.id), title, line: t('search.conversation'), group: c.kind === 'group' })
  }

  if (q) {
    for (const c of s.contacts) {
      const conv = 'u:' + c.id
      if (s.isHidden(conv)) continue
      if (![c.alias ?? '', c.display_name, c.username].join(' ').toLowerCase().includes(q)) continue
      add({
        key: 'contact:' + c.id,
        route: chatRoute(conv),
        title: c.alias || c.display_name || c.username,
        line: c.username ? '@' + c.username : t('addContact.contactRow'),
        group: false,
      })
    }
    for (const g of s.groups) {
      const conv = 'g:' + g.id
      if (s.isHidden(conv) || !g.name.toLowerCase().includes(q)) continue
      add({ key: 'group:' + g.id, route: chatRoute(conv), title: g.name, line: t('search.group'), group: true })
    }
  }

  // Hits asked for another text are stale and left out.
  if (s.hits && s.hits.text === s.text && trimmed.length >= HITS_MIN_CHARS) {
    for (const m of s.hits.messages) {
      if (s.isHidden(m.conv_id)) continue
      add({
        key: 'msg:' + m.id,
        route: chatRoute(m.conv_id) + '?msg=' + encodeURIComponent(m.id),
        title: s.titleOf(m.conv_id) || m.conv_id,
        line: m.text,
        group: isGroup(m.conv_id),
      })
    }
  }
  return out
}

/** Moves the highlight by one within the results, without wrapping. */
export function moveHighlight(index: number, step: 1 | -1, count: number): number {
  if (count <= 0) return 0
  return Math.min(count - 1, Math.max(0, index + step))
}
