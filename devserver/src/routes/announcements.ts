import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'

export interface Announcement {
  id: string
  title: string
  body: string
}

// System announcements live in memory: the stand-in has no operator to write them.
const lists = new WeakMap<Ctx, Announcement[]>()

function readAnnouncement(v: unknown): Announcement {
  if (typeof v !== 'object' || v === null) throw new ApiError(400, 'bad_request', 'an announcement is an object')
  const { id, title, body } = v as Record<string, unknown>
  if (typeof id !== 'string' || !id || id.length > 64) throw new ApiError(400, 'bad_request', 'bad announcement id')
  if (typeof title !== 'string' || title.length > 200) throw new ApiError(400, 'bad_request', 'bad announcement title')
  if (typeof body !== 'string' || body.length > 4_000) throw new ApiError(400, 'bad_request', 'bad announcement body')
  return { id, title, body }
}

export function announcementRoutes(router: Router): void {
  router.get('/v1/announcements', ({ ctx, caller }) => {
    caller()
    return { announcements: lists.get(ctx) ?? [] }
  })
}

/** Test mode: replaces the list of announcements. */
export function testAnnouncementRoutes(router: Router): void {
  router.put('/__test/announcements', ({ ctx, body }) => {
    if (!Array.isArray(body.announcements)) throw new ApiError(400, 'bad_request', 'announcements is a list')
    const list = (body.announcements as unknown[]).map(readAnnouncement)
    lists.set(ctx, list)
    return { announcements: list }
  })
}
