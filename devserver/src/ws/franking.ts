import { createHmac, randomBytes } from 'node:crypto'

import type { Ctx } from '../context.ts'

const keys = new WeakMap<Ctx, Buffer>()

/** The signing key, kept with the server's state so that signatures outlive a restart. */
function keyOf(ctx: Ctx): Buffer {
  let key = keys.get(ctx)
  if (key) return key
  ctx.db.prepare('INSERT OR IGNORE INTO server_keys (name, key) VALUES (?, ?)').run('franking', randomBytes(32))
  key = (ctx.db.prepare('SELECT key FROM server_keys WHERE name = ?').get('franking') as { key: Buffer }).key
  keys.set(ctx, key)
  return key
}

export interface FrankFields {
  frank: string
  msg_id: string
  from_user: string
  from_device: string
  ts: number
}

/** The server's signature over a franking tag and the facts of its delivery. */
export function frankSig(ctx: Ctx, f: FrankFields): string {
  const text = JSON.stringify([f.frank, f.msg_id, f.from_user, f.from_device, f.ts])
  return createHmac('sha256', keyOf(ctx)).update(text).digest('base64')
}
