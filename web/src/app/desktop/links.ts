import { WEB_BASE } from '../config'

export type LinkResult =
  | { kind: 'ignore' }
  | { kind: 'route'; to: string }
  | { kind: 'external'; url: string }

const MAX_LINK = 512
const USER_PATH = /^\/u\/([A-Za-z0-9_]{1,64})\/?$/
const TOKEN_PATH = /^\/c\/([A-Za-z0-9_-]{8,64})\/?$/
const INVITE_PATH = /^\/g\/([A-Za-z0-9_-]{16,64})\/?$/
const FINGERPRINT = /^[A-Za-z0-9_-]{8,64}$/
// A port written out in the authority, even the default one that the parser drops.
const EXPLICIT_PORT = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*:[0-9]*(?:[/?#]|$)/i

const WEB_HOST = new URL(WEB_BASE).hostname.toLowerCase()

function parse(text: string, base?: URL): URL | null {
  try {
    return new URL(text, base)
  } catch {
    return null
  }
}

function mapPath(path: string, query: URLSearchParams): string | null {
  const fp = query.get('fp')
  const fpPart = fp !== null && FINGERPRINT.test(fp) ? '&fp=' + fp : ''
  let m = USER_PATH.exec(path)
  if (m) return '/add?u=' + m[1]!.toLowerCase() + fpPart
  m = TOKEN_PATH.exec(path)
  if (m) return '/add?c=' + m[1]! + fpPart
  m = INVITE_PATH.exec(path)
  if (m) return '/join?g=' + m[1]!
  return null
}

function appHostPath(url: URL): string | null {
  const q = url.searchParams
  if (url.pathname === '/add' || url.pathname === '/add/') {
    if (q.get('u')) return '/u/' + q.get('u')
    if (q.get('c')) return '/c/' + q.get('c')
    return null
  }
  if (url.pathname === '/join' || url.pathname === '/join/') {
    return q.get('g') ? '/g/' + q.get('g') : null
  }
  return null
}

/** The route of a contact or invite link of the scheme or the web hosts, or null. */
export function mapLink(link: string, webHost: string = WEB_HOST): string | null {
  const text = link.trim()
  if (text.length > MAX_LINK) return null
  const url = parse(text)
  if (!url || url.username !== '' || url.password !== '') return null
  let path: string | null = null
  if (url.protocol === 'quvo:') {
    path = url.host ? '/' + url.host + url.pathname : url.pathname.replace(/^\/+/, '/')
  } else if (url.protocol === 'https:' && !EXPLICIT_PORT.test(text)) {
    const host = url.hostname.toLowerCase()
    if (host === webHost || host === 'www.' + webHost) path = url.pathname
    else if (host === 'app.' + webHost) path = appHostPath(url)
  }
  return path === null ? null : mapPath(path, url.searchParams)
}

/** What a click on `href` (or a link handed in by the shell) does, seen from `pageAddress`. */
export function classify(href: string, pageAddress: string, webHost: string = WEB_HOST): LinkResult {
  const page = parse(pageAddress)
  const url = page && parse(href, page)
  if (!page || !url) return { kind: 'ignore' }
  if (url.protocol === page.protocol && url.host === page.host) return { kind: 'ignore' }
  const to = mapLink(url.href, webHost)
  if (to !== null) return { kind: 'route', to }
  if (url.protocol === 'https:' || url.protocol === 'http:' || url.protocol === 'mailto:') {
    return { kind: 'external', url: url.href }
  }
  return { kind: 'ignore' }
}
