export type DeleteMode = 'messages' | 'clear' | 'chat'

export interface DeleteInput {
  mode: DeleteMode
  count: number
  peerName: string
  canForAll: boolean
  defaultForAll?: boolean
  group: boolean
}

export interface KeyText {
  key: string
  params?: Record<string, unknown>
  /** The plural choice, when the key has plural forms. */
  plural?: number
}

export interface DeleteTexts {
  title: KeyText
  question: KeyText
  /** The for-everyone box, or null when it is not offered. */
  box: { label: KeyText; ticked: boolean } | null
  notes: KeyText[]
}

const PREFIX: Record<DeleteMode, string> = { messages: 'tgdelete.', clear: 'tgdelete.clear.', chat: 'tgdelete.chat.' }

export function deleteTexts(o: DeleteInput): DeleteTexts {
  const p = PREFIX[o.mode]
  const n = Math.max(1, o.count)
  const counted = o.mode === 'messages'
  const title: KeyText = counted ? { key: p + 'title', params: { n }, plural: n } : { key: p + 'title' }
  const question: KeyText = counted ? { key: p + 'confirm', params: { n }, plural: n } : { key: p + 'confirm' }
  // clearing or deleting a group chat only ever acts on my own devices
  const offered = o.canForAll && !(o.group && o.mode !== 'messages')
  const label: KeyText = o.group ? { key: 'tgdelete.forEveryone' } : { key: p + 'alsoFor', params: { name: o.peerName } }
  const notes: KeyText[] = []
  if (o.group && o.mode !== 'messages') notes.push({ key: 'tgdelete.clear.groupNote' })
  else if (o.group && !offered) notes.push({ key: 'tgdelete.forMeOnly' })
  notes.push({ key: 'tgdelete.note' })
  return { title, question, box: offered ? { label, ticked: o.defaultForAll !== false } : null, notes }
}

/** The dialog's answer: for everyone only when it was offered and ticked. */
export function deleteForAll(t: DeleteTexts, ticked: boolean): boolean {
  return t.box !== null && ticked
}
