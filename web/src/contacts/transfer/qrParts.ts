// The QR parts the transfer dialog draws and scans with. The verification kit supplies them at
// start; until it does, no code is drawn and no scanner opens.
import { type Component, shallowRef } from 'vue'

export type QrMatrix = readonly (readonly boolean[])[]

export const qrParts = {
  /** The module matrix of a QR code holding the text. */
  matrix: shallowRef<((text: string) => QrMatrix | null) | null>(null),
  /** A scanner component: emits `result` with the decoded text and `close`. */
  scanner: shallowRef<Component | null>(null),
}

/** The dark modules as one path, shifted by the margin. */
export function modulesPath(m: QrMatrix, margin: number): string {
  let d = ''
  m.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) d += `M${x + margin} ${y + margin}h1v1h-1z`
    }),
  )
  return d
}
