/** sessionStorage key of the link kept until the session is ready. */
export const PENDING_KEY = 'quvo.pendingAdd'
export const PENDING_LIFETIME_MS = 3_600_000

function storage(): Storage | null {
  try {
    return sessionStorage
  } catch {
    return null
  }
}

/** Keeps a link route (full path) for later; storage errors are ignored. */
export function savePendingLink(path: string, now = Date.now()): void {
  try {
    storage()?.setItem(PENDING_KEY, JSON.stringify({ path, at: now }))
  } catch {
    // storage full or disabled: the link is lost
  }
}

/** The kept link route, or null; the entry is removed whenever there is one. */
export function takePendingLink(now = Date.now()): string | null {
  const store = storage()
  let raw: string | null
  try {
    raw = store?.getItem(PENDING_KEY) ?? null
    if (raw === null) return null
    store?.removeItem(PENDING_KEY)
  } catch {
    return null
  }
  try {
    const { path, at } = JSON.parse(raw) as { path?: unknown; at?: unknown }
    if (typeof path !== 'string' || !(path.startsWith('/add?') || path.startsWith('/join?'))) return null
    if (typeof at !== 'number' || now - at > PENDING_LIFETIME_MS) return null
    return path
  } catch {
    return null
  }
}
