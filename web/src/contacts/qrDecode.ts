// Reading QR codes from frames: the platform's detector where it reads QR codes, else jsQR.
import jsQR from 'jsqr'

/** The longer side of a frame handed to the QR reader. */
export const MAX_READ_SIDE = 1024

interface Detector {
  detect(source: CanvasImageSource | ImageBitmap): Promise<{ rawValue?: string }[]>
}
interface DetectorClass {
  new (options?: { formats: string[] }): Detector
  getSupportedFormats?: () => Promise<string[]>
}

export type FrameSource = HTMLVideoElement | HTMLImageElement | HTMLCanvasElement | ImageBitmap

/** Size of a frame for the reader: longer side at most 1,024, never enlarged, at least 1 each way. */
export function readSize(width: number, height: number, max = MAX_READ_SIDE): { width: number; height: number } {
  const scale = Math.min(1, max / Math.max(width, height, 1))
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) }
}

/** jsQR over RGBA pixels, normal and inverted. */
export function decodePixels(data: Uint8ClampedArray, width: number, height: number): string | null {
  const found = jsQR(data, width, height, { inversionAttempts: 'attemptBoth' })
  return found ? found.data : null
}

function sizeOf(source: FrameSource): { width: number; height: number } {
  if (typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement) {
    return { width: source.videoWidth, height: source.videoHeight }
  }
  if (typeof HTMLImageElement !== 'undefined' && source instanceof HTMLImageElement) {
    return { width: source.naturalWidth, height: source.naturalHeight }
  }
  return { width: source.width, height: source.height }
}

let canvas: HTMLCanvasElement | null = null

/** Draws the frame scaled down on a canvas and reads it with jsQR. */
export function readWithJsQr(source: FrameSource): string | null {
  const { width, height } = readSize(sizeOf(source).width, sizeOf(source).height)
  canvas ??= document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const ctx = canvas.getContext('2d', { willReadFrequently: true })
  if (!ctx) return null
  ctx.drawImage(source, 0, 0, width, height)
  return decodePixels(ctx.getImageData(0, 0, width, height).data, width, height)
}

let chosen: Promise<Detector | null> | null = null

/** The platform detector when it lists `qr_code` (or lists nothing), decided once per page. */
export function platformDetector(scope: { BarcodeDetector?: DetectorClass } = globalThis as never): Promise<Detector | null> {
  chosen ??= (async () => {
    const Cls = scope.BarcodeDetector
    if (typeof Cls !== 'function') return null
    try {
      const formats = Cls.getSupportedFormats ? await Cls.getSupportedFormats() : null
      if (formats && !formats.includes('qr_code')) return null
      return new Cls({ formats: ['qr_code'] })
    } catch {
      return null
    }
  })()
  return chosen
}

/** Forgets the decoder choice (tests). */
export function resetDecoderChoice(): void {
  chosen = null
}

/** The text of a QR code in the frame, or null. A detector that fails hands the frame to jsQR. */
export async function decodeFrame(source: FrameSource): Promise<string | null> {
  const detector = await platformDetector()
  if (detector) {
    try {
      const found = await detector.detect(source)
      const text = found.find((f) => typeof f.rawValue === 'string')?.rawValue
      return text ?? null
    } catch {
      // this frame goes to the reader below
    }
  }
  return readWithJsQr(source)
}

/** Decodes a picture file; null when it holds no readable code or cannot be drawn. */
export async function decodeFile(file: Blob): Promise<string | null> {
  const url = URL.createObjectURL(file)
  try {
    const img = new Image()
    img.src = url
    await img.decode()
    return await decodeFrame(img)
  } catch {
    return null
  } finally {
    URL.revokeObjectURL(url)
  }
}
