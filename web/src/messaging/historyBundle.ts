import { isAttachmentRef } from './attachmentRef'
import { albumItems } from './bodies'
import { forwardForm } from './forward'
import { parseLinkPreview } from './linkPreview'
import type { Message } from './records'

export interface HistoryItem {
  sender: string
  name: string
  ts: number
  type: 'text' | 'attachment' | 'album' | 'history'
  body: Record<string, unknown>
}

export interface HistoryBundle {
  title?: string
  items: HistoryItem[]
}

const MAX_ITEMS = 100
const MAX_DEPTH = 3
const MAX_BUNDLE_BYTES = 48_000
const BUNDLE_OVERHEAD = 400
const MAX_TEXT = 16_000
const ITEM_TYPES = new Set(['text', 'attachment', 'album', 'history'])

const utf8Size = (value: unknown) => new TextEncoder().encode(JSON.stringify(value)).length
const fits = (bundle: HistoryBundle) => utf8Size(bundle) + BUNDLE_OVERHEAD <= MAX_BUNDLE_BYTES

function withoutThumbs(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withoutThumbs)
  if (typeof value !== 'object' || value === null) return value
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(value)) if (k !== 'thumb') out[k] = withoutThumbs(v)
  return out
}

/**
 * Merges messages into one forwarded bundle, in time order. Null when nothing can go in, more
 * than 100 items would, or it stays over 48,000 bytes even without thumbnails.
 */
export function buildHistoryBundle(
  messages: readonly Message[],
  nameOf: (user: string) => string,
): HistoryBundle | null {
  const items: HistoryItem[] = []
  for (const msg of [...messages].sort((a, b) => a.ts - b.ts)) {
    const form = forwardForm(msg)
    if (!form || form.type === 'sticker') continue
    items.push({
      sender: msg.sender_user,
      name: nameOf(msg.sender_user).trim().slice(0, 64),
      ts: msg.ts,
      type: form.type,
      body: form.body,
    })
  }
  if (items.length === 0 || items.length > MAX_ITEMS) return null
  const bundle: HistoryBundle = { items }
  if (fits(bundle)) return bundle
  const slim = withoutThumbs(bundle) as HistoryBundle
  return fits(slim) ? slim : null
}

function parseItem(value: unknown, depth: number): HistoryItem | null {
  if (typeof value !== 'object' || value === null) return null
  const r = value as Record<string, unknown>
  if (typeof r.sender !== 'string' || r.sender.length < 1 || r.sender.length > 64) return null
  if (typeof r.name !== 'string' || typeof r.ts !== 'number' || !Number.isFinite(r.ts)) return null
  if (typeof r.type !== 'string' || !ITEM_TYPES.has(r.type)) return null
  if (typeof r.body !== 'object' || r.body === null || Array.isArray(r.body)) return null
  const body = r.body as Record<string, unknown>
  const head = { sender: r.sender, name: r.name.trim().slice(0, 64), ts: r.ts }
  switch (r.type) {
    case 'text': {
      const text = body.text
      if (typeof text !== 'string' || text.length < 1 || text.length > MAX_TEXT) return null
      const out: Record<string, unknown> = { ...body }
      const link = parseLinkPreview(body.link, text)
      if (link) out.link = link
      else delete out.link
      return { ...head, type: 'text', body: out }
    }
    case 'attachment':
      return isAttachmentRef(body) ? { ...head, type: 'attachment', body } : null
    case 'album': {
      const items = albumItems(body)
      return items.length ? { ...head, type: 'album', body: { ...body, items } } : null
    }
    default: {
      const nested = parseHistoryBundle(body, depth + 1)
      return nested ? { ...head, type: 'history', body: { ...nested } } : null
    }
  }
}

/** The bundle with its invalid items skipped; null when nothing valid is left. */
export function parseHistoryBundle(body: unknown, depth = 1): HistoryBundle | null {
  if (depth > MAX_DEPTH || typeof body !== 'object' || body === null) return null
  const r = body as Record<string, unknown>
  if (!Array.isArray(r.items) || r.items.length < 1 || r.items.length > MAX_ITEMS) return null
  const items = r.items
    .map((item: unknown) => parseItem(item, depth))
    .filter((item): item is HistoryItem => item !== null)
  if (items.length === 0) return null
  const bundle: HistoryBundle = { items }
  if (typeof r.title === 'string') {
    const title = r.title.trim().slice(0, 100)
    if (title) bundle.title = title
  }
  return bundle
}

/** The first two distinct sender names, for the bundle's caption. */
export function historySenders(bundle: HistoryBundle): string[] {
  const names: string[] = []
  for (const item of bundle.items) {
    if (!names.includes(item.name)) names.push(item.name)
    if (names.length === 2) break
  }
  return names
}
