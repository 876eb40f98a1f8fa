import type { Ctx } from '../context.ts'

/** Test mode: devices whose live deliveries are held back, with the frames held so far. */
const held = new WeakMap<Ctx, Map<string, unknown[]>>()

function heldOf(ctx: Ctx): Map<string, unknown[]> {
  let map = held.get(ctx)
  if (!map) held.set(ctx, (map = new Map()))
  return map
}

/** Writes a delivery to its device, or keeps it while the device is held. */
export function deliverOrHold(ctx: Ctx, deviceId: string, frame: unknown): void {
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
