import { copyAttachmentRef, isAttachmentRef, isMediaRef } from './attachmentRef'
import { albumItems, isStickerBody } from './bodies'
import { parseLinkPreview } from './linkPreview'
import type { Message } from './records'
import { normaliseSpoilers } from './spoilers'

export interface ForwardForm {
  type: 'text' | 'album' | 'attachment' | 'sticker' | 'history'
  body: Record<string, unknown>
}

const STICKER_MIMES = new Set(['image/png', 'image/webp', 'image/gif', 'image/jpeg'])

/** An attachment body that is a custom sticker: flagged and of an image type stickers use. */
export function isCustomSticker(body: Record<string, unknown>): boolean {
  return (
    body.sticker === true &&
    typeof body.mime === 'string' &&
    STICKER_MIMES.has(body.mime.toLowerCase())
  )
}

/** A text body with its preview only while valid for the text and its spoilers normalised. */
export function textForwardBody(body: Record<string, unknown>): Record<string, unknown> | null {
  const text = body.text
  if (typeof text !== 'string' || text === '') return null
  const out: Record<string, unknown> = { text }
  const link = parseLinkPreview(body.link, text)
  if (link) out.link = link
  const entities = normaliseSpoilers(body.entities, text)
  if (entities.length) out.entities = entities
  return out
}

/** The content of a message as it is forwarded, or null when it cannot be forwarded. */
export function forwardForm(
  msg: Pick<Message, 'type' | 'body' | 'status' | 'recalled' | 'local'>,
): ForwardForm | null {
  if (msg.recalled || msg.local || msg.status === 'undecryptable') return null
  const body = msg.body
  switch (msg.type) {
    case 'text':
    case 'reply': {
      const out = textForwardBody(body)
      return out ? { type: 'text', body: out } : null
    }
    case 'album': {
      const items = albumItems(body).map(copyAttachmentRef)
      return items.length ? { type: 'album', body: { items } } : null
    }
    case 'attachment': {
      if (!isAttachmentRef(body)) return null
      const copy: Record<string, unknown> = { ...copyAttachmentRef(body) }
      if (isCustomSticker(body)) copy.sticker = true
      return { type: 'attachment', body: copy }
    }
    case 'sticker':
      return isStickerBody(body) ? { type: 'sticker', body: { pack: body.pack, id: body.id } } : null
    case 'history':
      return Array.isArray(body.items) && body.items.length > 0
        ? // a JSON copy: a record held by a store is a proxy, which structuredClone refuses
          { type: 'history', body: JSON.parse(JSON.stringify(body)) as Record<string, unknown> }
        : null
    default:
      return null
  }
}

/** Whether `forwardForm` gives a form, without building it: bubbles ask this on every draw. */
export function canForward(msg: Parameters<typeof forwardForm>[0]): boolean {
  if (msg.recalled || msg.local || msg.status === 'undecryptable') return false
  const body = msg.body
  switch (msg.type) {
    case 'text':
    case 'reply':
      return typeof body.text === 'string' && body.text !== ''
    case 'album': {
      const items = body.items
      return Array.isArray(items) && items.slice(0, 10).some(isMediaRef)
    }
    case 'attachment':
      return isAttachmentRef(body)
    case 'sticker':
      return isStickerBody(body)
    case 'history':
      return Array.isArray(body.items) && body.items.length > 0
    default:
      return false
  }
}
