import type { WebSocket } from 'ws'

import { announceDevicesChanged } from '../accounts/devices.ts'
import type { Ctx } from '../context.ts'

export const REPLACED_REASON = 'replaced by a new connection'
/** Close codes the server uses. */
export const Close = {
  normal: 1000,
  badFrame: 1007,
  policy: 1008,
  tooBig: 1009,
  replaced: 4000,
  unauthorized: 4401,
  revoked: 4403,
} as const

export interface Peer {
  userId: string
  deviceId: string
}

/** One socket; `peer` is set once its `auth` frame was accepted. */
export interface Conn {
  ws: WebSocket
  peer: Peer | null
  /** Replaced, revoked or closing: its frames are no longer taken. */
  ended: boolean
  /** Deliveries written on this socket and not yet acknowledged: queue id → size. */
  window: Map<number, number>
  windowBytes: number
  /** The newest queue id written on this socket. */
  cursor: number
  /** Nothing of the device's queue after `cursor` is waiting: a new delivery may go out at once. */
  caughtUp: boolean
  /** The newest delivered notice written on this socket. */
  noticeCursor: number
}

export function newConn(ws: WebSocket): Conn {
  return {
    ws,
    peer: null,
    ended: false,
    window: new Map(),
    windowBytes: 0,
    cursor: 0,
    caughtUp: false,
    noticeCursor: 0,
  }
}

type ConvResolver = (conv: string, sender: Peer) => string[] | null

/** The connected devices, and the way frames reach them. */
export class Hub {
  private readonly byDevice = new Map<string, Conn>()
  private readonly resolvers = new Map<string, ConvResolver>()
  private ctx: Ctx | null = null

  attach(ctx: Ctx): void {
    this.ctx = ctx
    this.resolvers.set('u', (conv, sender) => {
      const peer = conv.slice(2)
      return peer === sender.userId ? [peer] : [peer, sender.userId]
    })
  }

  /**
   * Registers who may receive a conversation kind ("g" for groups): the resolver answers the users
   * of the conversation, or null when the sender may not send there.
   */
  addConversationKind(prefix: string, resolver: ConvResolver): void {
    this.resolvers.set(prefix, resolver)
  }

  conversationUsers(conv: string, sender: Peer): string[] | null {
    const resolver = this.resolvers.get(conv.slice(0, conv.indexOf(':')))
    return resolver ? resolver(conv, sender) : null
  }

  /** Binds a socket to its device; an older socket of the same device is told it was replaced. */
  bind(conn: Conn, peer: Peer): void {
    const old = this.byDevice.get(peer.deviceId)
    if (old && old !== conn) {
      this.byDevice.delete(peer.deviceId)
      old.peer = null
      old.ended = true
      old.ws.close(Close.replaced, REPLACED_REASON)
    }
    conn.peer = peer
    this.byDevice.set(peer.deviceId, conn)
  }

  unbind(conn: Conn): void {
    if (conn.peer && this.byDevice.get(conn.peer.deviceId) === conn) this.byDevice.delete(conn.peer.deviceId)
    conn.peer = null
    conn.ended = true
  }

  connection(deviceId: string): Conn | undefined {
    return this.byDevice.get(deviceId)
  }

  /**
   * Writes a frame when the device is connected; answers whether it was. `written` hears whether
   * the frame left for the network.
   */
  toDevice(deviceId: string, frame: unknown, written?: (ok: boolean) => void): boolean {
    const conn = this.byDevice.get(deviceId)
    if (!conn || conn.ws.readyState !== conn.ws.OPEN) return false
    conn.ws.send(JSON.stringify(frame), written && ((err) => written(!err)))
    return true
  }

  toUser(userId: string, frame: unknown, exceptDevice?: string): void {
    for (const [deviceId, conn] of this.byDevice) {
      if (conn.peer?.userId === userId && deviceId !== exceptDevice) this.toDevice(deviceId, frame)
    }
  }

  eventToUser(userId: string, event: Record<string, unknown>): void {
    this.toUser(userId, { t: 'event', d: event })
  }

  /** After a device was revoked: it hears so and is closed; the account's other devices are told. */
  deviceRevoked(userId: string, deviceId: string): void {
    const event = { kind: 'device_revoked', device_id: deviceId }
    const conn = this.byDevice.get(deviceId)
    if (conn) {
      this.toDevice(deviceId, { t: 'event', d: event })
      this.unbind(conn)
      conn.ws.close(Close.revoked, 'device revoked')
    }
    this.eventToUser(userId, event)
    if (this.ctx) announceDevicesChanged(this.ctx, userId)
  }

  closeAll(): void {
    for (const conn of this.byDevice.values()) conn.ws.terminate()
    this.byDevice.clear()
  }
}
