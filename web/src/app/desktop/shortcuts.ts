const ROUTES: Record<string, string> = {
  '1': '/chats',
  '2': '/contacts',
  '3': '/world',
  '4': '/me',
  ',': '/me/preferences',
  n: '/contacts/add',
  N: '/contacts/add',
}

type KeyLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>

/** The route of a desktop shortcut (Ctrl, or Meta on macOS; never with Alt or Shift), or null. */
export function shortcutRoute(e: KeyLike, os: string | undefined): string | null {
  if (e.altKey || e.shiftKey) return null
  const mac = os === 'macos'
  const modifier = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey
  return modifier ? (ROUTES[e.key] ?? null) : null
}
