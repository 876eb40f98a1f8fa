// A small PNG reader and writer: reads the 8-bit files that rsvg-convert writes (RGBA, or RGB
// with a background in some versions) and writes them as 8-bit RGB without alpha, composited
// over a background colour.

import { deflateSync, inflateSync } from 'node:zlib'

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])

const CRC_TABLE = Array.from({ length: 256 }, (_, i) => {
  let c = i
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

export function chunks(file) {
  if (!file.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG file')
  const out = []
  for (let at = 8; at < file.length; ) {
    const length = file.readUInt32BE(at)
    out.push({ type: file.toString('latin1', at + 4, at + 8), data: file.subarray(at + 8, at + 8 + length) })
    at += 12 + length
  }
  return out
}

export function header(file) {
  const ihdr = chunks(file).find((c) => c.type === 'IHDR')
  if (!ihdr) throw new Error('PNG without IHDR')
  const d = ihdr.data
  return { width: d.readUInt32BE(0), height: d.readUInt32BE(4), depth: d[8], colorType: d[9], interlace: d[12] }
}

const paeth = (a, b, c) => {
  const p = a + b - c
  const pa = Math.abs(p - a)
  const pb = Math.abs(p - b)
  const pc = Math.abs(p - c)
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c
}

// Undoes the scanline filters; answers the raw rows.
function unfilter(data, width, height, bpp) {
  const stride = width * bpp
  const out = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    const type = data[y * (stride + 1)]
    const src = data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1))
    const row = out.subarray(y * stride, (y + 1) * stride)
    const up = y ? out.subarray((y - 1) * stride, y * stride) : null
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? row[i - bpp] : 0
      const b = up ? up[i] : 0
      const c = up && i >= bpp ? up[i - bpp] : 0
      const x = src[i]
      row[i] =
        type === 0 ? x
        : type === 1 ? x + a
        : type === 2 ? x + b
        : type === 3 ? x + ((a + b) >> 1)
        : type === 4 ? x + paeth(a, b, c)
        : (() => {
            throw new Error(`bad PNG filter ${type}`)
          })()
    }
  }
  return out
}

// Reads an 8-bit RGB or RGBA file without interlace; answers its pixels as RGBA.
export function decodeRgba(file) {
  const h = header(file)
  if (h.depth !== 8 || (h.colorType !== 2 && h.colorType !== 6) || h.interlace !== 0) {
    throw new Error(`expected 8-bit RGB(A) without interlace, got depth ${h.depth} type ${h.colorType}`)
  }
  const bpp = h.colorType === 6 ? 4 : 3
  const idat = Buffer.concat(chunks(file).filter((c) => c.type === 'IDAT').map((c) => c.data))
  const raw = unfilter(inflateSync(idat), h.width, h.height, bpp)
  if (bpp === 4) return { width: h.width, height: h.height, pixels: raw }
  const pixels = Buffer.alloc(h.width * h.height * 4, 255)
  for (let p = 0; p < h.width * h.height; p++) raw.copy(pixels, p * 4, p * 3, p * 3 + 3)
  return { width: h.width, height: h.height, pixels }
}

function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'latin1')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

// Picks per row the filter with the smallest sum of absolute values, as encoders commonly do.
function filterRows(data, width, height, bpp) {
  const stride = width * bpp
  const out = Buffer.alloc((stride + 1) * height)
  const trial = Buffer.alloc(stride)
  for (let y = 0; y < height; y++) {
    const row = data.subarray(y * stride, (y + 1) * stride)
    const up = y ? data.subarray((y - 1) * stride, y * stride) : null
    let bestSum = Infinity
    for (let type = 0; type < 5; type++) {
      let sum = 0
      for (let i = 0; i < stride; i++) {
        const a = i >= bpp ? row[i - bpp] : 0
        const b = up ? up[i] : 0
        const c = up && i >= bpp ? up[i - bpp] : 0
        const pred = type === 0 ? 0 : type === 1 ? a : type === 2 ? b : type === 3 ? (a + b) >> 1 : paeth(a, b, c)
        const v = (row[i] - pred) & 0xff
        trial[i] = v
        sum += v < 128 ? v : 256 - v
      }
      if (sum < bestSum) {
        bestSum = sum
        out[y * (stride + 1)] = type
        trial.copy(out, y * (stride + 1) + 1)
      }
    }
  }
  return out
}

// Writes 8-bit pixels with 3 (RGB) or 4 (RGBA) channels.
export function encode(width, height, data, channels = 3) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8
  ihdr[9] = channels === 4 ? 6 : 2
  return Buffer.concat([
    SIGNATURE,
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(filterRows(data, width, height, channels), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// RGBA file in, RGB file out, every pixel composited over `background` ("#rrggbb").
export function flattenToRgb(file, background) {
  const { width, height, pixels } = decodeRgba(file)
  const bg = [1, 3, 5].map((i) => parseInt(background.slice(i, i + 2), 16))
  const rgb = Buffer.alloc(width * height * 3)
  for (let p = 0; p < width * height; p++) {
    const a = pixels[p * 4 + 3] / 255
    for (let k = 0; k < 3; k++) rgb[p * 3 + k] = Math.round(pixels[p * 4 + k] * a + bg[k] * (1 - a))
  }
  return encode(width, height, rgb, 3)
}
