// Contact links, add-contact input and group invite links as users paste, scan or open them.
import { WEB_BASE } from '../app/config'
import { isGroupLinkToken } from '../net/normalise'
import { normalizeUsername } from './nameRules'

export { isGroupLinkToken }

export type ContactTarget = { kind: 'username' | 'token'; value: string; fp?: string }
export type AddInput =
  | { kind: 'link'; target: ContactTarget }
  | { kind: 'invalid'; reason: 'short' | 'long' | 'chars' }
  | { kind: 'search'; q: string }

const WEB_HOST = new URL(WEB_BASE).hostname.toLowerCase()
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//
const BARE_HOST = /^[^\s/]*\.[^\s/]*\//
const FINGERPRINT = /^[A-Za-z0-9_-]{8,64}$/
const CONTACT_TOKEN = /^[A-Za-z0-9_-]{8,64}$/
const USERNAME = /^[a-z0-9_]{1,32}$/

export const isFingerprint = (fp: unknown): fp is string => typeof fp === 'string' && FINGERPRINT.test(fp)

/** Reads pasted text as a URL: with a scheme, or as "host.tld/…" taken as https. */
function readUrl(text: string): URL | null {
  const trimmed = text.trim()
  if (!trimmed) return null
  let source = trimmed
  if (!SCHEME.test(trimmed)) {
    if (!BARE_HOST.test(trimmed)) return null
    source = 'https://' + trimmed
  }
  let url: URL
  try {
    url = new URL(source)
  } catch {
    return null
  }
  return url.protocol === 'https:' || url.protocol === 'http:' ? url : null
}

function hostAllowed(host: string, ownHost: string | undefined, wwwApp: boolean, webHost: string): boolean {
  const h = host.toLowerCase()
  const hosts = [webHost, 'www.' + webHost, 'app.' + webHost]
  if (wwwApp) hosts.push('www.app.' + webHost)
  if (hosts.includes(h)) return true
  return !!ownHost && h === ownHost.toLowerCase()
}

function decode(segment: string): string | null {
  try {
    return decodeURIComponent(segment)
  } catch {
    return null
  }
}

const segments = (url: URL) => url.pathname.split('/').slice(1)

function usernameTarget(raw: string): string | null {
  const name = normalizeUsername(raw)
  return USERNAME.test(name) ? name : null
}

/** A contact link in `text`, or null. */
export function parseContactLink(text: string, ownHost?: string, webHost = WEB_HOST): ContactTarget | null {
  const url = readUrl(text)
  if (!url || !hostAllowed(url.hostname, ownHost, true, webHost)) return null
  const fp = url.searchParams.get('fp')
  const withFp = (t: ContactTarget): ContactTarget => (isFingerprint(fp) ? { ...t, fp } : t)
  const parts = segments(url)
  if (parts.length === 2 && (parts[0] === 'u' || parts[0] === 'c')) {
    const x = decode(parts[1]!)
    if (x === null) return null
    if (parts[0] === 'u') {
      const name = usernameTarget(x)
      return name ? withFp({ kind: 'username', value: name }) : null
    }
    return CONTACT_TOKEN.test(x) ? withFp({ kind: 'token', value: x }) : null
  }
  if (parts.length === 1 && parts[0] === 'add') {
    const u = url.searchParams.get('u')
    if (u) {
      const name = usernameTarget(u)
      return name ? withFp({ kind: 'username', value: name }) : null
    }
    const c = url.searchParams.get('c')
    if (c && CONTACT_TOKEN.test(c)) return withFp({ kind: 'token', value: c })
  }
  return null
}

/** What the add-contact field holds: a link, a search, or why it is neither. */
export function parseAddInput(text: string, ownHost?: string, webHost = WEB_HOST): AddInput {
  const target = parseContactLink(text, ownHost, webHost)
  if (target) return { kind: 'link', target }
  const q = normalizeUsername(text)
  if (q.length < 3) return { kind: 'invalid', reason: 'short' }
  if (q.length > 32) return { kind: 'invalid', reason: 'long' }
  if (!/^[a-z0-9_]+$/.test(q)) return { kind: 'invalid', reason: 'chars' }
  return { kind: 'search', q }
}

export function addRoute(target: ContactTarget): string {
  const query = new URLSearchParams()
  query.set(target.kind === 'username' ? 'u' : 'c', target.value)
  if (isFingerprint(target.fp)) query.set('fp', target.fp)
  return '/add?' + query.toString()
}

export function withFingerprint(url: string, fp: string | undefined): string {
  if (!isFingerprint(fp)) return url
  return url + (url.includes('?') ? '&' : '?') + 'fp=' + fp
}

export function groupInviteUrl(token: string, webHost = WEB_HOST): string {
  return `https://${webHost}/g/${token}`
}

/** The invite token in pasted text, or null. Tokens are taken as written, never decoded. */
export function parseGroupLink(text: string, ownHost?: string, webHost = WEB_HOST): string | null {
  const url = readUrl(text)
  if (!url || !hostAllowed(url.hostname, ownHost, false, webHost)) return null
  const parts = segments(url)
  let token: string | null = null
  if (parts.length === 2 && parts[0] === 'g') token = parts[1]!
  else if (parts.length === 1 && parts[0] === 'join') token = url.searchParams.get('g')
  return token !== null && isGroupLinkToken(token) ? token : null
}
