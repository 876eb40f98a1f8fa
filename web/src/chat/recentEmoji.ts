import { EMOJI_CATEGORIES } from './emojiData'

export const RECENT_KEY = 'quvo.emojiRecent'
export const RECENT_MAX = 24

let known: Set<string> | null = null
const inTable = (e: string) => (known ??= new Set(EMOJI_CATEGORIES.flatMap((c) => c.emoji))).has(e)

/** The stored recent emoji, most recent first; anything unreadable counts as none. */
export function readRecent(storage: Pick<Storage, 'getItem'> | undefined): string[] {
  let v: unknown
  try {
    v = JSON.parse(storage?.getItem(RECENT_KEY) ?? '[]')
  } catch {
    return []
  }
  if (!Array.isArray(v) || !v.every((e) => typeof e === 'string')) return []
  return [...new Set(v as string[])].filter(inTable).slice(0, RECENT_MAX)
}

/** Moves a pick to the front, without an earlier copy, at most 24. */
export function pushRecent(list: readonly string[], e: string): string[] {
  return [e, ...list.filter((x) => x !== e)].slice(0, RECENT_MAX)
}

export function writeRecent(storage: Pick<Storage, 'setItem'> | undefined, list: readonly string[]): void {
  try {
    storage?.setItem(RECENT_KEY, JSON.stringify(list))
  } catch {
    // a full or refused storage only loses the recent list
  }
}
