import { FOLDER_CHATS_MAX } from '../contacts/listsModel'

// The folder editor's pure parts, and the chat targets it shares with the forward dialog.

export interface Target {
  id: string
  title: string
  group: boolean
}

export interface TargetSource {
  convs: readonly { id: string; last_ts: number; left?: boolean }[]
  titleOf: (conv: string) => string
  contacts: readonly { id: string }[]
  nameOf: (userId: string) => string
  groups: readonly { id: string; name: string }[]
}

/** Chats not left, newest first, then contacts, then groups; each id once; kept when the title holds the query. */
export function forwardTargets(src: TargetSource, query = ''): Target[] {
  const seen = new Set<string>()
  const out: Target[] = []
  const q = query.trim().toLowerCase()
  const add = (id: string, title: string) => {
    if (seen.has(id)) return
    seen.add(id)
    if (!q || title.toLowerCase().includes(q)) out.push({ id, title, group: id.startsWith('g:') })
  }
  const convs = src.convs.filter((c) => !c.left).sort((a, b) => b.last_ts - a.last_ts)
  for (const c of convs) add(c.id, src.titleOf(c.id))
  for (const c of src.contacts) add('u:' + c.id, src.nameOf(c.id))
  // a group without a name goes by its chat title, so that no row is left without a label
  for (const g of src.groups) add('g:' + g.id, g.name || src.titleOf('g:' + g.id))
  return out
}

export type PickList = 'chats' | 'excluded'

export interface FolderLists {
  chats: string[]
  excluded: string[]
}

const other = (list: PickList): PickList => (list === 'chats' ? 'excluded' : 'chats')

/** Ticking adds to the list being picked and takes the id off the other; unticking removes it. A full list takes no more. */
export function togglePick(lists: FolderLists, list: PickList, id: string): FolderLists {
  const current = lists[list]
  if (current.includes(id)) return { ...lists, [list]: current.filter((c) => c !== id) }
  if (current.length >= FOLDER_CHATS_MAX) return lists
  return { ...lists, [list]: [...current, id], [other(list)]: lists[other(list)].filter((c) => c !== id) } as FolderLists
}

/** Unticked boxes are disabled once the list holds as many as a folder keeps. */
export function pickDisabled(lists: FolderLists, list: PickList, id: string): boolean {
  return !lists[list].includes(id) && lists[list].length >= FOLDER_CHATS_MAX
}

/** The chosen chats' titles as one line; unknown titles as "…", none as "—". */
export function chosenLine(ids: readonly string[], titleOf: (id: string) => string | undefined): string {
  if (!ids.length) return '—'
  return ids.map((id) => titleOf(id) || '…').join('、')
}

/** The name check of the editor's save: answers the error key, or empty text. */
export function folderNameError(name: string): string {
  return name.trim() ? '' : 'lists.folders.nameRequired'
}
