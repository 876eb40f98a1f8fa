import type { RawData, WebSocket } from 'ws'

import { tokenOwner } from '../accounts/tokens.ts'
import type { Ctx } from '../context.ts'
import { isObject, type Body } from '../validate.ts'
import { Close, newConn, type Conn } from './hub.ts'
import { acknowledge, relaySend, resume, SendRefused, type SendRequest, type Target } from './relay.ts'

const MAX_ACK_IDS = 1_000
const MAX_TARGETS = 1_000
/** A `send` beyond these sizes is refused with an error reply; the socket stays open. */
export const MAX_CIPHERTEXT = 256 * 1024
export const MAX_SEND_FRAME_BYTES = 1024 * 1024
/** Frames beyond this are not read at all: the socket is closed with 1009. */
export const MAX_READ_FRAME_BYTES = 16 * 1024 * 1024

/** A frame that breaks the protocol; the socket is closed with `code`. */
class BadFrame extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message)
  }
}

function need(ok: boolean, what: string): asserts ok {
  if (!ok) throw new BadFrame(Close.badFrame, what)
}

function str(value: unknown, max: number): value is string {
  return typeof value === 'string' && value.length > 0 && value.length <= max
}

function tooLarge(): SendRefused {
  return new SendRefused('message_too_large', 'the message is too large to send')
}

/** Checks a `send`'s shape; a ciphertext over the size limit is a refusal, not a broken frame. */
function parseSend(d: Body): SendRequest {
  need(str(d.msg_id, 100), 'send needs msg_id')
  need(str(d.conv, 100) && /^[a-z]+:\S+$/.test(d.conv), 'send needs conv')
  need(Array.isArray(d.to) && d.to.length <= MAX_TARGETS, 'send needs to')
  need(d.ephemeral === undefined || typeof d.ephemeral === 'boolean', 'ephemeral must be a boolean')
  need(d.frank === undefined || str(d.frank, 200), 'frank must be a text')
  need(d.push === undefined || str(d.push, 20), 'push must be a text')
  const group = d.alg === 'megolm.v1'
  let oversize = false
  if (group) {
    need(str(d.ciphertext, Infinity), 'send needs ciphertext')
    oversize = d.ciphertext.length > MAX_CIPHERTEXT
  }
  const targets: Target[] = (d.to as unknown[]).map((entry) => {
    need(isObject(entry) && str(entry.device_id, 100), 'to entries need device_id')
    if (group) return { device_id: entry.device_id as string, ciphertext: d.ciphertext as string, alg: 'megolm.v1' }
    need(str(entry.ciphertext, Infinity) && str(entry.alg, 20), 'to entries need ciphertext and alg')
    if (entry.ciphertext.length > MAX_CIPHERTEXT) oversize = true
    return { device_id: entry.device_id as string, ciphertext: entry.ciphertext as string, alg: entry.alg as string }
  })
  if (oversize) throw tooLarge()
  const send: SendRequest = { msg_id: d.msg_id, conv: d.conv, targets, ephemeral: d.ephemeral === true }
  if (typeof d.frank === 'string') send.frank = d.frank
  if (typeof d.push === 'string') send.push = d.push
  return send
}

function write(conn: Conn, frame: unknown): void {
  if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(JSON.stringify(frame))
}

/** Applies a test fault to a request frame; answers true when the frame is not to be handled. */
function fault(ctx: Ctx, conn: Conn, t: string, rid: string | undefined): boolean {
  const i = ctx.faults.socket.findIndex((f) => f.t === t)
  if (i < 0) return false
  const f = ctx.faults.socket[i]!
  if (--f.remaining <= 0) ctx.faults.socket.splice(i, 1)
  if (f.action === 'close') conn.ws.terminate()
  if (f.action === 'error') {
    write(conn, { t: 'error', rid, d: { code: f.code ?? 'internal', message: 'forced by test', rid } })
  }
  return true
}

function handle(ctx: Ctx, conn: Conn, frame: Body, size: number): void {
  const t = frame.t
  need(str(t, 40), 'frame needs t')
  need(isObject(frame.d), 'frame needs d')
  need(frame.rid === undefined || str(frame.rid, 100), 'rid must be a text')
  const d = frame.d
  const rid = frame.rid as string | undefined
  if (!conn.peer) {
    if (t !== 'auth') throw new BadFrame(Close.policy, 'auth must come first')
    let peer
    try {
      need(str(d.token, 200), 'auth needs token')
      peer = tokenOwner(ctx, d.token, 'access')
    } catch (err) {
      if (err instanceof BadFrame) throw err
      write(conn, { t: 'error', d: { code: 'unauthorized', message: 'the token was refused' } })
      conn.ws.close(Close.unauthorized, 'unauthorized')
      return
    }
    ctx.hub.bind(conn, peer)
    resume(ctx, peer.deviceId)
    return
  }
  const peer = conn.peer
  if (ctx.testMode && fault(ctx, conn, t, rid)) return
  switch (t) {
    case 'ping':
      write(conn, rid === undefined ? { t: 'pong', d: {} } : { t: 'pong', rid, d: {} })
      return
    case 'send': {
      need(rid !== undefined, 'send needs rid')
      try {
        if (size > MAX_SEND_FRAME_BYTES) throw tooLarge()
        const send = parseSend(d)
        relaySend(ctx, peer, send)
        write(conn, { t: 'sent', rid, d: { msg_id: send.msg_id } })
      } catch (err) {
        if (!(err instanceof SendRefused)) throw err
        write(conn, { t: 'error', rid, d: { code: err.code, message: err.message, rid } })
      }
      return
    }
    case 'ack': {
      need(Array.isArray(d.ids) && d.ids.length <= MAX_ACK_IDS, 'ack needs ids')
      const ids = d.ids as unknown[]
      need(ids.every((id) => str(id, 20)), 'ack ids must be texts')
      acknowledge(ctx, conn, peer, ids as string[])
      return
    }
    default:
      throw new BadFrame(Close.badFrame, 'unknown frame kind')
  }
}

function byteSize(data: RawData): number {
  if (Array.isArray(data)) return data.reduce((n, b) => n + b.length, 0)
  return data.byteLength
}

/** Serves one socket; frames are handled one at a time, in the order they came. */
export function serveConnection(ctx: Ctx, ws: WebSocket): void {
  const conn = newConn(ws)
  ws.on('message', (data: RawData, isBinary: boolean) => {
    // a replaced or closing socket's frames are not taken: they must not touch its successor
    if (conn.ended) return
    let rid: string | undefined
    try {
      if (isBinary) throw new BadFrame(Close.badFrame, 'text frames only')
      const size = byteSize(data)
      let frame: unknown
      try {
        frame = JSON.parse(data.toString())
      } catch {
        throw new BadFrame(Close.badFrame, 'not JSON')
      }
      need(isObject(frame), 'a frame is an object')
      // only a send may be this large, and it gets a refusal; anything else breaks the protocol
      if (size > MAX_SEND_FRAME_BYTES && frame.t !== 'send') throw new BadFrame(Close.tooBig, 'frame too large')
      if (typeof frame.rid === 'string') rid = frame.rid
      handle(ctx, conn, frame, size)
    } catch (err) {
      if (err instanceof BadFrame) {
        ctx.hub.unbind(conn)
        ws.close(err.code, err.message)
        return
      }
      console.error('devserver: socket frame failed', err)
      write(conn, { t: 'error', rid, d: { code: 'internal', message: 'internal error', rid } })
    }
  })
  ws.on('close', () => ctx.hub.unbind(conn))
  ws.on('error', () => ctx.hub.unbind(conn))
}
