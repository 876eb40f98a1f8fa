// QR module matrices and their SVG path.
import QRCode from 'qrcode'

export type QrMatrix = boolean[][]

/** The code of the text's UTF-8 bytes in byte mode, level H, smallest version; rows of modules. */
export function qrMatrix(text: string): QrMatrix {
  const bytes = new TextEncoder().encode(text)
  const code = QRCode.create([{ data: bytes, mode: 'byte' }], { errorCorrectionLevel: 'H' })
  const { size, data } = code.modules
  const rows: QrMatrix = []
  for (let r = 0; r < size; r++) {
    const row: boolean[] = []
    for (let c = 0; c < size; c++) row.push(data[r * size + c] === 1)
    rows.push(row)
  }
  return rows
}

/** The QR version of a matrix (21 modules is version 1, 4 more per version). */
export const qrVersion = (matrix: QrMatrix): number => (matrix.length - 17) / 4

/** One rectangle per run of dark modules: "M {x} {y}h {n}v1h-{n}z", shifted by the margin. */
export function qrPath(matrix: QrMatrix, margin = 4): string {
  let path = ''
  for (let r = 0; r < matrix.length; r++) {
    const row = matrix[r]!
    let c = 0
    while (c < row.length) {
      if (!row[c]) {
        c++
        continue
      }
      const start = c
      while (c < row.length && row[c]) c++
      const n = c - start
      path += `M ${start + margin} ${r + margin}h ${n}v1h-${n}z`
    }
  }
  return path
}
