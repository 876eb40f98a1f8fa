import { spoilerMarkup } from '../../messaging/spoilers'

export const MAX_EDIT_TEXT = 16_000

/** The edit field's first value: the text with its spoilers as markup. */
export function editPrefill(body: Record<string, unknown>): string {
  const text = typeof body.text === 'string' ? body.text : ''
  return spoilerMarkup(text, body.entities)
}

export const canSaveEdit = (text: string): boolean => text.trim() !== ''

interface EditKey {
  key: string
  shiftKey?: boolean
  ctrlKey?: boolean
  altKey?: boolean
  metaKey?: boolean
  isComposing?: boolean
  keyCode?: number
}

/** Plain Enter saves; Enter while an input method composes (code 229) belongs to it. */
export function editKeyAction(e: EditKey): 'save' | 'none' {
  if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return 'none'
  if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return 'none'
  return 'save'
}
