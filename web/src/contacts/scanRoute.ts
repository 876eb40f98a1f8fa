// Where a scanned code leads, read the same way as pasted text.
import { addRoute, parseContactLink, parseGroupLink } from './links'

/** The route of a scanned invite or contact link, or null for any other text. */
export function scanRoute(text: string, ownHost?: string): string | null {
  const token = parseGroupLink(text, ownHost)
  if (token) return '/join?g=' + encodeURIComponent(token)
  const target = parseContactLink(text, ownHost)
  return target ? addRoute(target) : null
}
