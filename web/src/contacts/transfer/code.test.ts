// @vitest-environment node
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'

import {
  buildCode,
  ChunkPacker,
  importKey,
  keyToText,
  MAX_CHUNK_BYTES,
  openChunk,
  parseTransferOffer,
  readChunk,
  readCode,
  sealChunk,
  type TransferRecord,
} from './code'

const SID = 'AbCdEfGhIjKlMnOpQr_-09'
const KEY = Uint8Array.from({ length: 32 }, (_, i) => (i * 37 + 251) & 255)
const keyText = (n: number) => keyToText(Uint8Array.from({ length: n }, (_, i) => i + 200))
const enc = (s: string) => new TextEncoder().encode(s)

describe('transfer code', () => {
  it('round-trips a session id and key through the code, trimmed', () => {
    const code = buildCode(SID, KEY)
    expect(code).toMatch(/^quvo-xfer:1\?s=AbCdEfGhIjKlMnOpQr_-09&k=[A-Za-z0-9_-]{43}$/)
    expect(readCode(`  ${code}\n`)).toEqual({ sid: SID, key: KEY })
  })

  it.each([
    ['sid of 21 characters', `quvo-xfer:1?s=${SID.slice(1)}&k=${keyText(32)}`],
    ['sid of 23 characters', `quvo-xfer:1?s=${SID}x&k=${keyText(32)}`],
    ['sid with a dot', `quvo-xfer:1?s=${SID.slice(1)}.&k=${keyText(32)}`],
    ['key of 31 bytes', `quvo-xfer:1?s=${SID}&k=${keyText(31)}`],
    ['key of 33 bytes', `quvo-xfer:1?s=${SID}&k=${keyText(33)}`],
    ['key with +', `quvo-xfer:1?s=${SID}&k=${keyText(32).replace(/^./, '+')}`],
    ['key with /', `quvo-xfer:1?s=${SID}&k=${keyText(32).replace(/^./, '/')}`],
    ['key padded', `quvo-xfer:1?s=${SID}&k=${keyText(32)}=`],
    ['missing key', `quvo-xfer:1?s=${SID}`],
    ['missing sid', `quvo-xfer:1?k=${keyText(32)}`],
    ['wrong prefix', `quvo-xfer:2?s=${SID}&k=${keyText(32)}`],
    ['white space inside', `quvo-xfer:1?s=${SID}&k=${keyText(32).slice(0, 10)} ${keyText(32).slice(10)}`],
    ['not a text', 42],
  ])('rejects a %s', (_name, text) => {
    expect(readCode(text)).toBeNull()
  })
})

describe('chunk sealing', () => {
  it('opens only with the same key, session id and index', async () => {
    const key = await importKey(KEY)
    const other = await importKey(KEY.map((b) => b ^ 1))
    const sealed = await sealChunk(key, SID, 3, enc('{"r":[]}'))
    expect(new TextDecoder().decode(await openChunk(key, SID, 3, sealed))).toBe('{"r":[]}')
    const flipped = sealed.slice()
    flipped[20] = flipped[20]! ^ 0x80
    for (const [k, sid, index, bytes] of [
      [key, SID, 4, sealed],
      [key, SID.replace('A', 'B'), 3, sealed],
      [other, SID, 3, sealed],
      [key, SID, 3, flipped],
      [key, SID, 3, sealed.subarray(0, 27)],
    ] as const) {
      await expect(openChunk(k, sid, index, bytes)).rejects.toMatchObject({ name: 'TransferError', code: 'bad_chunk' })
    }
  })

  it('uses a fresh iv for each seal', async () => {
    const key = await importKey(KEY)
    const a = await sealChunk(key, SID, 0, enc('x'))
    const b = await sealChunk(key, SID, 0, enc('x'))
    expect(a.subarray(0, 12)).not.toEqual(b.subarray(0, 12))
  })
})

describe('chunk reader', () => {
  it('keeps only object records with a text kind', () => {
    const text = '{"r":[{"t":"meta"},1,null,[],{"x":1},{"t":5},{"t":"end","msgs":0}]}'
    expect(readChunk(enc(text))).toEqual([{ t: 'meta' }, { t: 'end', msgs: 0 }])
  })

  it.each([
    ['broken UTF-8', Uint8Array.from([...enc('{"r":["'), 0xc3, 0x28, ...enc('"]}')])],
    ['not JSON', enc('{"r":[')],
    ['no array', enc('{"r":{}}')],
    ['a bare array', enc('[]')],
  ])('fails on %s', (_name, bytes) => {
    expect(() => readChunk(bytes)).toThrow(expect.objectContaining({ code: 'bad_chunk' }))
  })
})

/** A record whose compact JSON is exactly n bytes. */
function recordOf(n: number, t = 'x'): TransferRecord {
  const base = JSON.stringify({ t, p: '' }).length
  return { t, p: 'a'.repeat(n - base) }
}

describe('ChunkPacker', () => {
  it('keeps the largest record that fits and drops one byte more, counting dropped messages', () => {
    const packer = new ChunkPacker()
    expect(packer.add(recordOf(262_137, 'msg'))).toEqual([])
    expect(packer.droppedMsgs).toBe(1)
    expect(packer.add(recordOf(262_136))).toEqual([])
    const chunk = packer.flush()!
    expect(chunk.length).toBe(MAX_CHUNK_BYTES)
    expect(readChunk(chunk)).toHaveLength(1)
    expect(packer.flush()).toBeNull()
    expect(packer.dropped).toBe(1)
  })

  it('starts a new chunk when the next record would overflow', () => {
    const packer = new ChunkPacker()
    const half = recordOf(131_000)
    expect(packer.add(half)).toEqual([])
    expect(packer.add(half)).toEqual([])
    const out = packer.add(half)
    expect(out).toHaveLength(1)
    expect(readChunk(out[0]!)).toHaveLength(2)
    expect(readChunk(packer.take())).toHaveLength(1)
  })

  it('never builds a chunk over the limit and keeps every fitting record once, in order', () => {
    const limit = 400
    fc.assert(
      fc.property(fc.array(fc.string({ unit: 'binary', maxLength: 450 }), { maxLength: 40 }), (texts) => {
        const packer = new ChunkPacker(limit)
        const chunks: Uint8Array[] = []
        const records = texts.map((p, i) => ({ t: 'm', i, p }))
        for (const r of records) chunks.push(...packer.add(r))
        const last = packer.flush()
        if (last) chunks.push(last)
        const kept = records.filter((r) => new TextEncoder().encode(JSON.stringify(r)).length + 8 <= limit)
        expect(chunks.every((c) => c.length <= limit)).toBe(true)
        expect(chunks.flatMap((c) => readChunk(c))).toEqual(kept)
        expect(packer.dropped).toBe(records.length - kept.length)
      }),
    )
  })
})

describe('parseTransferOffer', () => {
  const good = { sid: SID, key: keyText(32), kind: 'history', since: 0 }
  it('accepts a well-formed offer and only its members', () => {
    expect(parseTransferOffer({ ...good, extra: 1 })).toEqual(good)
  })
  it.each([
    ['short sid', { ...good, sid: SID.slice(1) }],
    ['short key', { ...good, key: keyText(31) }],
    ['migrate kind', { ...good, kind: 'migrate' }],
    ['negative since', { ...good, since: -1 }],
    ['text since', { ...good, since: '0' }],
    ['no since', { sid: SID, key: keyText(32), kind: 'history' }],
    ['an array', [good]],
    ['null', null],
  ])('rejects %s', (_name, body) => {
    expect(parseTransferOffer(body)).toBeNull()
  })
})
