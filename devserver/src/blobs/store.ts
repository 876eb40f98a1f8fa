import { randomBytes } from 'node:crypto'
import {
  createReadStream,
  createWriteStream,
  existsSync,
  mkdtempSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs'
import type { IncomingMessage, ServerResponse } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import type { Clock, ServerConfig } from '../context.ts'

interface UploadTicket {
  fileId: string
  userId: string
  size: number
  purpose?: string
  expiresAt: number
}

interface DownloadTicket {
  fileId: string
  expiresAt: number
}

const TOKEN = /^[A-Za-z0-9_-]{43}$/

function token(): string {
  return randomBytes(32).toString('base64url')
}

function fail(res: ServerResponse, status: number, code: string, message: string, headers: Record<string, string>): void {
  const text = JSON.stringify({ error: { code, message } })
  res.writeHead(status, { ...headers, 'content-type': 'application/json; charset=utf-8', 'content-length': String(Buffer.byteLength(text)) })
  res.end(text)
}

/**
 * Encrypted files as plain files in one folder. Uploads go to an unguessable address that takes
 * exactly one body of the announced length before it expires; downloads get a short-lived address.
 */
export class BlobStore {
  private readonly uploads = new Map<string, UploadTicket>()
  private readonly downloads = new Map<string, DownloadTicket>()
  private base = ''
  private readonly owned: boolean
  readonly dir: string

  constructor(
    private readonly clock: Clock,
    private readonly config: ServerConfig,
    dir?: string,
  ) {
    this.owned = dir === undefined
    this.dir = dir ?? mkdtempSync(join(tmpdir(), 'quvo-blobs-'))
  }

  /** The server's own address, known once it listens. */
  setBase(url: string): void {
    this.base = url
  }

  url(path: string): string {
    return this.base + path
  }

  private path(fileId: string): string {
    return join(this.dir, fileId + '.bin')
  }

  has(fileId: string): boolean {
    return existsSync(this.path(fileId))
  }

  ticket(userId: string, size: number, purpose?: string): { fileId: string; token: string } {
    this.sweep()
    const fileId = randomBytes(16).toString('hex')
    const t = token()
    this.uploads.set(t, { fileId, userId, size, purpose, expiresAt: this.clock.now() + this.config.uploadTtlSeconds * 1000 })
    return { fileId, token: t }
  }

  downloadToken(fileId: string): string {
    this.sweep()
    const t = token()
    this.downloads.set(t, { fileId, expiresAt: this.clock.now() + this.config.downloadTtlSeconds * 1000 })
    return t
  }

  /** Test switch: flips one byte of a stored file. */
  corrupt(fileId: string): boolean {
    if (!this.has(fileId)) return false
    const bytes = readFileSync(this.path(fileId))
    if (bytes.length === 0) return false
    bytes[bytes.length >> 1]! ^= 0x01
    writeFileSync(this.path(fileId), bytes)
    return true
  }

  private sweep(): void {
    const now = this.clock.now()
    for (const [t, u] of this.uploads) if (u.expiresAt <= now) this.uploads.delete(t)
    for (const [t, d] of this.downloads) if (d.expiresAt <= now) this.downloads.delete(t)
  }

  /** Serves `/blobs/up/{token}` (PUT) and `/blobs/down/{token}` (GET). */
  handle(req: IncomingMessage, res: ServerResponse, pathname: string, headers: Record<string, string>): void {
    const [, , kind, t] = pathname.split('/')
    if (kind === 'up' && req.method === 'PUT' && t && TOKEN.test(t)) return this.receive(req, res, t, headers)
    if (kind === 'down' && req.method === 'GET' && t && TOKEN.test(t)) return this.serve(req, res, t, headers)
    req.resume()
    fail(res, 404, 'not_found', 'no such address', headers)
  }

  private receive(req: IncomingMessage, res: ServerResponse, t: string, headers: Record<string, string>): void {
    const ticket = this.uploads.get(t)
    // single use: the address is spent by the first attempt, whatever its outcome
    this.uploads.delete(t)
    if (!ticket || ticket.expiresAt <= this.clock.now()) {
      req.resume()
      return fail(res, 403, 'expired', 'this upload address is not valid', headers)
    }
    const declared = req.headers['content-length']
    if (declared !== undefined && Number(declared) !== ticket.size) {
      req.resume()
      return fail(res, 400, 'length_mismatch', 'the body must have the announced length', headers)
    }
    const part = this.path(ticket.fileId) + '.part'
    const out = createWriteStream(part)
    let size = 0
    let done = false
    const abort = (status: number, code: string, message: string) => {
      if (done) return
      done = true
      req.unpipe(out)
      out.destroy()
      try {
        unlinkSync(part)
      } catch {
        // never written
      }
      fail(res, status, code, message, headers)
      req.resume()
    }
    req.on('data', (chunk: Buffer) => {
      size += chunk.length
      if (size > ticket.size) abort(400, 'length_mismatch', 'the body must have the announced length')
    })
    req.on('error', () => abort(400, 'bad_request', 'the upload was cut off'))
    out.on('error', () => abort(500, 'internal', 'the file could not be stored'))
    out.on('finish', () => {
      if (done) return
      if (size !== ticket.size) return abort(400, 'length_mismatch', 'the body must have the announced length')
      done = true
      renameSync(part, this.path(ticket.fileId))
      res.writeHead(204, headers)
      res.end()
    })
    req.pipe(out)
  }

  private serve(req: IncomingMessage, res: ServerResponse, t: string, headers: Record<string, string>): void {
    req.resume()
    const ticket = this.downloads.get(t)
    if (!ticket || ticket.expiresAt <= this.clock.now() || !this.has(ticket.fileId)) {
      return fail(res, 403, 'expired', 'this download address is not valid', headers)
    }
    const path = this.path(ticket.fileId)
    res.writeHead(200, {
      ...headers,
      'content-type': 'application/octet-stream',
      'content-length': String(statSync(path).size),
      'cache-control': 'no-store',
    })
    createReadStream(path).pipe(res)
  }

  close(): void {
    if (this.owned) rmSync(this.dir, { recursive: true, force: true })
  }
}
