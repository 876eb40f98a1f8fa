import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { optText, text, textArray } from '../validate.ts'
import { holdDevice, relabelDevice, releaseDevice } from '../ws/hold.ts'

/** Test controls of the message relay; registered only in test mode. */
export function testRelayRoutes(router: Router): void {
  // Stands in for the groups resource: a group's members may send to "g:" + its id.
  const groups = new Map<string, string[]>()
  router.put('/__test/group', ({ ctx, body }) => {
    groups.set(text(body, 'group_id', 100), textArray(body, 'members', 200))
    ctx.hub.addConversationKind('g', (conv, sender) => {
      const members = groups.get(conv.slice(2))
      return members?.includes(sender.userId) ? members : null
    })
  })

  // The group as its members read it (GET /v1/groups/{id}), until the groups resource exists.
  router.get('/v1/groups/:id', ({ params, caller }) => {
    const members = groups.get(params.id!)
    if (!members?.includes(caller().userId)) throw new ApiError(404, 'not_found', 'no such group')
    return { group: { id: params.id, name: params.id, members: members.map((id) => ({ user: { id }, role: 'member' })) } }
  })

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
