// Byte walks that remove location and metadata from photos and videos without decoding them.
// Every read is bounds-checked: a short or lying file gives nothing (or, for videos, fewer changes).

class ParseError extends Error {}

function fail(): never {
  throw new ParseError()
}

function concat(parts: Uint8Array[]): Uint8Array {
  let size = 0
  for (const p of parts) size += p.length
  const out = new Uint8Array(size)
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}

function startsWith(bytes: Uint8Array, at: number, prefix: Uint8Array): boolean {
  if (at + prefix.length > bytes.length) return false
  for (let i = 0; i < prefix.length; i++) if (bytes[at + i] !== prefix[i]) return false
  return true
}

const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0))
const XMP_HEADERS = [ascii('http://ns.adobe.com/xap/1.0/\0'), ascii('http://ns.adobe.com/xmp/extension/\0')]
const EXIF_HEADER = ascii('Exif\0\0')

// bytes per value of each TIFF field type; unknown types count 1
const TIFF_TYPE_SIZES: Record<number, number> = { 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8 }
const GPS_POINTER_TAG = 34_853

/**
 * Zeroes the GPS directory of an Exif segment in place: every out-of-line value, every entry, the
 * entry count and the word after it. `tiff` is where the TIFF header starts. Throws on any offset
 * outside the segment.
 */
export function blankExifGps(seg: Uint8Array, tiff: number): void {
  const inside = (at: number, size: number) => at >= 0 && size >= 0 && at + size <= seg.length
  if (!inside(tiff, 8)) fail()
  const view = new DataView(seg.buffer, seg.byteOffset, seg.byteLength)
  const order = String.fromCharCode(seg[tiff]!, seg[tiff + 1]!)
  if (order !== 'II' && order !== 'MM') fail()
  const le = order === 'II'
  const u16 = (at: number) => (inside(at, 2) ? view.getUint16(at, le) : fail())
  const u32 = (at: number) => (inside(at, 4) ? view.getUint32(at, le) : fail())
  if (u16(tiff + 2) !== 42) fail()
  const ifd0 = tiff + u32(tiff + 4)
  const count = u16(ifd0)
  let gps = -1
  for (let i = 0; i < count; i++) {
    const entry = ifd0 + 2 + 12 * i
    if (!inside(entry, 12)) fail()
    if (u16(entry) === GPS_POINTER_TAG) {
      gps = tiff + u32(entry + 8)
      break
    }
  }
  if (gps < 0) return
  const n = u16(gps)
  if (!inside(gps, 2 + 12 * n + 4)) fail()
  for (let i = 0; i < n; i++) {
    const entry = gps + 2 + 12 * i
    const size = (TIFF_TYPE_SIZES[u16(entry + 2)] ?? 1) * u32(entry + 4)
    if (size > 4) {
      const at = tiff + u32(entry + 8)
      if (!inside(at, size)) fail()
      seg.fill(0, at, at + size)
    }
    seg.fill(0, entry, entry + 12)
  }
  seg.fill(0, gps, gps + 6)
}

/** The JPEG without XMP packets and with its Exif GPS blanked, or nothing when it cannot be walked. */
export function stripJpegMetadata(bytes: Uint8Array): Uint8Array | undefined {
  try {
    return walkJpeg(bytes)
  } catch (err) {
    if (err instanceof ParseError) return undefined
    throw err
  }
}

function walkJpeg(bytes: Uint8Array): Uint8Array {
  const len = bytes.length
  if (len < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) fail()
  const parts: Uint8Array[] = [bytes.subarray(0, 2)]
  let pos = 2
  for (;;) {
    if (pos + 1 >= len || bytes[pos] !== 0xff) fail()
    while (pos + 1 < len && bytes[pos + 1] === 0xff) pos++
    if (pos + 1 >= len) fail()
    const marker = bytes[pos + 1]!
    if (marker === 0xda || marker === 0xd9) {
      parts.push(bytes.subarray(pos))
      return concat(parts)
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      parts.push(bytes.subarray(pos, pos + 2))
      pos += 2
      continue
    }
    if (pos + 4 > len) fail()
    const length = (bytes[pos + 2]! << 8) | bytes[pos + 3]!
    if (length < 2 || pos + 2 + length > len) fail()
    const end = pos + 2 + length
    if (marker === 0xe1 && XMP_HEADERS.some((h) => startsWith(bytes, pos + 4, h) && pos + 4 + h.length <= end)) {
      pos = end
      continue
    }
    if (marker === 0xe1 && startsWith(bytes, pos + 4, EXIF_HEADER) && pos + 10 <= end) {
      const seg = bytes.slice(pos, end)
      blankExifGps(seg, 10)
      parts.push(seg)
    } else {
      parts.push(bytes.subarray(pos, end))
    }
    pos = end
  }
}

const PNG_SIGNATURE = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)
const PNG_DROPPED = new Set(['eXIf', 'tEXt', 'zTXt', 'iTXt'])

/** The PNG without text and Exif chunks, or nothing when it cannot be walked. */
export function stripPngMetadata(bytes: Uint8Array): Uint8Array | undefined {
  if (!startsWith(bytes, 0, PNG_SIGNATURE)) return undefined
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const parts: Uint8Array[] = [bytes.subarray(0, 8)]
  let pos = 8
  while (pos + 12 <= bytes.length) {
    const end = pos + 12 + view.getUint32(pos)
    if (end > bytes.length) return undefined
    const type = String.fromCharCode(bytes[pos + 4]!, bytes[pos + 5]!, bytes[pos + 6]!, bytes[pos + 7]!)
    if (!PNG_DROPPED.has(type)) parts.push(bytes.subarray(pos, end))
    if (type === 'IEND') return concat(parts)
    pos = end
  }
  return undefined
}

// sign and latitude, sign and longitude, optional altitude, optional CRS name, closing "/"
const ISO6709 = /[+-]\d{2}(?:\.\d+)?[+-]\d{3}(?:\.\d+)?(?:[+-]\d+(?:\.\d+)?)?(?:CRS[A-Za-z0-9_:.-]*)?\//g
const LATIN1 = new TextDecoder('latin1')

function boxTypeOk(bytes: Uint8Array, at: number): boolean {
  for (let i = at; i < at + 4; i++) {
    const c = bytes[i]!
    if (!((c >= 0x20 && c <= 0x7e) || c === 0xa9)) return false
  }
  return true
}

/** A copy of an ISO base media file with the location texts in `moov` and `meta` zeroed. */
export function stripVideoLocation(bytes: Uint8Array): Uint8Array {
  const out = bytes.slice()
  const view = new DataView(out.buffer, out.byteOffset, out.byteLength)
  let pos = 0
  while (pos + 8 <= out.length) {
    if (!boxTypeOk(out, pos + 4)) break
    let size = view.getUint32(pos)
    let header = 8
    if (size === 1) {
      if (pos + 16 > out.length) break
      size = view.getUint32(pos + 8) * 2 ** 32 + view.getUint32(pos + 12)
      header = 16
    } else if (size === 0) {
      size = out.length - pos
    }
    if (size < header) break
    const type = String.fromCharCode(out[pos + 4]!, out[pos + 5]!, out[pos + 6]!, out[pos + 7]!)
    if (type === 'moov' || type === 'meta') {
      const start = pos + header
      const end = Math.min(pos + size, out.length)
      const text = LATIN1.decode(out.subarray(start, end))
      for (const m of text.matchAll(ISO6709)) out.fill(0, start + m.index, start + m.index + m[0].length)
    }
    pos += size
  }
  return out
}
