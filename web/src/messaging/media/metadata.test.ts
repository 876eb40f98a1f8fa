import { readFileSync } from 'node:fs'

import exifr from 'exifr'
import { describe, expect, it } from 'vitest'

import { stripJpegMetadata, stripPngMetadata, stripVideoLocation } from './metadata'

const fixture = (name: string) => new Uint8Array(readFileSync(new URL('./fixtures/' + name, import.meta.url)))
const latin1 = (b: Uint8Array) => new TextDecoder('latin1').decode(b)

/** Start and end of the first JPEG segment whose payload begins with `header`. */
function segmentWith(bytes: Uint8Array, header: string): [number, number] {
  const at = latin1(bytes).indexOf(header) - 4
  return [at, at + 2 + ((bytes[at + 2]! << 8) | bytes[at + 3]!)]
}

function without(bytes: Uint8Array, [from, to]: [number, number]): Uint8Array {
  return Uint8Array.of(...bytes.subarray(0, from), ...bytes.subarray(to))
}

/** Every change of the walk must blank bytes; answers where they were. */
function blanked(before: Uint8Array, after: Uint8Array): number[] {
  expect(after.length).toBe(before.length)
  const changed: number[] = []
  for (let i = 0; i < before.length; i++) {
    if (before[i] === after[i]) continue
    expect(after[i]).toBe(0)
    changed.push(i)
  }
  return changed
}

/** Every prefix and a spread of one-byte changes: the walk answers or gives nothing, never throws. */
function abuse(bytes: Uint8Array, walk: (b: Uint8Array) => unknown): void {
  for (let n = 0; n < bytes.length; n += 1 + (n >> 6)) expect(() => walk(bytes.slice(0, n))).not.toThrow()
  for (let i = 0; i < bytes.length; i += 7) {
    for (const v of [0x00, 0xff, 0x7f]) {
      const copy = bytes.slice()
      copy[i] = v
      expect(() => walk(copy)).not.toThrow()
    }
  }
}

describe('stripJpegMetadata', () => {
  it.each(['II', 'MM'])('keeps Exif with GPS zeroed and drops XMP (%s)', async (order) => {
    const original = fixture(`gps-${order}.jpg`)
    expect((await exifr.gps(original))?.latitude).toBeCloseTo(48.8577, 3)
    const stripped = stripJpegMetadata(original)!
    const expected = without(original, segmentWith(original, 'http://ns.adobe.com/xap/1.0/\0'))
    const changes = blanked(expected, stripped)
    const [exifStart, exifEnd] = segmentWith(expected, 'Exif\0\0')
    expect(changes.length).toBeGreaterThan(50)
    expect(changes.every((i) => i >= exifStart && i < exifEnd)).toBe(true)

    const tags = await exifr.parse(stripped, { gps: true, xmp: true, tiff: true })
    expect(tags.Make).toBe('Quvo')
    expect(tags.Orientation).toBeDefined()
    expect(tags).not.toHaveProperty('latitude')
    expect(tags).not.toHaveProperty('GPSLatitude')
    expect(tags).not.toHaveProperty('creator')
    expect(latin1(stripped)).not.toContain('ns.adobe.com')
    expect(latin1(stripped)).not.toContain('GPS-FUSED')
  })

  it('gives nothing for files it cannot walk', () => {
    const good = fixture('gps-II.jpg')
    const [exifStart] = segmentWith(good, 'Exif\0\0')
    const tiff = exifStart + 10
    const le32 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8) | (b[at + 2]! << 16) | (b[at + 3]! << 24)
    const edit = (f: (b: Uint8Array) => void) => {
      const b = good.slice()
      f(b)
      return b
    }
    // offset of the GPS pointer's value: search IFD0 for tag 0x8825
    const ifd0 = tiff + le32(good, tiff + 4)
    let gpsValue = -1
    for (let i = 0; i < (good[ifd0]! | (good[ifd0 + 1]! << 8)); i++) {
      const e = ifd0 + 2 + 12 * i
      if (good[e] === 0x25 && good[e + 1] === 0x88) gpsValue = e + 8
    }
    expect(gpsValue).toBeGreaterThan(0)
    const cases: [string, Uint8Array][] = [
      ['three bytes', good.slice(0, 3)],
      ['truncated header', good.slice(0, 40)],
      ['not a JPEG', edit((b) => (b[1] = 0xd9))],
      ['segment not starting with FF', edit((b) => (b[2] = 0x00))],
      ['length below 2', edit((b) => ((b[4] = 0), (b[5] = 1)))],
      ['length past the end', edit((b) => ((b[4] = 0xff), (b[5] = 0xff)))],
      ['bad byte order', edit((b) => (b[tiff] = 0x58))],
      ['not 42', edit((b) => (b[tiff + 2] = 41))],
      ['GPS directory outside the segment', edit((b) => (b[gpsValue + 2] = 0x7f))],
      ['no image data', good.slice(0, segmentWith(good, 'Exif\0\0')[1])],
    ]
    for (const [what, bytes] of cases) expect([what, stripJpegMetadata(bytes)]).toEqual([what, undefined])
  })

  it('copies fill bytes away, restart markers and everything from the scan on', () => {
    const scan = [0xff, 0xda, 0x00, 0x02, 0xff, 0xe1, 0xff, 0xd9]
    const bytes = Uint8Array.of(0xff, 0xd8, 0xff, 0xff, 0xff, 0xe0, 0x00, 0x03, 0x01, 0xff, 0xd3, 0xff, 0x01, ...scan)
    expect([...stripJpegMetadata(bytes)!]).toEqual([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x03, 0x01, 0xff, 0xd3, 0xff, 0x01, ...scan])
  })

  it('never throws on truncated or changed files', () => {
    abuse(fixture('gps-MM.jpg'), stripJpegMetadata)
  })
})

function chunks(bytes: Uint8Array): { type: string; bytes: Uint8Array }[] {
  const list = []
  const view = new DataView(bytes.buffer, bytes.byteOffset)
  for (let pos = 8; pos < bytes.length; ) {
    const end = pos + 12 + view.getUint32(pos)
    list.push({ type: latin1(bytes.subarray(pos + 4, pos + 8)), bytes: bytes.slice(pos, end) })
    pos = end
  }
  return list
}

describe('stripPngMetadata', () => {
  it('drops the text and Exif chunks and keeps the others byte for byte', async () => {
    const original = fixture('text.png')
    expect(chunks(original).map((c) => c.type)).toEqual(expect.arrayContaining(['tEXt', 'zTXt', 'iTXt', 'eXIf']))
    expect((await exifr.gps(original))?.latitude).toBeCloseTo(48.8577, 3)
    const stripped = stripPngMetadata(original)!
    expect(stripped.subarray(0, 8)).toEqual(original.subarray(0, 8))
    const kept = chunks(original).filter((c) => !['tEXt', 'zTXt', 'iTXt', 'eXIf'].includes(c.type))
    expect(chunks(stripped)).toEqual(kept)
    expect(kept.map((c) => c.type)).toEqual(['IHDR', 'pHYs', 'IDAT', 'IEND'])
    expect(await exifr.gps(stripped)).toBeUndefined()
  })

  it('gives nothing for a bad signature, a chunk that does not fit or a missing end, and drops what follows the end', () => {
    const good = fixture('text.png')
    const badSig = good.slice()
    badSig[1] = 0
    expect(stripPngMetadata(badSig)).toBeUndefined()
    expect(stripPngMetadata(good.slice(0, good.length - 5))).toBeUndefined()
    expect(stripPngMetadata(good.slice(0, good.length - 12))).toBeUndefined()
    const trailing = Uint8Array.of(...good, ...new TextEncoder().encode('tEXtsecret'))
    expect(stripPngMetadata(trailing)).toEqual(stripPngMetadata(good))
    abuse(good, stripPngMetadata)
  })
})

const ISO6709 = /[+-]\d{2}(?:\.\d+)?[+-]\d{3}(?:\.\d+)?(?:[+-]\d+(?:\.\d+)?)?(?:CRS[A-Za-z0-9_:.-]*)?\//g

function box(type: string, body: Uint8Array | string, size?: number): Uint8Array {
  const data = typeof body === 'string' ? new TextEncoder().encode(body) : body
  const out = new Uint8Array(8 + data.length)
  new DataView(out.buffer).setUint32(0, size ?? out.length)
  out.set(new TextEncoder().encode(type), 4)
  out.set(data, 8)
  return out
}

describe('stripVideoLocation', () => {
  it('zeroes the ©xyz text and the meta key location of a real file, keeping its length', () => {
    const original = fixture('location.mp4')
    expect(latin1(original).match(ISO6709)).toEqual(['+48.8577+002.295+35.000/', '-33.8688+151.2093/'])
    const stripped = stripVideoLocation(original)
    expect(latin1(stripped).match(ISO6709)).toBeNull()
    expect(blanked(original, stripped).length).toBe(24 + 18)
  })

  it('follows 64-bit and to-the-end sizes and leaves other boxes alone', () => {
    const big = new Uint8Array(16 + 24)
    const v = new DataView(big.buffer)
    v.setUint32(0, 1)
    big.set(new TextEncoder().encode('moov'), 4)
    v.setUint32(12, big.length)
    big.set(new TextEncoder().encode('x+12.5-045.25CRSWGS_84/'), 16)
    const file = Uint8Array.of(
      ...box('ftyp', 'isom+10+020/'),
      ...box('mdat', '+10+020/'),
      ...big,
      ...box('meta', 'loc +01.0+002.0+3/ end', 0),
    )
    const out = latin1(stripVideoLocation(file))
    expect(out.match(ISO6709)).toEqual(['+10+020/', '+10+020/'])
    expect(out).toContain('x' + '\0'.repeat(22) + '\0')
    expect(out).toContain('loc ' + '\0'.repeat(14) + ' end')
  })

  it.each([
    ['a size below the header', box('moov', '+10+020/', 4)],
    ['a type with control characters', box('mo\u0001v', '+10+020/')],
    ['a 64-bit size cut off', Uint8Array.of(0, 0, 0, 1, 0x6d, 0x6f, 0x6f, 0x76, 0, 0)],
  ])('stops at %s without failing', (_, file) => {
    expect(stripVideoLocation(file)).toEqual(file)
  })

  it('never throws on truncated or changed files', () => {
    abuse(fixture('location.mp4'), stripVideoLocation)
  })
})
