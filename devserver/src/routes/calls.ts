import { userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import { groupCalls } from '../media/groupCalls.ts'
import type { Caller, Router } from '../router.ts'
import { groupMemberIds } from './groups.ts'
import { type Body, text } from '../validate.ts'

/** A media server the stand-in mints room tokens for. */
export interface MediaServer {
  /** The address clients connect to (ws:// or wss://). */
  url: string
  apiKey: string
  apiSecret: string
}

const CALL_ID = /^[A-Za-z0-9_-]{16,64}$/
const MEDIA = new Set(['audio', 'video'])
/** A room token only admits its holder; a reconnect inside the call gets a fresh one from the room. */
export const ROOM_TOKEN_TTL_SECONDS = 3_600

/**
 * The room every party of one call meets in: a direct call is named from both users (each side
 * calls the other's "u:" conversation), any other conversation from itself.
 */
function roomFor(ctx: Ctx, me: Caller, conv: string, callId: string): string {
  if (conv.startsWith('u:')) {
    const peer = conv.slice(2)
    if (peer === me.userId || !userById(ctx, peer)) {
      throw new ApiError(403, 'forbidden', 'you are not a party of this conversation')
    }
    return `call/u:${[me.userId, peer].sort().join(':')}/${callId}`
  }
  // members only; a member muted in the group may still call
  const users = conv.startsWith('g:') ? groupMemberIds(ctx, conv.slice(2)) : null
  if (!users?.includes(me.userId)) throw new ApiError(403, 'forbidden', 'you are not a party of this conversation')
  return `call/${conv}/${callId}`
}

export async function mintRoomToken(media: MediaServer, identity: string, room: string): Promise<string> {
  const { AccessToken } = await import('livekit-server-sdk')
  const token = new AccessToken(media.apiKey, media.apiSecret, { identity, ttl: ROOM_TOKEN_TTL_SECONDS })
  token.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, canPublishData: true })
  return token.toJwt()
}

function mediaOf(ctx: Ctx): MediaServer {
  if (!ctx.config.calls || !ctx.media) throw new ApiError(501, 'calls_unavailable', 'no media server is configured')
  return ctx.media
}

/** The call a heartbeat or leave names: its conversation and id, checked. */
function namedCall(body: Body): { conv: string; callId: string } {
  const conv = text(body, 'conv', 200)
  const callId = text(body, 'call_id', 64)
  if (!CALL_ID.test(callId)) throw new ApiError(400, 'bad_request', 'call_id is not a call id')
  return { conv, callId }
}

/** The group of a "g:" conversation the caller belongs to; null for any other conversation. */
function memberGroup(ctx: Ctx, me: Caller, conv: string): string | null {
  if (!conv.startsWith('g:')) return null
  const groupId = conv.slice(2)
  if (!groupMemberIds(ctx, groupId).includes(me.userId)) {
    throw new ApiError(403, 'forbidden', 'you are not a member of this group')
  }
  return groupId
}

/** Room tokens for call media, and the registry of the calls running in groups. */
export function callRoutes(router: Router): void {
  router.post('/v1/calls/token', async ({ ctx, body, caller }) => {
    const me = caller()
    const conv = text(body, 'conv', 200)
    const callId = text(body, 'call_id', 64)
    if (!CALL_ID.test(callId)) throw new ApiError(400, 'bad_request', 'call_id is not a call id')
    if (body.media !== undefined && !MEDIA.has(body.media as string)) {
      throw new ApiError(400, 'bad_request', 'media must be "audio" or "video"')
    }
    const room = roomFor(ctx, me, conv, callId)
    const media = mediaOf(ctx)
    const identity = `${me.userId}:${me.deviceId}`
    const grant: Record<string, unknown> = {
      url: media.url,
      token: await mintRoomToken(media, identity, room),
      identity,
      max_participants: ctx.config.maxCallParticipants,
    }
    const groupId = memberGroup(ctx, me, conv)
    if (groupId) {
      const kind = body.media === 'video' ? 'video' : 'audio'
      grant.call = groupCalls(ctx).join(groupId, callId, kind, identity)
      grant.heartbeat_seconds = ctx.config.callHeartbeatSeconds
    }
    return grant
  })

  router.post('/v1/calls/heartbeat', ({ ctx, body, caller }) => {
    const me = caller()
    const { conv, callId } = namedCall(body)
    mediaOf(ctx)
    const groupId = memberGroup(ctx, me, conv)
    return { call: groupId ? groupCalls(ctx).heartbeat(groupId, callId, `${me.userId}:${me.deviceId}`) : null }
  })

  router.post('/v1/calls/leave', ({ ctx, body, caller }) => {
    const me = caller()
    const { conv, callId } = namedCall(body)
    mediaOf(ctx)
    const groupId = memberGroup(ctx, me, conv)
    if (groupId) groupCalls(ctx).leave(groupId, callId, `${me.userId}:${me.deviceId}`)
    return { ok: true }
  })

  router.get('/v1/groups/:id/call', ({ ctx, params, caller }) => {
    const me = caller()
    mediaOf(ctx)
    const groupId = memberGroup(ctx, me, 'g:' + params.id!)!
    return { call: groupCalls(ctx).info(groupId) }
  })
}
