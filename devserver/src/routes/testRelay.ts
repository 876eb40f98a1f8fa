import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { text } from '../validate.ts'
import { holdDevice, releaseDevice } from '../ws/hold.ts'

/** Test controls of the message relay; registered only in test mode. */
export function testRelayRoutes(router: Router): void {
  router.post('/__test/hold', ({ ctx, body }) => {
    holdDevice(ctx, text(body, 'device_id', 100))
  })

  router.post('/__test/release', ({ ctx, body }) => {
    const order = body.order
    if (order !== undefined && (!Array.isArray(order) || !order.every((i) => Number.isInteger(i) && i >= 0))) {
      throw new ApiError(400, 'bad_request', 'order must be a list of indexes')
    }
    return { released: releaseDevice(ctx, text(body, 'device_id', 100), order as number[] | undefined) }
  })
}
