import { type AttachmentRef, isAttachmentRef } from '../../messaging/attachmentRef'
import { albumItems } from '../../messaging/bodies'
import { type HistoryBundle, type HistoryItem, historySenders, parseHistoryBundle } from '../../messaging/historyBundle'
import type { KeyText } from './deleteTexts'

/** The open bundles, outermost first; back pops until one is left. */
export class HistoryStack {
  private readonly bundles: HistoryBundle[]

  constructor(first: HistoryBundle) {
    this.bundles = [first]
  }

  get top(): HistoryBundle {
    return this.bundles[this.bundles.length - 1]!
  }

  get depth(): number {
    return this.bundles.length
  }

  /** Opens a nested bundle; an item that does not parse opens nothing. */
  open(item: HistoryItem): boolean {
    if (item.type !== 'history') return false
    const nested = parseHistoryBundle(item.body)
    if (!nested) return false
    this.bundles.push(nested)
    return true
  }

  /** The bottom button: back while nested, else close. */
  get bottom(): 'back' | 'close' {
    return this.bundles.length > 1 ? 'back' : 'close'
  }

  /** Answers true when the dialog is to close. */
  press(): boolean {
    if (this.bundles.length > 1) {
      this.bundles.pop()
      return false
    }
    return true
  }
}

export function historyTitle(bundle: HistoryBundle): KeyText | { text: string } {
  if (bundle.title) return { text: bundle.title }
  return { key: 'chatExtras.history.titleOf', params: { names: historySenders(bundle).join(', ') } }
}

export const senderLabel = (item: HistoryItem): string => item.name || item.sender.slice(0, 8)

/** The files of an attachment or album item. */
export function itemFiles(item: HistoryItem): AttachmentRef[] {
  if (item.type === 'attachment') return isAttachmentRef(item.body) ? [item.body] : []
  if (item.type === 'album') return albumItems(item.body)
  return []
}

export const isImageRef = (r: AttachmentRef): boolean =>
  r.kind === 'image' || (r.kind === undefined && r.mime.toLowerCase().startsWith('image/'))

/** What pressing a file card does; a restricted chat shows images but saves no files. */
export function fileAction(r: AttachmentRef, restricted: boolean): 'show' | 'save' | 'blocked' {
  if (isImageRef(r)) return 'show'
  return restricted ? 'blocked' : 'save'
}
