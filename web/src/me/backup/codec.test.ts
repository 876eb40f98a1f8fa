// @vitest-environment node
import { readFileSync } from 'node:fs'

import { beforeAll, describe, expect, it } from 'vitest'

import {
  BackupError,
  backupFileName,
  bytesSource,
  collectBytes,
  decryptPayload,
  deriveKey,
  keyFits,
  type KeyRecord,
  newRecoveryKey,
  normaliseRecoveryKey,
  payloadToRecords,
  readHeader,
  recordsToPayload,
  unlock,
  writeBackup,
} from './codec'
import { tinyKdf, tinyRunner } from './testing/tinyKdf'

const RECOVERY = 'ABCD-EFGH-IJKL-MNOP-QRST-UV23'
const enc = new TextEncoder()

let key: KeyRecord
beforeAll(async () => {
  key = await deriveKey('recovery', RECOVERY, tinyKdf(), tinyRunner)
})

async function code(p: Promise<unknown>): Promise<string> {
  try {
    await p
  } catch (e) {
    return e instanceof BackupError ? `${e.code}${e.message === e.code ? '' : `: ${e.message}`}` : `other: ${e}`
  }
  return 'ok'
}

const blob = (bytes: Uint8Array) => new Blob([bytes as Uint8Array<ArrayBuffer>])
const bytesOf = async (b: Blob) => new Uint8Array(await b.arrayBuffer())

async function openAll(file: Blob, secret = RECOVERY): Promise<Uint8Array> {
  const read = await readHeader(file)
  const rec = await unlock(read, secret, tinyRunner)
  return collectBytes(decryptPayload(file, read, rec.key))
}

/** A file whose header JSON is `header` (a text), followed by one byte of body. */
function withHeader(header: string | Uint8Array): Blob {
  const json = typeof header === 'string' ? enc.encode(header) : header
  const out = new Uint8Array(12 + json.length + 1)
  out.set(enc.encode('QUVOBAK1'))
  new DataView(out.buffer).setUint32(8, json.length)
  out.set(json, 12)
  return blob(out)
}

function header(over: Record<string, unknown> = {}): string {
  return JSON.stringify({
    v: 1,
    kdf: tinyKdf(),
    secret: 'recovery',
    kc: btoa('k'.repeat(16)),
    fsalt: btoa('s'.repeat(32)),
    chunk: 1024,
    z: 'gzip',
    created: 1,
    client: 'web',
    ...over,
  })
}

describe('recovery keys and secrets', () => {
  it('draws keys of six groups that normalise back to themselves', () => {
    const k = newRecoveryKey()
    expect(k).toMatch(/^([A-Z2-7]{4}-){5}[A-Z2-7]{4}$/)
    expect(normaliseRecoveryKey(k)).toBe(k.replace(/-/g, ''))
    expect(newRecoveryKey()).not.toBe(k)
  })

  it.each([
    ['abcd-efgh-ijkl-mnop-qrst-uv23', 'ABCDEFGHIJKLMNOPQRSTUV23'],
    ['ABCD EFGH IJKL MNOP QRST UV23', 'ABCDEFGHIJKLMNOPQRSTUV23'],
    ['ABCD-EFGH-1JKL-MN0P-QRST-UV23', 'ABCDEFGHIJKLMNOPQRSTUV23'],
    [' ABCDEFGHIJKLMNOPQRSTUV23\n', 'ABCDEFGHIJKLMNOPQRSTUV23'],
    ['ABCD-EFGH-IJKL-MNOP-QRST-UV2', null],
    ['ABCD-EFGH-IJKL-MNOP-QRST-UV234', null],
    ['ABCD-EFGH-IJKL-MNOP-QRST-UV28', null],
  ])('normalises %j', (typed, want) => {
    expect(normaliseRecoveryKey(typed)).toBe(want)
  })

  it('opens a file with the key typed in other forms and refuses bad secrets', async () => {
    const file = await writeBackup(key, bytesSource(enc.encode('x\n')), { chunk: 1024 })
    const read = await readHeader(file)
    for (const typed of ['abcd efgh ijkl mnop qrst uv23', 'ABCD-EFGH-1JKL-MN0P-QRST-UV23']) {
      expect((await unlock(read, typed, tinyRunner)).kc).toBe(key.kc)
    }
    expect(await code(unlock(read, 'ABCD-EFGH-IJKL-MNOP-QRST-UV2', tinyRunner))).toBe('bad_secret: invalid recovery key')
    expect(await code(unlock(read, 'ABCD-EFGH-IJKL-MNOP-QRST-UV22', tinyRunner))).toBe('wrong_key: wrong key')
  })

  it('counts passphrase length in code points', async () => {
    expect(await code(deriveKey('passphrase', 'elevenchars', tinyKdf(), tinyRunner))).toBe(
      'bad_secret: passphrase too short',
    )
    const emoji = '😀'.repeat(12)
    expect((await deriveKey('passphrase', emoji, tinyKdf(), tinyRunner)).key).toHaveLength(32)
    // used as typed: surrounding spaces matter
    const a = await deriveKey('passphrase', ' twelve chars ', tinyKdf(), tinyRunner)
    const b = await deriveKey('passphrase', 'twelve chars', tinyKdf(), tinyRunner)
    expect(a.kc).not.toBe(b.kc)
  })

  it('checks kdf limits', async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{}, 'ok'],
      [{ m: 7 }, 'unsupported: unsupported kdf parameters'],
      [{ p: 2, m: 15 }, 'unsupported: unsupported kdf parameters'],
      [{ p: 5, m: 64 }, 'unsupported: unsupported kdf parameters'],
      [{ t: 17 }, 'unsupported: unsupported kdf parameters'],
      [{ t: 1.5 }, 'unsupported: unsupported kdf parameters'],
      [{ v: 16 }, 'unsupported: unsupported kdf parameters'],
      [{ alg: 'argon2i' }, 'unsupported: unsupported kdf parameters'],
      [{ m: 1_048_577 }, 'unsupported: unsupported kdf parameters'],
      [{ salt: btoa('x'.repeat(15)) }, 'bad_header: bad kdf salt'],
      [{ salt: btoa('x'.repeat(65)) }, 'bad_header: bad kdf salt'],
      [{ salt: 'not base64!' }, 'bad_header: bad kdf salt'],
    ]
    for (const [over, want] of cases) {
      const kdf = { ...tinyKdf(), ...over } as ReturnType<typeof tinyKdf>
      expect([over, await code(deriveKey('recovery', RECOVERY, kdf, tinyRunner))]).toEqual([over, want])
    }
  })
})

describe('file layout', () => {
  it.each([
    [0, 1],
    [1023, 1],
    [1024, 1],
    [1025, 2],
    [2048, 2],
  ])('round trips %i bytes in %i chunks', async (size, chunks) => {
    const payload = crypto.getRandomValues(new Uint8Array(size))
    const file = await writeBackup(key, bytesSource(payload), { chunk: 1024, compress: false, time: 5 })
    const read = await readHeader(file)
    expect(file.size - read.bodyOffset).toBe(size + 16 * chunks)
    expect(read.header).toMatchObject({ v: 1, secret: 'recovery', chunk: 1024, z: 'none', created: 5, client: 'web' })
    expect(Object.keys(read.header)).toEqual(['v', 'kdf', 'secret', 'kc', 'fsalt', 'chunk', 'z', 'created', 'client'])
    expect(await openAll(file)).toEqual(payload)
  })

  it('round trips a compressed payload fed in odd pieces', async () => {
    const lines = Array.from({ length: 3000 }, (_, i) => ({ t: 'msg', i, pad: 'y'.repeat(i % 50) }))
    const file = await writeBackup(key, recordsToPayload(lines), { chunk: 1024 })
    const read = await readHeader(file)
    const back = []
    for await (const r of payloadToRecords(decryptPayload(file, read, key.key))) back.push(r)
    expect(back).toEqual(lines)
  })

  it('opens the committed file with its secret', async () => {
    const file = blob(readFileSync(new URL('./testdata/golden.quvobackup', import.meta.url)))
    const read = await readHeader(file)
    const rec = await unlock(read, RECOVERY, tinyRunner)
    const records = []
    for await (const r of payloadToRecords(decryptPayload(file, read, rec.key))) records.push(r)
    expect(records.map((r) => r.t)).toEqual(['meta', 'conv', 'msg', 'verify', 'pref'])
    expect(records[0]).toMatchObject({ user_id: 'user-golden' })
    expect(records[2]).toMatchObject({ body: { text: 'hello from the golden file' } })
  })

  it('fails on a file cut at a chunk boundary or with a changed header byte', async () => {
    const payload = crypto.getRandomValues(new Uint8Array(3000))
    const whole = await bytesOf(await writeBackup(key, bytesSource(payload), { chunk: 1024, compress: false }))
    const read = await readHeader(blob(whole))
    const cut = blob(whole.slice(0, read.bodyOffset + 2 * (1024 + 16)))
    expect(await code(openAll(cut))).toBe('corrupt: chunk 1 failed')
    const bare = blob(whole.slice(0, read.bodyOffset))
    expect(await code(openAll(bare))).toBe('corrupt: truncated')
    // `created` digit changed: still a valid header, but the chunks no longer match it
    const text = new TextDecoder().decode(whole.subarray(12, read.bodyOffset))
    const at = 12 + text.indexOf('"client"') - 2
    const flipped = whole.slice()
    flipped[at] = flipped[at] === 0x30 ? 0x31 : 0x30
    expect(await code(openAll(blob(flipped)))).toBe('corrupt: chunk 0 failed')
    const tail = whole.slice()
    tail[tail.length - 1]! ^= 1
    expect(await code(openAll(blob(tail)))).toBe('corrupt: chunk 2 failed')
  })

  it('refuses a bad chunk size and an over-long header when writing', async () => {
    expect(await code(writeBackup(key, bytesSource(new Uint8Array()), { chunk: 1023 }))).toBe('unsupported: bad chunk size')
    expect(await code(writeBackup(key, bytesSource(new Uint8Array()), { chunk: 4_194_305 }))).toBe(
      'unsupported: bad chunk size',
    )
    expect(await code(writeBackup(key, bytesSource(new Uint8Array()), { client: 'c'.repeat(4096) }))).toBe(
      'bad_header: header too large',
    )
  })
})

describe('readHeader', () => {
  it('sorts bad files into their errors', async () => {
    const base = header()
    const cases: [Blob, string][] = [
      [blob(enc.encode('QUVOBAK')), 'not_backup: not a backup file'],
      [blob(enc.encode('PK\x03\x04 hello world')), 'not_backup: not a backup file'],
      [withHeader('{'), 'bad_header: bad header length'],
      [withHeader('{}'), 'unsupported: unsupported backup version'],
      [withHeader(' '.repeat(4096 - base.length) + base), 'ok'],
      [withHeader(' '.repeat(4097 - base.length) + base), 'bad_header: bad header length'],
      [blob((await bytesOf(withHeader(base))).slice(0, 12 + base.length - 1)), 'bad_header: bad header length'],
      [withHeader(new Uint8Array([0x7b, 0xc3, 0x28, 0x7d])), 'bad_header: header is not JSON'],
      [withHeader('[1, 2]'), 'bad_header: header is not an object'],
      [withHeader(header({ v: 2 })), 'unsupported: unsupported backup version'],
      [withHeader(header({ kdf: { ...tinyKdf(), t: 0 } })), 'unsupported: unsupported kdf parameters'],
      [withHeader(header({ secret: 'pin' })), 'bad_header: bad secret'],
      [withHeader(header({ z: 'brotli' })), 'bad_header: bad compression'],
      [withHeader(header({ chunk: 512 })), 'bad_header: bad chunk'],
      [withHeader(header({ kc: btoa('short') })), 'bad_header: bad kc'],
      [withHeader(header({ fsalt: 'not*base64' })), 'bad_header: bad fsalt'],
      [withHeader(header({ fsalt: btoa('s'.repeat(31)) })), 'bad_header: bad fsalt'],
    ]
    const got = []
    for (const [file, want] of cases) got.push([want, await code(readHeader(file))])
    expect(got.map(([, g]) => g)).toEqual(cases.map(([, w]) => w))
  })

  it('tells a kept key that fits from one that does not', async () => {
    const file = await writeBackup(key, bytesSource(new Uint8Array()))
    const read = await readHeader(file)
    expect(keyFits(key, read)).toBe(true)
    const other = await deriveKey('recovery', RECOVERY, tinyKdf(btoa('another-salt-16b')), tinyRunner)
    expect(keyFits(other, read)).toBe(false)
  })
})

describe('payload', () => {
  async function parse(bytes: Uint8Array, maxLine?: number) {
    const out = []
    for await (const r of payloadToRecords(bytesSource(bytes), maxLine)) out.push(r)
    return out
  }

  it('keeps objects, skips other values and blank lines', async () => {
    expect(await parse(enc.encode('{"t":"meta"}\n\n[1]\n3\n"x"\n{"t":"pref"}'))).toEqual([{ t: 'meta' }, { t: 'pref' }])
  })

  describe('attachment records, decoded as they stream in', () => {
    const file = new Uint8Array(20_000).map((_, i) => (i * 37 + 11) % 256)
    const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64')
    const att = (data: string, rest = '}') => `{"t":"att","file_id":"f1","sha256":"h","data":"${data}"${rest}`
    async function* pieces(bytes: Uint8Array, size: number) {
      for (let i = 0; i < bytes.length; i += size) yield bytes.subarray(i, i + size)
    }
    async function read(payload: string, size: number) {
      const out = []
      for await (const r of payloadToRecords(pieces(enc.encode(payload), size))) out.push(r)
      return out
    }
    const after = '{"t":"pref","locale":"de"}'

    it.each([1, 3, 4096, 5000, 1 << 20])('reads a file split every %i bytes, for each padding', async (size) => {
      for (const cut of [20_000, 19_999, 19_998]) {
        const bytes = file.subarray(0, cut)
        const got = await read(`{"t":"meta"}\n${att(b64(bytes))}\n${after}\n`, size)
        expect(got).toEqual([{ t: 'meta' }, { t: 'att', file_id: 'f1', sha256: 'h', data: bytes }, { t: 'pref', locale: 'de' }])
      }
    })

    it('answers data null for text that is not Base64, and reads on', async () => {
      const good = b64(file)
      const cases = [good.slice(0, -1), good + 'A', good.replace('A', '!'), good.replace('A', '\\/'), good.slice(0, 100) + '=' + good.slice(100), good.replace('A', 'é')]
      for (const data of cases) {
        const got = await read(`${att(data)}\n${after}\n`, 4096)
        expect(got).toEqual([{ t: 'att', file_id: 'f1', sha256: 'h', data: null }, { t: 'pref', locale: 'de' }])
      }
    })

    it('takes blanks JSON allows and fails on what is not JSON', async () => {
      expect(await read(att(b64(file), ' } \r') + '\n', 7000)).toMatchObject([{ data: file }])
      expect(await read(att(b64(file)), 7000)).toMatchObject([{ data: file }])
      const whole = att(b64(file))
      for (const bad of [
        att(b64(file), ',"x":1}') + '\n',
        att(b64(file), '') + '\n',
        att(b64(file).slice(0, 9000) + '\n' + b64(file).slice(9000)) + '\n',
        whole.slice(0, 9000),
        whole.slice(0, -1),
      ]) {
        for (const size of [4096, 1 << 20]) expect(await code(read(bad, size))).toBe('corrupt: bad record')
      }
      let tooLong = ''
      try {
        for await (const _ of payloadToRecords(pieces(enc.encode(att(b64(file)) + '\n'), 4096), 10_000)) void _
      } catch (e) {
        tooLong = String((e as Error).message)
      }
      expect(tooLong).toBe('record too long')
    })

    it('leaves other long lines, and attachment records laid out otherwise, to the plain reader', async () => {
      const text = 'x'.repeat(10_000)
      expect(await read(`{"t":"msg","body":{"text":"${text}"}}\n`, 4096)).toEqual([{ t: 'msg', body: { text } }])
      const late = `{"t":"att","file_id":"${'f'.repeat(5000)}","sha256":"h","data":"${b64(file)}"}\n`
      expect(await read(late, 4096)).toEqual([{ t: 'att', file_id: 'f'.repeat(5000), sha256: 'h', data: b64(file) }])
    })
  })

  it('fails on bad lines, bad UTF-8, long lines and bad gzip', async () => {
    expect(await code(parse(enc.encode('{"t":"meta"}\n{oops}\n')))).toBe('corrupt: bad record')
    expect(await code(parse(new Uint8Array([0x7b, 0x22, 0xff, 0x22, 0x7d, 0x0a])))).toBe('corrupt: payload is not UTF-8')
    expect(await code(parse(enc.encode(`{"a":"${'x'.repeat(100)}"}\n`), 50))).toBe('corrupt: record too long')
    expect(await code(parse(enc.encode(`{"a":"${'x'.repeat(100)}"}`), 50))).toBe('corrupt: record too long')
    // well sealed chunks whose plaintext is not gzip
    const crafted = await writeBackup(key, bytesSource(enc.encode('plain text, not gzip')), { compress: false })
    const cr = await readHeader(crafted)
    const gz = { ...cr, header: { ...cr.header, z: 'gzip' as const } }
    expect(await code(collectBytes(decryptPayload(crafted, gz, key.key)))).toBe('corrupt: bad gzip stream')
  })
})

it('names files by local date and time', () => {
  expect(backupFileName(new Date(2026, 0, 5, 7, 3).getTime())).toBe('quvo-backup-20260105-0703.quvobackup')
})
