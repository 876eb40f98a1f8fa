import { announceDevicesChanged, deviceById, liveDevices } from '../accounts/devices.ts'
import { userById } from '../accounts/users.ts'
import type { Ctx } from '../context.ts'
import { ApiError } from '../errors.ts'
import type { Router } from '../router.ts'
import { array, isObject, optText, text, textArray, type Body } from '../validate.ts'

const MAX_KEYS_PER_UPLOAD = 200
const MAX_CLAIM_USERS = 100

interface SignedKey {
  key_id: string
  public_key: string
  signature: string
}

function signedKey(value: unknown): SignedKey {
  if (!isObject(value)) throw new ApiError(400, 'bad_request', 'a key must be an object')
  return { key_id: text(value, 'key_id', 100), public_key: text(value, 'public_key', 200), signature: text(value, 'signature', 200) }
}

function keyCount(ctx: Ctx, deviceId: string): number {
  return (ctx.db.prepare('SELECT COUNT(*) AS n FROM one_time_keys WHERE device_id = ?').get(deviceId) as { n: number }).n
}

/** Devices that published keys: the ones a message can be encrypted for. */
export function keyedDevices(ctx: Ctx, userId: string) {
  return liveDevices(ctx, userId).filter((d) => d.identity_ed25519 !== null)
}

export function keyRoutes(router: Router): void {
  router.put('/v1/keys', ({ ctx, body, caller }) => {
    const me = caller()
    const curve = text(body, 'identity_curve25519', 200)
    const ed = text(body, 'identity_ed25519', 200)
    const signature = text(body, 'signature', 200)
    const oneTime = array(body, 'one_time_keys', MAX_KEYS_PER_UPLOAD).map(signedKey)
    const fallback = body.fallback_key === undefined ? undefined : signedKey(body.fallback_key)
    const first = ctx.db.transaction(() => {
      const row = deviceById(ctx, me.deviceId)!
      if (row.identity_ed25519 !== null && (row.identity_ed25519 !== ed || row.identity_curve25519 !== curve)) {
        throw new ApiError(409, 'identity_mismatch', 'this device published other identity keys')
      }
      ctx.db
        .prepare('UPDATE devices SET identity_curve25519 = ?, identity_ed25519 = ?, signature = ? WHERE id = ?')
        .run(curve, ed, signature, me.deviceId)
      const insert = ctx.db.prepare(
        'INSERT OR IGNORE INTO one_time_keys (device_id, key_id, public_key, signature) VALUES (?, ?, ?, ?)',
      )
      for (const k of oneTime) insert.run(me.deviceId, k.key_id, k.public_key, k.signature)
      if (fallback) {
        ctx.db.prepare('UPDATE devices SET fallback_key = ? WHERE id = ?').run(JSON.stringify(fallback), me.deviceId)
      }
      return row.identity_ed25519 === null
    })()
    if (first) announceDevicesChanged(ctx, me.userId)
    return { one_time_key_count: keyCount(ctx, me.deviceId) }
  })

  router.get('/v1/keys/count', ({ ctx, caller }) => ({ one_time_key_count: keyCount(ctx, caller().deviceId) }))

  router.post('/v1/keys/claim', ({ ctx, body, caller }) => {
    const me = caller()
    const userIds = [...new Set(textArray(body, 'user_ids', MAX_CLAIM_USERS))]
    optText(body, 'group_id', 100)
    const take = ctx.db.prepare(
      'SELECT key_id, public_key, signature FROM one_time_keys WHERE device_id = ? ORDER BY rowid LIMIT 1',
    )
    const drop = ctx.db.prepare('DELETE FROM one_time_keys WHERE device_id = ? AND key_id = ?')
    const devices = ctx.db.transaction(() => {
      const out: Body[] = []
      for (const userId of userIds) {
        for (const d of keyedDevices(ctx, userId)) {
          if (d.id === me.deviceId) continue
          const entry: Body = {
            user_id: userId,
            device_id: d.id,
            identity_curve25519: d.identity_curve25519,
            identity_ed25519: d.identity_ed25519,
            signature: d.signature,
          }
          const key = take.get(d.id) as SignedKey | undefined
          if (key) {
            drop.run(d.id, key.key_id)
            entry.one_time_key = { key_id: key.key_id, public_key: key.public_key, signature: key.signature }
          } else if (d.fallback_key) {
            entry.fallback_key = JSON.parse(d.fallback_key) as SignedKey
          }
          out.push(entry)
        }
      }
      return out
    })()
    return { devices }
  })

  router.get('/v1/users/:id/devices', ({ ctx, params, caller }) => {
    caller()
    if (!userById(ctx, params.id!)) throw new ApiError(404, 'not_found', 'no such user')
    return { device_ids: keyedDevices(ctx, params.id!).map((d) => d.id) }
  })
}
