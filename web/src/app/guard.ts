import type { LocationQuery, RouteLocationNormalized, RouteLocationRaw, Router } from 'vue-router'

import { useAuthStore, type AuthStatus } from '../net/authStore'
import { savePendingLink, takePendingLink } from './pendingLink'

export interface GuardTarget {
  path: string
  fullPath: string
  query: LocationQuery
  meta: { public?: boolean }
}

function queryValue(query: LocationQuery, name: string): string {
  const v = query[name]
  const first = Array.isArray(v) ? v[0] : v
  return typeof first === 'string' ? first : ''
}

/** An add-contact or join-group link: the only routes kept until the session is ready. */
export function isLinkNavigation(to: GuardTarget): boolean {
  if (to.path === '/add') return queryValue(to.query, 'u') !== '' || queryValue(to.query, 'c') !== ''
  if (to.path === '/join') return queryValue(to.query, 'g') !== ''
  return false
}

/**
 * Decides a navigation once the session has booted: true lets it through, anything else is the
 * redirect. `fromPath` is the full path of the route being left.
 */
export function decide(
  to: GuardTarget,
  fromPath: string,
  status: Exclude<AuthStatus, 'booting'>,
): true | RouteLocationRaw {
  const link = isLinkNavigation(to)
  if (status === 'error' || status === 'locked') {
    if (link) savePendingLink(to.fullPath)
    return true
  }
  if (to.meta.public) {
    return status === 'ready' ? (takePendingLink() ?? '/chats') : true
  }
  if (status !== 'ready') {
    if (link) savePendingLink(to.fullPath)
    if (to.fullPath === '/chats' || to.fullPath === '/') return '/login'
    return { path: '/login', query: { next: to.fullPath } }
  }
  const pending = takePendingLink()
  // A link already on screen (opened while locked, then unlocked in place) is not shown again.
  if (pending !== null && !link && pending !== fromPath) return pending
  return true
}

export function installGuard(router: Router): void {
  let latest = 0
  router.beforeEach(async (to: RouteLocationNormalized, from: RouteLocationNormalized) => {
    const mine = ++latest
    const auth = useAuthStore()
    if (auth.status === 'booting') {
      await auth.boot()
      // A navigation started during the boot (a link from the shell) decides; the router would
      // otherwise still follow this superseded one's redirect.
      if (mine !== latest) return false
    }
    const status = auth.status === 'booting' ? 'error' : auth.status
    return decide(to, from.fullPath, status)
  })
}
