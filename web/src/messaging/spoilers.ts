export interface SpoilerEntity {
  type: 'spoiler'
  offset: number
  length: number
}

export interface TextPart {
  text: string
  spoiler: boolean
}

const MAX_ENTITIES = 100
const MARK = '||'
const ESCAPED_MARK = '\\||'

/**
 * Keeps the first 100 entries that are spoilers with whole, in-range offsets, sorted by offset,
 * without one that starts inside the previous kept one. Offsets count UTF-16 code units.
 */
export function normaliseSpoilers(entities: unknown, text: string): SpoilerEntity[] {
  if (!Array.isArray(entities)) return []
  const valid = entities
    .slice(0, MAX_ENTITIES)
    .filter((e: unknown): e is SpoilerEntity => {
      if (typeof e !== 'object' || e === null) return false
      const { type, offset, length } = e as Record<string, unknown>
      return (
        type === 'spoiler' &&
        Number.isInteger(offset) &&
        Number.isInteger(length) &&
        (offset as number) >= 0 &&
        (length as number) >= 1 &&
        (offset as number) + (length as number) <= text.length
      )
    })
    .map(({ offset, length }) => ({ type: 'spoiler' as const, offset, length }))
    .sort((a, b) => a.offset - b.offset)
  const kept: SpoilerEntity[] = []
  for (const e of valid) {
    const last = kept[kept.length - 1]
    if (last && e.offset < last.offset + last.length) continue
    kept.push(e)
  }
  return kept
}

/** Reads "||spoiler||" markup; "\||" is a literal "||", an unclosed or empty pair stays literal. */
export function parseSpoilerMarkup(markup: string): { text: string; entities: SpoilerEntity[] } {
  let text = ''
  const entities: SpoilerEntity[] = []
  let i = 0
  while (i < markup.length) {
    if (markup.startsWith(ESCAPED_MARK, i)) {
      text += MARK
      i += ESCAPED_MARK.length
      continue
    }
    if (markup.startsWith(MARK, i) && entities.length < MAX_ENTITIES) {
      let inner = ''
      let j = i + MARK.length
      let closed = false
      while (j < markup.length) {
        if (markup.startsWith(ESCAPED_MARK, j)) {
          inner += MARK
          j += ESCAPED_MARK.length
        } else if (markup.startsWith(MARK, j)) {
          closed = true
          break
        } else {
          inner += markup.charAt(j++)
        }
      }
      if (closed && inner.length > 0) {
        entities.push({ type: 'spoiler', offset: text.length, length: inner.length })
        text += inner
        i = j + MARK.length
        continue
      }
      text += MARK
      i += MARK.length
      continue
    }
    text += markup.charAt(i++)
  }
  return { text, entities }
}

/** Writes text and its spoilers back as markup, escaping literal "||". */
export function spoilerMarkup(text: string, entities: unknown): string {
  const escape = (s: string) => s.split(MARK).join(ESCAPED_MARK)
  return splitSpoilers(text, entities)
    .map((p) => (p.spoiler ? MARK + escape(p.text) + MARK : escape(p.text)))
    .join('')
}

/** Wraps the selection [start, end) in spoiler marks; the selection moves two to the right. */
export function wrapSpoiler(
  text: string,
  start: number,
  end: number,
): { text: string; start: number; end: number } {
  return {
    text: text.slice(0, start) + MARK + text.slice(start, end) + MARK + text.slice(end),
    start: start + MARK.length,
    end: end + MARK.length,
  }
}

/** Cuts text into plain and spoiler parts. */
export function splitSpoilers(text: string, entities: unknown): TextPart[] {
  const parts: TextPart[] = []
  let at = 0
  for (const e of normaliseSpoilers(entities, text)) {
    if (e.offset > at) parts.push({ text: text.slice(at, e.offset), spoiler: false })
    parts.push({ text: text.slice(e.offset, e.offset + e.length), spoiler: true })
    at = e.offset + e.length
  }
  if (at < text.length || parts.length === 0) parts.push({ text: text.slice(at), spoiler: false })
  return parts
}

/** Replaces each spoiler run by up to eight "░", for previews and quotes. */
export function maskSpoilers(text: string, entities: unknown): string {
  return splitSpoilers(text, entities)
    .map((p) => (p.spoiler ? '░'.repeat(Math.min(p.text.length, 8)) : p.text))
    .join('')
}
