// Geometry of the square photo crop stage and the JPEG size ladder.

export const STAGE = 280
export const ZOOM_MIN = 1
export const ZOOM_MAX = 4
export const OUTPUT_MAX = 512
export const MAX_BYTES = 524_288
export const QUALITIES = [0.86, 0.75, 0.6] as const

export interface CropView {
  stage: number
  zoom: number
  /** position of the picture's top-left corner on the stage */
  ox: number
  oy: number
}

export interface Picture {
  w: number
  h: number
}

export function scaleOf(view: CropView, pic: Picture): number {
  return (view.stage / Math.min(pic.w, pic.h)) * view.zoom
}

const clampZoom = (z: number): number => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Number.isFinite(z) ? z : ZOOM_MIN))

/** Keeps the stage covered by the picture. */
export function clamp(view: CropView, pic: Picture): CropView {
  const s = scaleOf(view, pic)
  const ox = Math.min(0, Math.max(view.stage - pic.w * s, view.ox))
  const oy = Math.min(0, Math.max(view.stage - pic.h * s, view.oy))
  return { ...view, ox, oy }
}

export function centred(pic: Picture, stage = STAGE): CropView {
  const view = { stage, zoom: 1, ox: 0, oy: 0 }
  const s = scaleOf(view, pic)
  return { ...view, ox: (stage - pic.w * s) / 2, oy: (stage - pic.h * s) / 2 }
}

export function moveBy(view: CropView, pic: Picture, dx: number, dy: number): CropView {
  return clamp({ ...view, ox: view.ox + dx, oy: view.oy + dy }, pic)
}

/** Sets the zoom keeping the picture point under the stage point (px, py) in place, then clamps. */
export function zoomAbout(view: CropView, pic: Picture, zoom: number, px = view.stage / 2, py = view.stage / 2): CropView {
  const old = scaleOf(view, pic)
  const ix = (px - view.ox) / old
  const iy = (py - view.oy) / old
  const next = { ...view, zoom: clampZoom(zoom) }
  const s = scaleOf(next, pic)
  return clamp({ ...next, ox: px - ix * s, oy: py - iy * s }, pic)
}

/** The wheel zooms in by 1.1 when scrolled up, out when scrolled down. */
export function wheelZoom(view: CropView, pic: Picture, deltaY: number, px: number, py: number): CropView {
  if (!deltaY) return view
  return zoomAbout(view, pic, deltaY < 0 ? view.zoom * 1.1 : view.zoom / 1.1, px, py)
}

export function sourceSquare(view: CropView, pic: Picture): { sx: number; sy: number; size: number } {
  const s = scaleOf(view, pic)
  const size = Math.min(pic.w, pic.h, view.stage / s)
  const sx = Math.min(pic.w - size, Math.max(0, -view.ox / s))
  const sy = Math.min(pic.h - size, Math.max(0, -view.oy / s))
  return { sx, sy, size }
}

export function outputSide(size: number): number {
  return Math.max(1, Math.min(OUTPUT_MAX, Math.round(size)))
}

/** The first quality whose file fits, else the last one's result whatever its size. */
export async function encodeLadder(encode: (quality: number) => Promise<Blob | null>): Promise<Blob> {
  let last: Blob | null = null
  for (const q of QUALITIES) {
    last = await encode(q)
    if (!last) throw new Error('encode failed')
    if (last.size <= MAX_BYTES) return last
  }
  return last as Blob
}
