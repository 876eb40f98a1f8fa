import type { Ctx } from './context.ts'

const LOOPBACK = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$/

/** Loopback http origins on any port, plus the listed ones (the shell's private scheme origin). */
export function originChecker(extra: string[]): (origin: string) => boolean {
  const listed = new Set(extra.map((o) => o.trim().replace(/\/+$/, '')).filter(Boolean))
  return (origin) => LOOPBACK.test(origin) || listed.has(origin)
}

/** Reflects an allowed origin; no credentials, so no cookies. */
export function corsHeaders(ctx: Ctx, origin: string | undefined): Record<string, string> {
  const headers: Record<string, string> = { vary: 'Origin' }
  if (origin !== undefined && ctx.isAllowedOrigin(origin)) {
    headers['access-control-allow-origin'] = origin
    headers['access-control-allow-methods'] = 'GET, POST, PUT, PATCH, DELETE, OPTIONS'
    headers['access-control-allow-headers'] = 'Authorization, Content-Type'
    headers['access-control-max-age'] = '600'
  }
  return headers
}
