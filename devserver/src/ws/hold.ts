import type { Ctx } from '../context.ts'
import type { Body } from '../validate.ts'

/** Test mode: devices whose live deliveries are held back, with the frames held so far. */
const held = new WeakMap<Ctx, Map<string, unknown[]>>()

function heldOf(ctx: Ctx): Map<string, unknown[]> {
  let map = held.get(ctx)
  if (!map) held.set(ctx, (map = new Map()))
  return map
}

/** Test mode: devices whose deliveries name another sending user, as a lying relay would. */
const relabelled = new WeakMap<Ctx, Map<string, string>>()

function relabelledOf(ctx: Ctx): Map<string, string> {
  let map = relabelled.get(ctx)
  if (!map) relabelled.set(ctx, (map = new Map()))
  return map
}

/** From now on, deliveries to the device claim to come from `fromUser`; null ends it. */
export function relabelDevice(ctx: Ctx, deviceId: string, fromUser: string | null): void {
  if (fromUser === null) relabelledOf(ctx).delete(deviceId)
  else relabelledOf(ctx).set(deviceId, fromUser)
}

/** Writes a delivery to its device, or keeps it while the device is held. */
export function deliverOrHold(ctx: Ctx, deviceId: string, frame: { t: string; d: Body }): void {
  if (ctx.testMode) {
    const fromUser = relabelledOf(ctx).get(deviceId)
    if (fromUser !== undefined) frame = { ...frame, d: { ...frame.d, from_user: fromUser } }
  }
  const frames = ctx.testMode ? heldOf(ctx).get(deviceId) : undefined
  if (frames) frames.push(frame)
  else ctx.hub.toDevice(deviceId, frame)
}

export function holdDevice(ctx: Ctx, deviceId: string): void {
  if (!heldOf(ctx).has(deviceId)) heldOf(ctx).set(deviceId, [])
}

/** Ends the hold and writes the held frames, in `order` (indexes into them) when given. */
export function releaseDevice(ctx: Ctx, deviceId: string, order?: number[]): number {
  const frames = heldOf(ctx).get(deviceId) ?? []
  heldOf(ctx).delete(deviceId)
  const picked = order ? order.map((i) => frames[i]).filter((f) => f !== undefined) : frames
  for (const f of picked) ctx.hub.toDevice(deviceId, f)
  return picked.length
}
