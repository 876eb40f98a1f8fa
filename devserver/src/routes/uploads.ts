import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'

/** The largest attachment plus its 16-byte AES-GCM tag. */
export const MAX_UPLOAD_BYTES = 104_857_600
const PURPOSES = new Set(['avatar', 'story'])
const FILE_ID = /^[A-Za-z0-9-]{1,64}$/

function disabled(ctx: Ctx): void {
  if (!ctx.config.attachments) throw new ApiError(501, 'attachments_disabled', 'attachments are not enabled on this server')
}

/** Upload tickets and download addresses; the bytes go to the blob store's own addresses. */
export function uploadRoutes(router: Router): void {
  router.post('/v1/uploads', ({ ctx, body, caller }) => {
    const me = caller()
    disabled(ctx)
    if (body.probe === true) return { enabled: true }
    const size = body.size
    if (typeof size !== 'number' || !Number.isSafeInteger(size) || size < 1) {
      throw new ApiError(400, 'bad_request', 'size must be a positive whole number')
    }
    if (size > MAX_UPLOAD_BYTES) throw new ApiError(413, 'too_large', 'the file is too large')
    const purpose = body.purpose
    if (purpose !== undefined && (typeof purpose !== 'string' || !PURPOSES.has(purpose))) {
      throw new ApiError(400, 'bad_request', 'purpose must be "avatar" or "story"')
    }
    const ticket = ctx.blobs.ticket(me.userId, size, purpose)
    return {
      file_id: ticket.fileId,
      upload_url: ctx.blobs.url('/blobs/up/' + ticket.token),
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
    }
  })

  router.post('/v1/uploads/:id/download', ({ ctx, params, caller }) => {
    caller()
    disabled(ctx)
    const id = params.id!
    if (!FILE_ID.test(id) || !ctx.blobs.has(id)) throw new ApiError(404, 'not_found', 'no such file')
    return { download_url: ctx.blobs.url('/blobs/down/' + ctx.blobs.downloadToken(id)) }
  })
}
