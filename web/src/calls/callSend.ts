import { newId } from '../app/ids'
import type { EngineGroups, FrameData } from '../messaging/engine/types'
import type { Envelope } from '../messaging/envelope'
import type { DeviceCiphertext, MessageCrypto } from '../messaging/messageCrypto'
import { parseConvId } from '../messaging/convId'
import { SocketError } from '../net/socketError'
import type { CallSignal } from './callSignal'

/** Invites wake the recipients' devices up to this many users, oneself included. */
export const CALL_PUSH_MAX_USERS = 64

export interface CallSendContext {
  me: string
  myDevice: string
  crypto: Pick<MessageCrypto, 'encryptForUsers' | 'forgetDevices'>
  socket: { request(kind: string, data: FrameData): Promise<FrameData> }
  groups: Pick<EngineGroups, 'memberIds'>
  now?: () => number
}

function envelope(ctx: CallSendContext, conv: string, body: CallSignal): Envelope {
  const ts = (ctx.now ?? Date.now)()
  return {
    v: 1,
    id: newId(ts),
    conv,
    type: 'call_signal',
    sender: ctx.me,
    sender_device: ctx.myDevice,
    body: { ...body },
    ts,
  }
}

const isUnknownDevice = (err: unknown) => err instanceof SocketError && err.code === 'unknown_device'

/**
 * Sends a call signal with Olm to every device of the people concerned, never this device.
 * A direct invite counts as sent only when it reached a device of the peer.
 */
export async function sendCallSignal(ctx: CallSendContext, conv: string, body: CallSignal): Promise<void> {
  const c = parseConvId(conv)
  const env = envelope(ctx, conv, body)
  const text = JSON.stringify(env)
  const groupId = c.kind === 'g' ? c.id : undefined
  let users: string[]
  if (c.kind === 'u') users = c.id === ctx.me ? [ctx.me] : [c.id, ctx.me]
  else users = [...new Set([...(await ctx.groups.memberIds(c.id)), ctx.me])]
  const peerMustHear = body.kind === 'invite' && c.kind === 'u' && c.id !== ctx.me
  const push = body.kind === 'invite' && (c.kind === 'u' || users.length <= CALL_PUSH_MAX_USERS)

  for (let attempt = 0; ; attempt++) {
    let to: DeviceCiphertext[]
    if (peerMustHear) {
      const theirs = await ctx.crypto.encryptForUsers([c.id], text)
      if (!theirs.length) throw new SocketError('no_devices', 'nobody to call')
      to = [...theirs, ...(await ctx.crypto.encryptForUsers([ctx.me], text))]
    } else {
      to = await ctx.crypto.encryptForUsers(users, text, groupId)
    }
    if (!to.length) throw new SocketError('no_devices', 'nobody to call')
    const req: FrameData = { msg_id: env.id, conv, to }
    if (push) req.push = 'call'
    try {
      await ctx.socket.request('send', req)
      return
    } catch (err) {
      if (attempt > 0 || !isUnknownDevice(err)) throw err
      ctx.crypto.forgetDevices(users)
    }
  }
}

/** Sends a "key" signal to the named participants' devices only; never with push. */
export async function sendCallKey(
  ctx: CallSendContext,
  conv: string,
  body: CallSignal,
  identities: string[],
): Promise<void> {
  const c = parseConvId(conv)
  if (c.kind !== 'g') throw new Error('group only')
  const devices = new Set<string>()
  const users = new Set<string>()
  for (const identity of identities) {
    if (typeof identity !== 'string') continue
    const cut = identity.indexOf(':')
    if (cut <= 0) continue
    const user = identity.slice(0, cut)
    const device = identity.slice(cut + 1)
    if (!device || (user === ctx.me && device === ctx.myDevice)) continue
    users.add(user)
    devices.add(device)
  }
  if (!devices.size) return
  const env = envelope(ctx, conv, body)
  const text = JSON.stringify(env)
  const named = [...users]
  for (let attempt = 0; ; attempt++) {
    const to = await ctx.crypto.encryptForUsers(named, text, c.id, (d) => devices.has(d))
    if (!to.length) return
    try {
      await ctx.socket.request('send', { msg_id: env.id, conv, to })
      return
    } catch (err) {
      if (attempt > 0 || !isUnknownDevice(err)) throw err
      ctx.crypto.forgetDevices(named)
    }
  }
}
