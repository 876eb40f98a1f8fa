import { execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import { describe, expect, it } from 'vitest'

import { qrMatrix, qrPath, qrVersion, type QrMatrix } from './qr'
import { decodePixels, readSize } from './qrDecode'

/** Grey pixels of a matrix with a 4-module quiet zone, `scale` pixels per module. */
function raster(matrix: QrMatrix, scale = 4, invert = false): { grey: Uint8Array; side: number } {
  const side = (matrix.length + 8) * scale
  const grey = new Uint8Array(side * side).fill(invert ? 0 : 255)
  matrix.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (!dark) return
      for (let y = 0; y < scale; y++)
        for (let x = 0; x < scale; x++) grey[((r + 4) * scale + y) * side + (c + 4) * scale + x] = invert ? 255 : 0
    }),
  )
  return { grey, side }
}

function rgba(grey: Uint8Array): Uint8ClampedArray {
  const out = new Uint8ClampedArray(grey.length * 4)
  grey.forEach((v, i) => out.set([v, v, v, 255], i * 4))
  return out
}

const dir = mkdtempSync(join(tmpdir(), 'quvo-qr-'))

/** zbarimg's reading of the matrix, through a PGM file; QR codes only, so no stray linear code is read. */
function zbar(matrix: QrMatrix): string {
  const { grey, side } = raster(matrix)
  const file = join(dir, 'code.pgm')
  writeFileSync(file, Buffer.concat([Buffer.from(`P5\n${side} ${side}\n255\n`), Buffer.from(grey)]))
  return execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', '-Sqrcode.binary', file]).toString('utf8').replace(/\n$/, '')
}

/** The version qrencode picks for the same bytes at level H in byte mode. */
function qrencodeVersion(text: string): number {
  const out = execFileSync('qrencode', ['-l', 'H', '-8', '-m', '0', '-t', 'ASCII', '-o', '-', text]).toString()
  return (out.trimEnd().split('\n').length - 17) / 4
}

const payloads: [string, string][] = [
  ['ASCII', 'https://quvo.app/u/ann_a?fp=Ab3_xY-9Qw12ZzKk'],
  ['CJK', 'https://quvo.app/add?u=mei&note=你好，世界。漢字かなカナ한국어'],
  ['emoji', 'hi 👋🏽 family 👨‍👩‍👧‍👦 flag 🇯🇵'],
  ['invite link', 'https://quvo.app/g/' + 'Ab3_xY-9'.repeat(4)],
  ['longest contact link', 'https://www.app.quvo.app/c/' + 'a_-9'.repeat(16) + '?fp=' + 'Zz_-'.repeat(16)],
  ['transfer code', 'quvo-xfer:' + JSON.stringify({ v: 1, k: 'A'.repeat(44), s: 'B'.repeat(43), d: 'dev_' + '0'.repeat(26) })],
]

describe('qrMatrix', () => {
  it.each(payloads)('%s round-trips through jsQR and zbarimg at the version qrencode picks', (_name, text) => {
    const matrix = qrMatrix(text)
    expect(matrix.every((row) => row.length === matrix.length)).toBe(true)
    expect(qrVersion(matrix)).toBe(qrencodeVersion(text))
    const { grey, side } = raster(matrix)
    expect(decodePixels(rgba(grey), side, side)).toBe(text)
    expect(zbar(matrix)).toBe(text)
  })

  it('reads an inverted code (light modules on dark)', () => {
    const text = payloads[0]![1]
    const { grey, side } = raster(qrMatrix(text), 4, true)
    expect(decodePixels(rgba(grey), side, side)).toBe(text)
  })

  it('finds nothing in a blank frame', () => {
    expect(decodePixels(new Uint8ClampedArray(64 * 64 * 4).fill(255), 64, 64)).toBeNull()
  })
})

describe('qrPath', () => {
  it.each<[string, QrMatrix, number | undefined, string]>([
    ['one dark module', [[true]], undefined, 'M 4 4h 1v1h-1z'],
    ['a run of three at the top left', [[true, true, true], [false, false, false], [false, false, false]], undefined, 'M 4 4h 3v1h-3z'],
    ['runs split by a light module, an empty row adds nothing', [[true, false, true], [false, false, false], [false, true, true]], 2, 'M 2 2h 1v1h-1zM 4 2h 1v1h-1zM 3 4h 2v1h-2z'],
    ['no margin', [[false, true], [true, true]], 0, 'M 1 0h 1v1h-1zM 0 1h 2v1h-2z'],
  ])('%s', (_name, matrix, margin, want) => {
    expect(qrPath(matrix, margin)).toBe(want)
  })
})

describe('readSize', () => {
  it.each([
    [1024, 768, 1024, 768],
    [4000, 3000, 1024, 768],
    [300, 200, 300, 200],
    [3000, 1, 1024, 1],
    [0, 0, 1, 1],
  ])('%d×%d is read at %d×%d', (w, h, ww, wh) => {
    expect(readSize(w, h)).toEqual({ width: ww, height: wh })
  })
})
