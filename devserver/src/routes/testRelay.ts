import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text } from '../validate.ts'
import { holdDevice, relabelDevice, releaseDevice } from '../ws/hold.ts'

/** Test controls of the message relay; registered only in test mode. */
export function testRelayRoutes(router: Router): void {
  // The `push` each accepted send asked for; `msg_id` narrows it to one message.
  router.get('/__test/pushes', ({ ctx, query }) => {
    const id = query.get('msg_id')
    return { pushes: id === null ? ctx.pushes : ctx.pushes.filter((p) => p.msg_id === id) }
  })

  router.post('/__test/hold', ({ ctx, body }) => {
    holdDevice(ctx, text(body, 'device_id', 100))
  })

  // Later deliveries to the device name `from_user` as their sender; without it they stop.
  router.post('/__test/relabel', ({ ctx, body }) => {
    relabelDevice(ctx, text(body, 'device_id', 100), optText(body, 'from_user', 100) ?? null)
  })

  router.post('/__test/release', ({ ctx, body }) => {
    const order = body.order
    if (order !== undefined && (!Array.isArray(order) || !order.every((i) => Number.isInteger(i) && i >= 0))) {
      throw new ApiError(400, 'bad_request', 'order must be a list of indexes')
    }
    return { released: releaseDevice(ctx, text(body, 'device_id', 100), order as number[] | undefined) }
  })
}
