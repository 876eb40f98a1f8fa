import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from 'node:crypto'
import { connect } from 'node:net'

import { isoCBOR } from '@simplewebauthn/server/helpers'
import { WebSocket } from 'ws'

import { ApiClient } from '../../../web/src/net/apiClient'
import type { DeviceDescriptor, TokenGrant } from '../../../web/src/net/apiTypes'
import {
  RealtimeSocket,
  type RealtimeSocketOptions,
  type SocketFrame,
  type SocketState,
  type WebSocketFactory,
} from '../../../web/src/net/realtimeSocket'
import { createServer, type RunningServer, type ServerOptions } from '../server.ts'

export const device: DeviceDescriptor = { name: 'Test on Linux (Web)', platform: 'web' }
export const NodeWebSocket = WebSocket as unknown as WebSocketFactory

export async function startServer(options: ServerOptions = {}): Promise<RunningServer> {
  return createServer({ testMode: true, config: { powBits: 8 }, ...options })
}

/** Calls a test route and answers its JSON, failing on any error status. */
export async function control<T = unknown>(server: RunningServer, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(server.url + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return (text ? JSON.parse(text) : undefined) as T
}

export interface Client {
  api: ApiClient
  lost: string[]
  /** POST /v1/auth/refresh calls made by this client */
  renewals: () => number
}

export function client(server: RunningServer): Client {
  let renewals = 0
  const lost: string[] = []
  const counting: typeof fetch = (input, init) => {
    if (String(input).endsWith('/v1/auth/refresh')) renewals++
    return fetch(input, init)
  }
  const api = new ApiClient({ base: server.url, fetch: counting, onAuthLost: (r) => lost.push(r) })
  return { api, lost, renewals: () => renewals }
}

/** The proof-of-work search, as the client runs it. */
export function solvePow(challenge: string, bits: number): string {
  if (bits <= 0) return challenge + ':0'
  for (let counter = 0; ; counter++) {
    const hash = createHash('sha256').update(`${challenge}:${counter}`).digest()
    let zeros = 0
    for (const byte of hash) {
      if (byte === 0) {
        zeros += 8
        continue
      }
      zeros += Math.clz32(byte) - 24
      break
    }
    if (zeros >= bits) return `${challenge}:${counter}`
  }
}

export async function proof(api: ApiClient): Promise<string> {
  const c = await api.challenge()
  return solvePow(c.challenge, c.bits)
}

export async function mailedCode(server: RunningServer, email: string): Promise<string> {
  return (await control<{ code: string }>(server, 'GET', '/__test/mail?email=' + encodeURIComponent(email))).code
}

/** Signs a new account up by e-mail code and answers the signed-in client. */
export async function signUp(server: RunningServer, email: string, name = 'Tester'): Promise<Client & { grant: TokenGrant }> {
  const c = client(server)
  await c.api.emailStart(email, 'en', await proof(c.api))
  const step = await c.api.emailVerify(email, await mailedCode(server, email), device)
  if (!('ticket' in step)) throw new Error('expected the profile step')
  const grant = await c.api.emailProfile(step.ticket, name, device)
  return { ...c, grant }
}

export interface SocketProbe {
  socket: RealtimeSocket
  frames: SocketFrame[]
  states: SocketState[]
  waitFrame(pred: (f: SocketFrame) => boolean, timeoutMs?: number): Promise<SocketFrame>
  waitState(state: SocketState, timeoutMs?: number): Promise<void>
}

async function until(check: () => boolean, timeoutMs: number, what: string): Promise<void> {
  const end = Date.now() + timeoutMs
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 5))
  }
}

export function socketFor(server: RunningServer, api: ApiClient, extra: Partial<RealtimeSocketOptions> = {}): SocketProbe {
  const frames: SocketFrame[] = []
  const states: SocketState[] = []
  const socket = new RealtimeSocket({
    url: server.url.replace(/^http/, 'ws') + '/v1/ws',
    getToken: async () => ((await api.ensureFresh()) ? api.accessToken : null),
    onUnauthorized: () => api.refresh(),
    onFrame: (f) => frames.push(f),
    onState: (s) => states.push(s),
    WebSocket: NodeWebSocket,
    isOnline: () => true,
    ...extra,
  })
  let seen = 0
  return {
    socket,
    frames,
    states,
    async waitFrame(pred, timeoutMs = 3_000) {
      let found: SocketFrame | undefined
      await until(
        () => {
          const i = frames.findIndex((f, n) => n >= seen && pred(f))
          if (i < 0) return false
          found = frames[i]
          seen = i + 1
          return true
        },
        timeoutMs,
        'a frame',
      )
      return found!
    },
    waitState: (state, timeoutMs = 3_000) => until(() => socket.state === state, timeoutMs, 'state ' + state),
  }
}

/**
 * A bare WebSocket client that writes text frames and never answers the server's close, as a page
 * whose frames were already on the way would: what it sends after the server closed still arrives.
 */
export async function rawSocket(
  server: RunningServer,
): Promise<{ send(text: string): void; end(): void; pause(): void }> {
  const { port } = new URL(server.url)
  const socket = connect(Number(port), '127.0.0.1')
  await new Promise<void>((resolve, reject) => {
    let head = ''
    const onData = (chunk: Buffer) => {
      head += chunk.toString('latin1')
      if (!head.includes('\r\n\r\n')) return
      socket.off('data', onData)
      if (head.startsWith('HTTP/1.1 101')) resolve()
      else reject(new Error(head.slice(0, head.indexOf('\r\n'))))
    }
    socket.on('data', onData)
    socket.on('error', reject)
    socket.write(
      'GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`,
    )
  })
  return {
    send(text) {
      const payload = Buffer.from(text)
      const mask = randomBytes(4)
      const len = payload.length
      const head = len < 126 ? Buffer.from([0x81, 0x80 | len]) : Buffer.from([0x81, 0x80 | 126, len >> 8, len & 0xff])
      if (len > 0xffff) throw new Error('rawSocket frames stay under 64 KiB')
      for (let i = 0; i < len; i++) payload[i]! ^= mask[i % 4]!
      socket.write(Buffer.concat([head, mask, payload]))
    },
    end: () => socket.destroy(),
    /** Stops reading: the server's writes pile up as they would for a stalled device. */
    pause: () => socket.pause(),
  }
}

/** A software passkey: P-256 key, "none" attestation, as a platform authenticator would answer. */
export class SoftPasskey {
  private readonly key: KeyObject
  private readonly publicJwk: { x: string; y: string }
  readonly credentialId = randomBytes(16)
  private counter = 0

  constructor(readonly origin: string, readonly rpId: string) {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' })
    this.key = privateKey
    this.publicJwk = publicKey.export({ format: 'jwk' }) as { x: string; y: string }
  }

  get id(): string {
    return this.credentialId.toString('base64url')
  }

  private authData(flags: number, attested?: Uint8Array): Buffer {
    const counter = Buffer.alloc(4)
    counter.writeUInt32BE(this.counter)
    const rpIdHash = createHash('sha256').update(this.rpId).digest()
    return Buffer.concat([rpIdHash, Buffer.from([flags]), counter, ...(attested ? [attested] : [])])
  }

  private clientData(type: string, challenge: string): Buffer {
    return Buffer.from(JSON.stringify({ type, challenge, origin: this.origin, crossOrigin: false }))
  }

  register(options: { challenge: string }) {
    const cose = new Map<number, number | Uint8Array>([
      [1, 2],
      [3, -7],
      [-1, 1],
      [-2, Buffer.from(this.publicJwk.x, 'base64url')],
      [-3, Buffer.from(this.publicJwk.y, 'base64url')],
    ])
    const idLen = Buffer.alloc(2)
    idLen.writeUInt16BE(this.credentialId.length)
    const attested = Buffer.concat([Buffer.alloc(16), idLen, this.credentialId, isoCBOR.encode(cose)])
    const attestation = isoCBOR.encode(
      new Map<string, unknown>([
        ['fmt', 'none'],
        ['attStmt', new Map()],
        ['authData', this.authData(0x45, attested)],
      ]) as never,
    )
    return {
      id: this.id,
      rawId: this.id,
      type: 'public-key',
      response: {
        clientDataJSON: this.clientData('webauthn.create', options.challenge).toString('base64url'),
        attestationObject: Buffer.from(attestation).toString('base64url'),
        transports: ['internal'],
      },
      clientExtensionResults: {},
    }
  }

  assert(options: { challenge: string }, tamper = false) {
    this.counter++
    const authData = this.authData(0x05)
    const clientData = this.clientData('webauthn.get', options.challenge)
    const signed = Buffer.concat([authData, createHash('sha256').update(clientData).digest()])
    const signature = sign('sha256', signed, this.key)
    if (tamper) signature.writeUInt8(signature[signature.length - 1]! ^ 1, signature.length - 1)
    return {
      id: this.id,
      rawId: this.id,
      type: 'public-key',
      response: {
        clientDataJSON: clientData.toString('base64url'),
        authenticatorData: authData.toString('base64url'),
        signature: signature.toString('base64url'),
      },
      clientExtensionResults: {},
    }
  }
}

async function asUser<T>(server: RunningServer, grant: TokenGrant, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(server.url + path, {
    method,
    headers: { authorization: 'Bearer ' + grant.access_token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return (text ? JSON.parse(text) : undefined) as T
}

/** Makes a group over REST, owned by the grant's user, with the other ids as members; answers its id. */
export async function makeGroup(server: RunningServer, owner: TokenGrant, memberIds: string[]): Promise<string> {
  const others = memberIds.filter((id) => id !== owner.user.id)
  const out = await asUser<{ group: { id: string } }>(server, owner, 'POST', '/v1/groups', { name: 'Team', member_ids: others })
  return out.group.id
}

/** Brings the group's members to exactly `memberIds` (the owner stays). */
export async function setGroupMembers(server: RunningServer, owner: TokenGrant, groupId: string, memberIds: string[]): Promise<void> {
  const group = await asUser<{ group: { members: { user: { id: string } }[] } }>(server, owner, 'GET', `/v1/groups/${groupId}`)
  const now = group.group.members.map((m) => m.user.id)
  const add = memberIds.filter((id) => !now.includes(id))
  if (add.length) await asUser(server, owner, 'POST', `/v1/groups/${groupId}/members`, { user_ids: add })
  for (const id of now) {
    if (!memberIds.includes(id) && id !== owner.user.id) await asUser(server, owner, 'DELETE', `/v1/groups/${groupId}/members/${id}`)
  }
}
