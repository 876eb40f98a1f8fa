// The QR parts the transfer dialog draws and scans with: the verification kit's, replaceable in
// tests.
import { type Component, shallowRef } from 'vue'

import { qrMatrix, type QrMatrix } from '../qr'
import QrScanner from '../QrScanner.vue'

export type { QrMatrix }

export const qrParts = {
  /** The module matrix of a QR code holding the text. */
  matrix: shallowRef<((text: string) => QrMatrix | null) | null>(qrMatrix),
  /** A scanner component: emits `result` with the decoded text and `close`. */
  scanner: shallowRef<Component | null>(QrScanner),
}
