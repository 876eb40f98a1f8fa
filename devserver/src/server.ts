import { randomBytes } from 'node:crypto'
import { createServer as createHttpServer, type IncomingMessage, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

import { WebSocketServer } from 'ws'

import { bearer } from './accounts/tokens.ts'
import { BlobStore } from './blobs/store.ts'
import { Clock, defaultConfig, type Ctx, type ServerConfig } from './context.ts'
import { corsHeaders, originChecker } from './cors.ts'
import { migrate } from './db/schema.ts'
import { openDb, type Db } from './db/open.ts'
import { ApiError } from './errors.ts'
import type { LoopbackMediaRoom } from './media/room.ts'
import { announcementRoutes, testAnnouncementRoutes } from './routes/announcements.ts'
import { authRoutes } from './routes/auth.ts'
import { callRoutes, type MediaServer } from './routes/calls.ts'
import { groupResolver, groupRoutes } from './routes/groups.ts'
import { deviceRoutes } from './routes/devices.ts'
import { keyRoutes } from './routes/keys.ts'
import { meRoutes } from './routes/me.ts'
import { passkeyRoutes } from './routes/passkeys.ts'
import { contactsOf, directResolver, peopleRoutes } from './routes/people.ts'
import { profileRoutes } from './routes/profiles.ts'
import { scheduledRoutes, startScheduler, testScheduledRoutes } from './routes/scheduled.ts'
import { reportRoutes, testReportRoutes } from './routes/reports.ts'
import { storyRoutes } from './routes/stories.ts'
import { testRoutes } from './routes/testControl.ts'
import { testTransferRoutes, transferRoutes } from './routes/transfer.ts'
import { testRelayRoutes } from './routes/testRelay.ts'
import { uploadRoutes } from './routes/uploads.ts'
import { Router, type ApiRequest, type Caller, type Method } from './router.ts'
import { isObject, type Body } from './validate.ts'
import { MAX_READ_FRAME_BYTES, serveConnection } from './ws/connection.ts'
import { Hub } from './ws/hub.ts'

export interface ServerOptions {
  db?: Db
  testMode?: boolean
  host?: string
  port?: number
  /** Page origins allowed besides loopback http origins, such as the shell's private scheme. */
  origins?: string[]
  config?: Partial<ServerConfig>
  /** Folder of the uploaded files; a temporary one, removed on close, when missing. */
  blobDir?: string
  /** The media server to mint call tokens for. */
  media?: MediaServer
  /** Without a media server: run the loopback media room and mint call tokens for it. */
  loopbackMedia?: boolean
}

export interface RunningServer {
  url: string
  close(): Promise<void>
}

const MAX_BODY_BYTES = 1024 * 1024
/** Where the loopback media room takes its signalling (the room's own `handles`). */
const ROOM_PATHS = new Set(['/rtc', '/rtc/v1'])
const METHODS = new Set(['GET', 'POST', 'PUT', 'PATCH', 'DELETE'])

function send(res: ServerResponse, status: number, body: unknown, headers: Record<string, string>): void {
  if (body === undefined) {
    res.writeHead(status === 200 ? 204 : status, headers)
    res.end()
    return
  }
  const text = JSON.stringify(body)
  res.writeHead(status, {
    ...headers,
    'content-type': 'application/json; charset=utf-8',
    'content-length': String(Buffer.byteLength(text)),
  })
  res.end(text)
}

function readBody(req: IncomingMessage): Promise<Body> {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length'] ?? 0)
    if (declared > MAX_BODY_BYTES) {
      reject(new ApiError(413, 'body_too_large', 'the request body is too large'))
      req.resume()
      return
    }
    const chunks: Buffer[] = []
    let size = 0
    let failed = false
    req.on('data', (chunk: Buffer) => {
      size += chunk.length
      if (size > MAX_BODY_BYTES && !failed) {
        failed = true
        reject(new ApiError(413, 'body_too_large', 'the request body is too large'))
      }
      if (!failed) chunks.push(chunk)
    })
    req.on('error', () => {
      failed = true
      reject(new ApiError(400, 'bad_request', 'the request body could not be read'))
    })
    req.on('end', () => {
      if (failed) return
      const text = Buffer.concat(chunks).toString('utf8')
      if (text.trim() === '') return resolve({})
      let parsed: unknown
      try {
        parsed = JSON.parse(text)
      } catch {
        return reject(new ApiError(400, 'bad_json', 'the request body is not JSON'))
      }
      if (!isObject(parsed)) return reject(new ApiError(400, 'bad_request', 'the request body must be an object'))
      resolve(parsed)
    })
  })
}

/** The request target's path and query; a target the URL parser refuses is a bad request. */
function parseTarget(target: string | undefined): URL | null {
  try {
    return new URL(target ?? '/', 'http://localhost')
  } catch {
    return null
  }
}

function buildRouter(testMode: boolean): Router {
  const router = new Router()
  router.get('/v1/health', () => ({ ok: true }))
  authRoutes(router)
  passkeyRoutes(router)
  meRoutes(router)
  deviceRoutes(router)
  keyRoutes(router)
  profileRoutes(router)
  peopleRoutes(router)
  groupRoutes(router)
  announcementRoutes(router)
  uploadRoutes(router)
  callRoutes(router)
  scheduledRoutes(router)
  reportRoutes(router)
  storyRoutes(router)
  transferRoutes(router)
  if (testMode) testRoutes(router)
  if (testMode) testScheduledRoutes(router)
  if (testMode) testReportRoutes(router)
  if (testMode) testAnnouncementRoutes(router)
  if (testMode) testRelayRoutes(router)
  if (testMode) testTransferRoutes(router)
  return router
}

function forcedFault(ctx: Ctx, method: string, path: string): ApiError | null {
  const i = ctx.faults.rest.findIndex((f) => f.path === path && (!f.method || f.method === method))
  if (i < 0) return null
  const f = ctx.faults.rest[i]!
  if (--f.remaining <= 0) ctx.faults.rest.splice(i, 1)
  return new ApiError(f.status, f.code, 'forced by test')
}

/** Starts the stand-in API server on loopback. Port 0 picks a free port. */
export async function createServer(options: ServerOptions = {}): Promise<RunningServer> {
  const db = options.db ?? openDb()
  migrate(db)
  const testMode = options.testMode ?? false
  const hub = new Hub()
  const clock = new Clock()
  const config = { ...defaultConfig, ...options.config }
  const ctx: Ctx = {
    db,
    clock,
    config,
    testMode,
    hub,
    relations: { contactsOf: (userId) => contactsOf(ctx, userId) },
    isAllowedOrigin: originChecker(options.origins ?? []),
    mailbox: new Map(),
    faults: { rest: [], socket: [] },
    pushes: [],
    blobs: new BlobStore(clock, config, options.blobDir),
    media: options.media ?? null,
  }
  hub.attach(ctx)
  hub.addConversationKind('u', directResolver(ctx))
  hub.addConversationKind('g', groupResolver(ctx))
  const stopScheduler = startScheduler(ctx)
  const router = buildRouter(testMode)
  // a key and secret of this run only: the room trusts nothing but the tokens minted here
  const roomKeys = { apiKey: 'loopback', apiSecret: randomBytes(32).toString('base64url') }
  // loaded on the first join: the protocol's message types and the WebRTC stack take a while
  const loopback = !options.media && !!options.loopbackMedia
  let mediaRoom: LoopbackMediaRoom | null = null
  let roomLoading: Promise<LoopbackMediaRoom> | null = null
  const loadRoom = () =>
    (roomLoading ??= import('./media/room.ts').then(
      (m) => (mediaRoom = new m.LoopbackMediaRoom({ ...roomKeys, maxParticipants: config.maxCallParticipants })),
    ))
  if (loopback && testMode) ctx.mediaFrames = () => mediaRoom?.frameCounts() ?? {}

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const headers = corsHeaders(ctx, req.headers.origin)
    try {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, headers)
        res.end()
        return
      }
      const method = req.method ?? 'GET'
      if (!METHODS.has(method)) throw new ApiError(405, 'method_not_allowed', 'method not allowed')
      const url = parseTarget(req.url)
      if (!url) throw new ApiError(400, 'bad_request', 'bad request target')
      if (url.pathname.startsWith('/blobs/')) return ctx.blobs.handle(req, res, url.pathname, headers)
      const { handler, params } = router.match(method, url.pathname)
      const forced = testMode ? forcedFault(ctx, method, url.pathname) : null
      const body = await readBody(req)
      if (forced) throw forced
      let caller: Caller | undefined
      const request: ApiRequest = {
        method: method as Method,
        path: url.pathname,
        params,
        query: url.searchParams,
        body,
        ctx,
        caller: () => (caller ??= bearer(ctx, req.headers.authorization)),
      }
      send(res, 200, await handler(request), headers)
    } catch (err) {
      if (err instanceof ApiError) {
        send(res, err.status, { error: { ...err.data, code: err.code, message: err.message } }, headers)
      } else {
        console.error('devserver: unhandled error', err)
        send(res, 500, { error: { code: 'internal', message: 'internal error' } }, headers)
      }
    }
  }

  const server = createHttpServer((req, res) => void handle(req, res))
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_READ_FRAME_BYTES })
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy())
    try {
      const url = parseTarget(req.url)
      if (!url) {
        socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n')
        return
      }
      const origin = req.headers.origin
      if (loopback && ROOM_PATHS.has(url.pathname)) {
        if (origin !== undefined && !ctx.isAllowedOrigin(origin)) {
          socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n')
          return
        }
        loadRoom().then(
          (room) => room.upgrade(req, socket, head),
          (err) => {
            console.error('devserver: the media room did not load', err)
            socket.destroy()
          },
        )
        return
      }
      if (url.pathname !== '/v1/ws' || (origin !== undefined && !ctx.isAllowedOrigin(origin))) {
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n')
        return
      }
      wss.handleUpgrade(req, socket, head, (ws) => serveConnection(ctx, ws))
    } catch (err) {
      // an upgrade that fails must not end the process and lose the server's state
      console.error('devserver: upgrade failed', err)
      socket.destroy()
    }
  })

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject)
    server.listen(options.port ?? 0, options.host ?? '127.0.0.1', resolve)
  })
  const { address, port } = server.address() as AddressInfo
  ctx.blobs.setBase(`http://${address}:${port}`)
  if (loopback) ctx.media = { url: `ws://${address}:${port}`, ...roomKeys }
  return {
    url: `http://${address}:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        stopScheduler()
        hub.closeAll()
        void roomLoading?.then((room) => room.close())
        for (const ws of wss.clients) ws.terminate()
        wss.close()
        server.closeAllConnections()
        server.close(() => {
          if (!options.db) db.close()
          ctx.blobs.close()
          resolve()
        })
      }),
  }
}
