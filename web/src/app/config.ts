export interface Addresses {
  API_BASE: string
  WS_URL: string
  WEB_BASE: string
  PRIVACY_URL: string
  TERMS_URL: string
}

function trimSlashes(origin: string): string {
  return origin.replace(/\/+$/, '')
}

/** Derives every server address from the two configured origins. */
export function deriveAddresses(apiBase: string, webBase: string): Addresses {
  const api = trimSlashes(apiBase)
  const web = trimSlashes(webBase)
  const scheme = /^https:/i.test(api) ? 'wss:' : /^http:/i.test(api) ? 'ws:' : null
  if (!scheme) throw new Error(`API_BASE must be an http(s) origin, got "${apiBase}"`)
  return {
    API_BASE: api,
    WS_URL: scheme + api.slice(api.indexOf(':') + 1) + '/v1/ws',
    WEB_BASE: web,
    PRIVACY_URL: web + '/legal/privacy',
    TERMS_URL: web + '/legal/terms',
  }
}

export const { API_BASE, WS_URL, WEB_BASE, PRIVACY_URL, TERMS_URL } = deriveAddresses(
  import.meta.env.VITE_API_BASE,
  import.meta.env.VITE_WEB_BASE,
)
