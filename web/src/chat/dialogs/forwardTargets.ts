export interface ForwardTarget {
  id: string
  title: string
  group: boolean
}

export interface ForwardSources {
  conversations: readonly { id: string; last_ts: number; left?: boolean }[]
  contactIds: readonly string[]
  groups: readonly { id: string; name: string }[]
  title: (conv: string) => string
  displayName: (user: string) => string
}

/**
 * Chats first (newest first, left ones out), then contacts, then groups; an id that came earlier
 * keeps its place and title.
 */
export function forwardTargets(s: ForwardSources): ForwardTarget[] {
  const out: ForwardTarget[] = []
  const seen = new Set<string>()
  const add = (id: string, title: string) => {
    if (seen.has(id)) return
    seen.add(id)
    out.push({ id, title, group: id.startsWith('g:') })
  }
  const chats = s.conversations.filter((c) => !c.left).sort((a, b) => b.last_ts - a.last_ts)
  for (const c of chats) add(c.id, s.title(c.id))
  for (const u of s.contactIds) add('u:' + u, s.displayName(u))
  for (const g of s.groups) add('g:' + g.id, g.name || s.title('g:' + g.id))
  return out
}

/** The targets whose title holds the trimmed search text, ignoring case. */
export function searchTargets(targets: readonly ForwardTarget[], search: string): ForwardTarget[] {
  const q = search.trim().toLocaleLowerCase()
  if (!q) return [...targets]
  return targets.filter((x) => x.title.toLocaleLowerCase().includes(q))
}

/** Reports the ticked ids at most once. */
export class OnceSender {
  private done = false

  get sent(): boolean {
    return this.done
  }

  send(ids: readonly string[], report: (ids: string[]) => void): boolean {
    if (this.done || ids.length === 0) return false
    this.done = true
    report([...ids])
    return true
  }
}
