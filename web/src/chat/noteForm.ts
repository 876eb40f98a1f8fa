// Pure parts of the direct-chat panel.
import type { ContactNote } from '../contacts/listsModel'

/** Tags as typed: split at Latin, full-width and ideographic commas, trimmed, empty ones dropped. */
export function splitTags(text: string): string[] {
  return text
    .split(/[,，、]/u)
    .map((tag) => tag.trim())
    .filter((tag) => tag !== '')
}

export interface NoteForm {
  note: string
  tags: string
  memo: string
}

/** The form as the stored note fills it; the nickname falls back to the contact's alias. */
export function noteFormFromMeta(meta: Pick<ContactNote, 'note' | 'tags' | 'memo'> | undefined, alias = ''): NoteForm {
  return { note: meta?.note || alias, tags: (meta?.tags ?? []).join(', '), memo: meta?.memo ?? '' }
}
