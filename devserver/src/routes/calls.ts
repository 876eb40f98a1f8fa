import { userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Caller, Router } from '../router.ts'
import { groupMemberIds } from './groups.ts'
import { text } from '../validate.ts'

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

/** Room tokens for call media. */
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
    const media = ctx.media
    if (!media) throw new ApiError(501, 'calls_unavailable', 'no media server is configured')
    const identity = `${me.userId}:${me.deviceId}`
    return {
      url: media.url,
      token: await mintRoomToken(media, identity, room),
      identity,
      max_participants: ctx.config.maxCallParticipants,
    }
  })
}
