// The encrypted backup file: a short header in the clear, then the gzip-compressed JSON Lines
// payload in AES-256-GCM chunks. Files are written and read as streams of chunks so that a large
// history never has to fit in memory at once.
import { base64ToBytes, bytesToBase64 } from '../../app/base64'
import { deriveArgon2id, type Argon2Request } from '../../security/argon2id'
import { BACKUP_FILE_KEY_INFO, BACKUP_KEY_CHECK_LABEL } from '../../security/labels'

export type BackupErrorCode =
  | 'not_backup'
  | 'bad_header'
  | 'unsupported'
  | 'bad_secret'
  | 'wrong_key'
  | 'corrupt'
  | 'wrong_account'

export class BackupError extends Error {
  constructor(
    readonly code: BackupErrorCode,
    detail?: string,
  ) {
    super(detail || code)
    this.name = 'BackupError'
  }
}

export type SecretKind = 'recovery' | 'passphrase'

export interface BackupKdf {
  alg: 'argon2id'
  v: 19
  m: number
  t: number
  p: number
  salt: string
}

export interface KeyRecord {
  secret: SecretKind
  kdf: BackupKdf
  key: Uint8Array
  kc: string
}

export interface BackupHeader {
  v: 1
  kdf: BackupKdf
  secret: SecretKind
  kc: string
  fsalt: string
  chunk: number
  z: 'gzip' | 'none'
  created: number
  client: string
}

export interface ReadHeader {
  header: BackupHeader
  /** 12 + H */
  bodyOffset: number
  /** SHA-256 of the magic, the length and the header */
  ad: Uint8Array
}

export type Argon2Runner = (request: Argon2Request) => Promise<Uint8Array>

type Bytes = Uint8Array<ArrayBuffer>

export const MAGIC = 'QUVOBAK1'
export const MAX_HEADER_BYTES = 4096
export const DEFAULT_CHUNK = 65_536
export const MIN_CHUNK = 1024
export const MAX_CHUNK = 4_194_304
export const MIN_PASSPHRASE_CHARS = 12
export const NEW_KDF = { m: 65_536, t: 3, p: 1 } as const
const TAG_BYTES = 16
const RECOVERY_BYTES = 15
const RECOVERY_CHARS = 24
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'

const utf8 = new TextEncoder()

function b64(text: unknown): Uint8Array | null {
  if (typeof text !== 'string') return null
  try {
    return base64ToBytes(text)
  } catch {
    return null
  }
}

function asBytes(u: Uint8Array): Bytes {
  return u as Bytes
}

// ---- secrets ----

function base32(bytes: Uint8Array): string {
  let out = ''
  let acc = 0
  let bits = 0
  for (const b of bytes) {
    acc = ((acc << 8) | b) & 0xffff
    bits += 8
    while (bits >= 5) {
      bits -= 5
      out += BASE32[(acc >> bits) & 31]
    }
  }
  if (bits > 0) out += BASE32[(acc << (5 - bits)) & 31]
  return out
}

/** A new recovery key in six groups of four joined by "-". */
export function newRecoveryKey(): string {
  const text = base32(crypto.getRandomValues(new Uint8Array(RECOVERY_BYTES)))
  return text.match(/.{4}/g)!.join('-')
}

/** The 24-character form of a typed recovery key, or null when it is not one. */
export function normaliseRecoveryKey(text: string): string | null {
  const s = text.toUpperCase().replace(/[\s-]+/g, '').replace(/0/g, 'O').replace(/1/g, 'I')
  return s.length === RECOVERY_CHARS && /^[A-Z2-7]+$/.test(s) ? s : null
}

/** The Argon2id password for a secret, or `bad_secret`. */
export function secretPassword(kind: SecretKind, text: string): Uint8Array {
  if (kind === 'recovery') {
    const key = normaliseRecoveryKey(text)
    if (!key) throw new BackupError('bad_secret', 'invalid recovery key')
    return utf8.encode(key)
  }
  if ([...text].length < MIN_PASSPHRASE_CHARS) throw new BackupError('bad_secret', 'passphrase too short')
  return utf8.encode(text)
}

// ---- key derivation ----

const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v)

/** The salt bytes of an accepted `BackupKdf`; `unsupported` or `bad_header` otherwise. */
export function checkKdf(kdf: unknown): Uint8Array {
  const k = (typeof kdf === 'object' && kdf !== null ? kdf : {}) as Record<string, unknown>
  const { m, t, p } = k
  if (
    k.alg !== 'argon2id' ||
    k.v !== 19 ||
    !isInt(m) ||
    !isInt(t) ||
    !isInt(p) ||
    p < 1 ||
    p > 4 ||
    m < 8 * p ||
    m > 1_048_576 ||
    t < 1 ||
    t > 16
  ) {
    throw new BackupError('unsupported', 'unsupported kdf parameters')
  }
  const salt = b64(k.salt)
  if (!salt || salt.length < 16 || salt.length > 64) throw new BackupError('bad_header', 'bad kdf salt')
  return salt
}

export function newKdf(): BackupKdf {
  const salt = crypto.getRandomValues(new Uint8Array(16))
  return { alg: 'argon2id', v: 19, ...NEW_KDF, salt: bytesToBase64(salt) }
}

async function keyCheck(key: Uint8Array): Promise<Uint8Array> {
  const hmac = await crypto.subtle.importKey('raw', asBytes(key), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ])
  const tag = await crypto.subtle.sign('HMAC', hmac, utf8.encode(BACKUP_KEY_CHECK_LABEL))
  return new Uint8Array(tag, 0, 16)
}

const defaultRunner: Argon2Runner = (request) => deriveArgon2id(request)

/** Derives the backup key for a secret; without `kdf`, new parameters with a fresh salt. */
export async function deriveKey(
  kind: SecretKind,
  text: string,
  kdf: BackupKdf = newKdf(),
  runner: Argon2Runner = defaultRunner,
): Promise<KeyRecord> {
  const salt = checkKdf(kdf)
  const password = secretPassword(kind, text)
  let key: Uint8Array
  try {
    key = await runner({ password, salt, m: kdf.m, t: kdf.t, p: kdf.p, len: 32 })
  } finally {
    password.fill(0)
  }
  const kc = bytesToBase64(await keyCheck(key))
  const { alg, v, m, t, p, salt: s } = kdf
  return { secret: kind, kdf: { alg, v, m, t, p, salt: s }, key, kc }
}

function fileKey(key: Uint8Array, fsalt: Uint8Array): Promise<CryptoKey> {
  return crypto.subtle
    .importKey('raw', asBytes(key), 'HKDF', false, ['deriveKey'])
    .then((ikm) =>
      crypto.subtle.deriveKey(
        { name: 'HKDF', hash: 'SHA-256', salt: asBytes(fsalt), info: utf8.encode(BACKUP_FILE_KEY_INFO) },
        ikm,
        { name: 'AES-GCM', length: 256 },
        false,
        ['encrypt', 'decrypt'],
      ),
    )
}

export function nonce(index: number, last: boolean): Uint8Array {
  const n = new Uint8Array(12)
  const view = new DataView(n.buffer)
  n[3] = last ? 1 : 0
  view.setUint32(4, Math.floor(index / 2 ** 32))
  view.setUint32(8, index % 2 ** 32)
  return n
}

/** Whether two byte strings are equal, looking at every byte whatever differs. */
function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0)
  return diff === 0
}

/** The key record for a file's header from the secret text, or `wrong_key`. */
export async function unlock(read: ReadHeader, text: string, runner?: Argon2Runner): Promise<KeyRecord> {
  const { header } = read
  const record = await deriveKey(header.secret, text, header.kdf, runner)
  if (!sameBytes(base64ToBytes(record.kc), base64ToBytes(header.kc))) {
    record.key.fill(0)
    throw new BackupError('wrong_key', 'wrong key')
  }
  return record
}

/** Whether a kept key record opens the file without its secret. */
export function keyFits(record: Pick<KeyRecord, 'kdf' | 'kc'>, read: ReadHeader): boolean {
  return record.kdf.salt === read.header.kdf.salt && record.kc === read.header.kc
}

// ---- writing ----

export interface WriteOptions {
  chunk?: number
  compress?: boolean
  time?: number
  client?: string
}

/** Source of payload bytes, pulled as the file is written. */
export type ByteSource = AsyncIterable<Uint8Array>

async function* gzipStream(source: ByteSource): AsyncGenerator<Uint8Array> {
  const it = source[Symbol.asyncIterator]()
  const input = new ReadableStream<BufferSource>({
    async pull(controller) {
      const next = await it.next()
      if (next.done) controller.close()
      else controller.enqueue(next.value as Bytes)
    },
    async cancel() {
      await it.return?.()
    },
  })
  const reader = input.pipeThrough(new CompressionStream('gzip')).getReader()
  for (;;) {
    const { done, value } = await reader.read()
    if (done) return
    yield value
  }
}

/** Cuts a byte stream into pieces of exactly `size` bytes; the last may be shorter or empty. */
async function* pieces(source: ByteSource, size: number): AsyncGenerator<{ bytes: Uint8Array; last: boolean }> {
  let buf = new Uint8Array(size)
  let fill = 0
  let held: Uint8Array | null = null
  for await (const part of source) {
    let at = 0
    while (at < part.length) {
      const n = Math.min(size - fill, part.length - at)
      buf.set(part.subarray(at, at + n), fill)
      fill += n
      at += n
      if (fill === size) {
        if (held) yield { bytes: held, last: false }
        held = buf
        buf = new Uint8Array(size)
        fill = 0
      }
    }
  }
  if (fill > 0) {
    if (held) yield { bytes: held, last: false }
    yield { bytes: buf.slice(0, fill), last: true }
  } else {
    yield { bytes: held ?? new Uint8Array(0), last: true }
  }
}

function prefixFor(header: BackupHeader): Uint8Array {
  const json = utf8.encode(JSON.stringify(header))
  if (json.length > MAX_HEADER_BYTES) throw new BackupError('bad_header', 'header too large')
  const prefix = new Uint8Array(12 + json.length)
  prefix.set(utf8.encode(MAGIC))
  new DataView(prefix.buffer).setUint32(8, json.length)
  prefix.set(json, 12)
  return prefix
}

/**
 * Writes a backup file from a stream of payload bytes. The file is a Blob of its encrypted
 * chunks, each handed to the Blob as soon as it is sealed, so the payload is never whole in memory.
 */
export async function writeBackup(
  record: KeyRecord,
  payload: ByteSource,
  options: WriteOptions = {},
): Promise<Blob> {
  const chunk = options.chunk ?? DEFAULT_CHUNK
  if (!isInt(chunk) || chunk < MIN_CHUNK || chunk > MAX_CHUNK) throw new BackupError('unsupported', 'bad chunk size')
  const fsalt = crypto.getRandomValues(new Uint8Array(32))
  const compress = options.compress ?? true
  const header: BackupHeader = {
    v: 1,
    kdf: record.kdf,
    secret: record.secret,
    kc: record.kc,
    fsalt: bytesToBase64(fsalt),
    chunk,
    z: compress ? 'gzip' : 'none',
    created: options.time ?? Date.now(),
    client: options.client ?? 'web',
  }
  const prefix = prefixFor(header)
  const ad = new Uint8Array(await crypto.subtle.digest('SHA-256', asBytes(prefix)))
  const key = await fileKey(record.key, fsalt)
  const parts: BlobPart[] = [asBytes(prefix)]
  let i = 0
  for await (const piece of pieces(compress ? gzipStream(payload) : payload, chunk)) {
    const sealed = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: asBytes(nonce(i, piece.last)), additionalData: ad },
      key,
      asBytes(piece.bytes),
    )
    parts.push(new Blob([sealed]))
    i++
  }
  return new Blob(parts)
}

/** Bytes held in memory as a payload source. */
export async function* bytesSource(bytes: Uint8Array): AsyncGenerator<Uint8Array> {
  if (bytes.length) yield bytes
}

// ---- reading ----

async function sliceBytes(file: Blob, from: number, to: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(from, to).arrayBuffer())
}

/** Reads and checks the header of a file. */
export async function readHeader(file: Blob): Promise<ReadHeader> {
  const start = await sliceBytes(file, 0, 12)
  if (start.length < 12 || new TextDecoder().decode(start.subarray(0, 8)) !== MAGIC) {
    throw new BackupError('not_backup', 'not a backup file')
  }
  const h = new DataView(start.buffer).getUint32(8)
  if (h < 2 || h > MAX_HEADER_BYTES || file.size < 12 + h) throw new BackupError('bad_header', 'bad header length')
  const prefix = await sliceBytes(file, 0, 12 + h)
  let value: unknown
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(prefix.subarray(12)))
  } catch {
    throw new BackupError('bad_header', 'header is not JSON')
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new BackupError('bad_header', 'header is not an object')
  }
  const header = value as Record<string, unknown>
  if (header.v !== 1) throw new BackupError('unsupported', 'unsupported backup version')
  checkKdf(header.kdf)
  if (header.secret !== 'recovery' && header.secret !== 'passphrase') throw new BackupError('bad_header', 'bad secret')
  if (header.z !== 'gzip' && header.z !== 'none') throw new BackupError('bad_header', 'bad compression')
  if (!isInt(header.chunk) || header.chunk < MIN_CHUNK || header.chunk > MAX_CHUNK) {
    throw new BackupError('bad_header', 'bad chunk')
  }
  if (b64(header.kc)?.length !== 16) throw new BackupError('bad_header', 'bad kc')
  if (b64(header.fsalt)?.length !== 32) throw new BackupError('bad_header', 'bad fsalt')
  const ad = new Uint8Array(await crypto.subtle.digest('SHA-256', asBytes(prefix)))
  return { header: header as unknown as BackupHeader, bodyOffset: 12 + h, ad }
}

/** The decrypted chunks of a file in order; any chunk that fails to open is `corrupt`. */
export async function* decryptedPieces(file: Blob, read: ReadHeader, key: Uint8Array): AsyncGenerator<Uint8Array> {
  const { header, bodyOffset, ad } = read
  if (file.size <= bodyOffset) throw new BackupError('corrupt', 'truncated')
  const aes = await fileKey(key, base64ToBytes(header.fsalt))
  const step = header.chunk + TAG_BYTES
  for (let i = 0, at = bodyOffset; at < file.size; i++, at += step) {
    const end = Math.min(at + step, file.size)
    const sealed = await sliceBytes(file, at, end)
    try {
      const plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: asBytes(nonce(i, end === file.size)), additionalData: asBytes(ad) },
        aes,
        asBytes(sealed),
      )
      yield new Uint8Array(plain)
    } catch {
      throw new BackupError('corrupt', `chunk ${i} failed`)
    }
  }
}

async function* gunzipStream(source: ByteSource): AsyncGenerator<Uint8Array> {
  const it = source[Symbol.asyncIterator]()
  let failure: unknown = null
  const input = new ReadableStream<BufferSource>({
    async pull(controller) {
      try {
        const next = await it.next()
        if (next.done) controller.close()
        else controller.enqueue(next.value as Bytes)
      } catch (e) {
        failure = e
        controller.error(e)
      }
    },
  })
  const reader = input.pipeThrough(new DecompressionStream('gzip')).getReader()
  for (;;) {
    let step: ReadableStreamReadResult<Uint8Array>
    try {
      step = await reader.read()
    } catch {
      if (failure) throw failure
      throw new BackupError('corrupt', 'bad gzip stream')
    }
    if (step.done) return
    yield step.value
  }
}

/** The payload of a file, decompressed, as a stream of bytes. */
export function decryptPayload(file: Blob, read: ReadHeader, key: Uint8Array): ByteSource {
  const plain = decryptedPieces(file, read, key)
  return read.header.z === 'gzip' ? gunzipStream(plain) : plain
}

/** Collects a byte stream; for small payloads and tests. */
export async function collectBytes(source: ByteSource): Promise<Uint8Array> {
  const parts: Uint8Array[] = []
  let n = 0
  for await (const p of source) {
    parts.push(p)
    n += p.length
  }
  return concatBytes(parts, n)
}

// ---- records ----

/** The longest line a payload may hold: an attachment of about 150 MB in Base64. */
export const MAX_LINE_CHARS = 200 * 1024 * 1024

export type BackupRecord = Record<string, unknown> & { t?: unknown }

/** Records as JSON Lines. */
export async function* recordsToPayload(
  records: AsyncIterable<BackupRecord> | Iterable<BackupRecord>,
): AsyncGenerator<Uint8Array> {
  let batch = ''
  for await (const r of records) {
    batch += JSON.stringify(r) + '\n'
    if (batch.length >= 32_768) {
      yield utf8.encode(batch)
      batch = ''
    }
  }
  if (batch) yield utf8.encode(batch)
}

const NL = 0x0a
/** A line this long is looked at as a possible attachment record. */
const ATT_SCAN_BYTES = 4096
const ATT_PREFIX = utf8.encode('{"t":"att",')
const DATA_MARK = utf8.encode(',"data":"')

const B64_VALUES = (() => {
  const table = new Int16Array(256).fill(-1)
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
  for (let i = 0; i < alphabet.length; i++) table[alphabet.charCodeAt(i)] = i
  return table
})()

const isBlank = (b: number) => b === 0x20 || b === 0x09 || b === 0x0d

function startsWith(bytes: Uint8Array, prefix: Uint8Array): boolean {
  if (bytes.length < prefix.length) return false
  for (let i = 0; i < prefix.length; i++) if (bytes[i] !== prefix[i]) return false
  return true
}

function indexOfBytes(bytes: Uint8Array, needle: Uint8Array, limit: number): number {
  const last = Math.min(bytes.length, limit) - needle.length
  outer: for (let i = 0; i <= last; i++) {
    for (let j = 0; j < needle.length; j++) if (bytes[i + j] !== needle[j]) continue outer
    return i
  }
  return -1
}

/** The pieces as one array; a single piece is answered as it is. */
function concatBytes(pieces: Uint8Array[], total: number): Uint8Array {
  if (pieces.length === 1) return pieces[0]!
  const out = new Uint8Array(total)
  let at = 0
  for (const p of pieces) {
    out.set(p, at)
    at += p.length
  }
  return out
}

/**
 * The Base64 `data` text of an attachment record, decoded as it streams in, so the file never
 * exists as text in the page. Text that is not Base64 leaves `data` null (the record is then
 * skipped, as a failed decode is); anything that is not JSON fails the payload.
 */
class AttachmentData {
  private readonly out: Uint8Array[] = []
  private size = 0
  private quad = 0
  private filled = 0
  private pads = 0
  private bad = false
  private state: 'data' | 'close' | 'tail' = 'data'

  constructor(private readonly head: BackupRecord) {}

  /** Takes bytes from `from`; answers where the record's line ended (after its newline), or -1. */
  feed(chunk: Uint8Array, from: number): number {
    if (this.state === 'data') {
      const block = new Uint8Array(Math.ceil(((chunk.length - from) * 3) / 4) + 3)
      let n = 0
      let i = from
      for (; i < chunk.length; i++) {
        const b = chunk[i]!
        const v = B64_VALUES[b]!
        if (v >= 0 && this.pads === 0) {
          this.quad = (this.quad << 6) | v
          if (++this.filled === 4) {
            block[n++] = this.quad >> 16
            block[n++] = (this.quad >> 8) & 0xff
            block[n++] = this.quad & 0xff
            this.quad = 0
            this.filled = 0
          }
        } else if (b === 0x3d && this.filled >= 2 && this.filled + this.pads < 4) {
          this.pads++
          if (this.filled + this.pads === 4) {
            this.quad <<= 6 * this.pads
            block[n++] = this.quad >> 16
            if (this.filled === 3) block[n++] = (this.quad >> 8) & 0xff
            this.quad = 0
            this.filled = 4 // nothing may follow the padding
          }
        } else if (b === 0x22) {
          if (this.filled !== 0 && !(this.filled === 4 && this.pads > 0)) this.bad = true
          this.state = 'close'
          i++
          break
        } else if (b < 0x20) {
          throw new BackupError('corrupt', 'bad record')
        } else {
          this.bad = true
        }
      }
      if (n > 0 && !this.bad) {
        this.out.push(block.subarray(0, n))
        this.size += n
      }
      from = i
    }
    for (let i = from; i < chunk.length; i++) {
      const b = chunk[i]!
      if (isBlank(b)) continue
      if (this.state === 'close' && b === 0x7d) this.state = 'tail'
      else if (this.state === 'tail' && b === NL) return i + 1
      else throw new BackupError('corrupt', 'bad record')
    }
    return -1
  }

  /** The record once its line is complete; `atEnd` when the payload ended instead of a newline. */
  record(atEnd = false): BackupRecord {
    if (atEnd && this.state !== 'tail') throw new BackupError('corrupt', 'bad record')
    const data = this.bad ? null : concatBytes(this.out, this.size)
    this.out.length = 0
    return { ...this.head, data }
  }
}

/**
 * The records of a JSON Lines payload; objects only, other values skipped. An attachment record's
 * `data` comes back as its decoded bytes (null when it is not Base64) rather than as text.
 */
export async function* payloadToRecords(source: ByteSource, maxLine = MAX_LINE_CHARS): AsyncGenerator<BackupRecord> {
  const decoder = new TextDecoder('utf-8', { fatal: true })
  const text = (bytes: Uint8Array): string => {
    try {
      return decoder.decode(bytes)
    } catch {
      throw new BackupError('corrupt', 'payload is not UTF-8')
    }
  }
  const parse = (bytes: Uint8Array, tail = ''): BackupRecord | null => {
    const line = text(bytes) + tail
    if (!line) return null
    let value: unknown
    try {
      value = JSON.parse(line)
    } catch {
      throw new BackupError('corrupt', 'bad record')
    }
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as BackupRecord) : null
  }
  const tooLong = () => new BackupError('corrupt', 'record too long')

  let pieces: Uint8Array[] = []
  let held = 0
  let att: AttachmentData | null = null
  // whether the current line was already looked at as an attachment record
  let scanned = false

  // Moves a long line that opens as an attachment record onto the streaming decoder.
  const attachmentStart = (): AttachmentData | null => {
    const line = concatBytes(pieces, held)
    if (!startsWith(line, ATT_PREFIX)) return null
    const mark = indexOfBytes(line, DATA_MARK, ATT_SCAN_BYTES)
    if (mark < 0) return null
    const headEnd = mark + DATA_MARK.length
    const head = parse(line.subarray(0, headEnd), '"}')
    if (!head || head.t !== 'att') return null
    const reader = new AttachmentData(head)
    if (reader.feed(line, headEnd) >= 0) return null // cannot be: the line has no newline yet
    pieces = []
    return reader
  }

  for await (const chunk of source) {
    let at = 0
    while (at < chunk.length) {
      if (att) {
        const end = att.feed(chunk, at)
        held += (end < 0 ? chunk.length : end) - at
        if (held > maxLine) throw tooLong()
        if (end < 0) break
        const record = att.record()
        att = null
        held = 0
        scanned = false
        at = end
        yield record
        continue
      }
      const nl = chunk.indexOf(NL, at)
      const end = nl < 0 ? chunk.length : nl
      held += end - at
      if (held > maxLine) throw tooLong()
      pieces.push(chunk.subarray(at, end))
      if (held >= ATT_SCAN_BYTES && !scanned) {
        scanned = true
        att = attachmentStart()
      }
      if (nl < 0) break
      if (att) {
        // the whole line was in this chunk
        const record = att.record(true)
        att = null
        held = 0
        scanned = false
        at = nl + 1
        yield record
        continue
      }
      const record = parse(concatBytes(pieces, held))
      pieces = []
      held = 0
      scanned = false
      at = nl + 1
      if (record) yield record
    }
  }
  if (att) {
    yield att.record(true)
  } else if (held > 0) {
    const record = parse(concatBytes(pieces, held))
    if (record) yield record
  }
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0')
}

/** The file name for a backup written at `time` (local date and time). */
export function backupFileName(time: number = Date.now()): string {
  const d = new Date(time)
  const date = `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}`
  return `quvo-backup-${date}-${pad(d.getHours())}${pad(d.getMinutes())}.quvobackup`
}
