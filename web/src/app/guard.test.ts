import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'

import { setSessionClient, useAuthStore } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import { decide, type GuardTarget } from './guard'
import { PENDING_KEY, savePendingLink, takePendingLink } from './pendingLink'
import { createAppRouter } from './router'

function target(fullPath: string, isPublic = false): GuardTarget {
  const url = new URL(fullPath, 'http://x')
  return {
    path: url.pathname,
    fullPath,
    query: Object.fromEntries(url.searchParams),
    meta: { public: isPublic },
  }
}

const stored = () => sessionStorage.getItem(PENDING_KEY)
const savedPath = () => (JSON.parse(stored() ?? 'null') as { path: string } | null)?.path ?? null

beforeEach(() => {
  sessionStorage.clear()
})

describe('guard decisions', () => {
  it.each([
    // name, status, target, public, pending before, want, pending after
    ['error lets a link through and keeps it', 'error', '/add?u=alice', false, null, true, '/add?u=alice'],
    ['locked keeps a join link', 'locked', '/join?g=abc', false, null, true, '/join?g=abc'],
    ['locked does not keep an empty link', 'locked', '/add?u=', false, null, true, null],
    ['signed out, public route', 'signed_out', '/login', true, null, true, null],
    ['signed out, link goes to sign-in with next', 'signed_out', '/add?u=alice', false, null,
      { path: '/login', query: { next: '/add?u=alice' } }, '/add?u=alice'],
    ['signed out, /chats without next', 'signed_out', '/chats', false, null, '/login', null],
    ['signed out, / without next', 'signed_out', '/', false, null, '/login', null],
    ['signed out, other route keeps next', 'signed_out', '/me/profile', false, null,
      { path: '/login', query: { next: '/me/profile' } }, null],
    ['ready on sign-in goes to the saved link', 'ready', '/login', true, '/add?c=tok12345', '/add?c=tok12345', null],
    ['ready on sign-in without a link goes to chats', 'ready', '/login?next=/x', true, null, '/chats', null],
    ['ready replays the saved link', 'ready', '/chats', false, '/join?g=abc', '/join?g=abc', null],
    ['ready link navigation consumes an older link', 'ready', '/add?u=bob', false, '/join?g=abc', true, null],
  ] as const)('%s', (_name, status, to, isPublic, before, want, after) => {
    if (before) savePendingLink(before)
    expect(decide(target(to, isPublic), '/', status)).toEqual(want)
    expect(savedPath()).toBe(after)
  })

  it('does not replay a link that is already on screen', () => {
    savePendingLink('/add?u=alice') // saved while locked, then unlocked in place
    expect(decide(target('/chats'), '/add?u=alice', 'ready')).toBe(true)
    expect(stored()).toBeNull()
    expect(decide(target('/contacts'), '/chats', 'ready')).toBe(true)
  })
})

describe('pending link', () => {
  it.each([
    ['fresh add link', { path: '/add?u=a', at: 1_000 }, 1_000 + 3_600_000, '/add?u=a'],
    ['one millisecond too old', { path: '/add?u=a', at: 1_000 }, 1_000 + 3_600_001, null],
    ['not a link path', { path: '/chats', at: 1_000 }, 1_000, null],
    ['join without query', { path: '/join', at: 1_000 }, 1_000, null],
    ['time not a number', { path: '/join?g=x', at: '1000' }, 1_000, null],
  ])('%s', (_name, entry, now, want) => {
    sessionStorage.setItem(PENDING_KEY, JSON.stringify(entry))
    expect(takePendingLink(now)).toBe(want)
    expect(stored()).toBeNull()
  })

  it('drops unparsable entries and answers null when there is none', () => {
    sessionStorage.setItem(PENDING_KEY, '{oops')
    expect(takePendingLink()).toBeNull()
    expect(stored()).toBeNull()
    expect(takePendingLink()).toBeNull()
  })
})

describe('router', () => {
  beforeEach(() => setActivePinia(createPinia()))

  async function routerAt(ready: boolean) {
    setSessionClient(fakeAuthClient({ restore: async () => ready }))
    const router = createAppRouter(createMemoryHistory())
    await router.push('/chats')
    return router
  }

  it.each([
    ['/me/bogus', '/chats'],
    ['/index.html', '/chats'],
    ['/x/y', '/chats'],
    ['/', '/chats'],
    ['/me/preferences', '/me/preferences'],
  ])('%s lands on %s', async (path, want) => {
    const router = await routerAt(true)
    await router.push(path)
    expect(router.currentRoute.value.fullPath).toBe(want)
  })

  it('decodes the conversation id', async () => {
    const router = await routerAt(true)
    await router.push('/chats/' + encodeURIComponent('u:42'))
    expect(router.currentRoute.value.params.conv).toBe('u:42')
    expect(router.currentRoute.value.meta.detail).toBe(true)
  })

  it('boots the session once for navigations that start during the boot', async () => {
    let finish: (v: boolean) => void = () => {}
    const restored = new Promise<boolean>((r) => (finish = r))
    const restore = vi.fn(() => restored)
    setSessionClient(fakeAuthClient({ restore }))
    const router = createAppRouter(createMemoryHistory())
    const first = router.push('/chats')
    const second = router.push('/add?u=alice')
    await new Promise((r) => setTimeout(r, 0))
    finish(false)
    await Promise.allSettled([first, second])
    expect(restore).toHaveBeenCalledTimes(1)
    expect(useAuthStore().status).toBe('signed_out')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(router.currentRoute.value.query.next).toBe('/add?u=alice')
  })
})
