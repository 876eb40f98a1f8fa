import { createServer as createHttpServer, type IncomingMessage, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

import { openDb, type Db } from './db/open.ts'
import { ApiError } from './errors.ts'

export interface ServerOptions {
  db?: Db
  testMode?: boolean
  host?: string
  port?: number
}

export interface RunningServer {
  url: string
  close(): Promise<void>
}

function send(res: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body)
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
  })
  res.end(text)
}

function route(req: IncomingMessage): unknown {
  const url = new URL(req.url ?? '/', 'http://localhost')
  if (req.method === 'GET' && url.pathname === '/v1/health') return { ok: true }
  throw new ApiError(404, 'not_found', 'no such endpoint')
}

/** Starts the stand-in API server on loopback. Port 0 picks a free port. */
export async function createServer(options: ServerOptions = {}): Promise<RunningServer> {
  const db = options.db ?? openDb()
  const server = createHttpServer((req, res) => {
    try {
      send(res, 200, route(req))
    } catch (err) {
      if (err instanceof ApiError) {
        send(res, err.status, { error: { code: err.code, message: err.message, ...err.data } })
      } else {
        console.error('devserver: unhandled error', err)
        send(res, 500, { error: { code: 'internal', message: 'internal error' } })
      }
    }
  })
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject)
    server.listen(options.port ?? 0, options.host ?? '127.0.0.1', resolve)
  })
  const { address, port } = server.address() as AddressInfo
  return {
    url: `http://${address}:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections()
        server.close(() => {
          if (!options.db) db.close()
          resolve()
        })
      }),
  }
}
