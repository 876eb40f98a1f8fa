import { deviceInfo, liveDevices, revokeDevice } from '../accounts/devices.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'

export function deviceRoutes(router: Router): void {
  router.get('/v1/devices', ({ ctx, caller }) => ({ devices: liveDevices(ctx, caller().userId).map(deviceInfo) }))

  router.delete('/v1/devices/:id', ({ ctx, params, caller }) => {
    const target = liveDevices(ctx, caller().userId).find((d) => d.id === params.id)
    if (!target) throw new ApiError(404, 'not_found', 'no such device')
    const after = ctx.db.transaction(() => revokeDevice(ctx, target))()
    after()
  })
}
