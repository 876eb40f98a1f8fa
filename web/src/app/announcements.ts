/** localStorage key of the dismissed announcement ids, newest last. */
export const DISMISSED_KEY = 'quvo.sysAnnDismissed'
const KEEP = 50

/** The stored dismissals; unreadable or malformed storage counts as none. */
export function readDismissed(): string[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(DISMISSED_KEY) ?? '[]')
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string') : []
  } catch {
    return []
  }
}

/** Adds an id, keeps the newest 50 and stores them; a failed write still returns the new list. */
export function dismiss(list: readonly string[], id: string): string[] {
  const next = [...list.filter((x) => x !== id), id].slice(-KEEP)
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify(next))
  } catch {
    // storage full or disabled: dismissed for this page only
  }
  return next
}
