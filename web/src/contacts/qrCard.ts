// The PNG share card of a contact or invite code, and saving or sharing it.
import { WEB_BASE } from '../app/config'
import { AVATAR_PALETTES, avatarColor as paletteColor } from '../ui/avatar'
import { qrMatrix } from './qr'

export const CARD_WIDTH = 1080
export const CARD_HEIGHT = 1440
export const CARD_TEXT_MAX = 920
const FONT = 'Inter, -apple-system, "PingFang SC", "Hiragino Sans GB", "Noto Sans CJK SC", "Microsoft YaHei", "Segoe UI", sans-serif'
const PRODUCT = 'Quvo'
const TAGLINE = 'Private messages and calls, encrypted end to end.'
const BADGE = 150

export interface QrCard {
  value: string
  title: string
  subtitle?: string
  caption: string
  avatarUrl?: string
  avatarColor: string
  initials: string
  group?: boolean
}

/** The dark initials colour of an id, as avatars draw it. */
export const avatarColor = (id: string): string => paletteColor(id, '', AVATAR_PALETTES.dark)

/** The text, or its longest start (whole code points) with "…" that fits `max` pixels. */
export function fitText(text: string, max: number, measure: (s: string) => number): string {
  if (measure(text) <= max) return text
  const points = Array.from(text)
  let lo = 0
  let hi = points.length
  // the longest prefix whose shortened form fits
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2)
    if (measure(points.slice(0, mid).join('') + '…') <= max) lo = mid
    else hi = mid - 1
  }
  return points.slice(0, lo).join('').trimEnd() + '…'
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath()
  ctx.moveTo(x + r, y)
  ctx.arcTo(x + w, y, x + w, y + h, r)
  ctx.arcTo(x + w, y + h, x, y + h, r)
  ctx.arcTo(x, y + h, x, y, r)
  ctx.arcTo(x, y, x + w, y, r)
  ctx.closePath()
}

async function loadPicture(url: string): Promise<HTMLImageElement | null> {
  try {
    const img = new Image()
    img.src = url
    await img.decode()
    return img
  } catch {
    return null
  }
}

function drawBadge(ctx: CanvasRenderingContext2D, card: QrCard, picture: HTMLImageElement | null): void {
  const cx = 540
  const cy = 620
  const backing = BADGE + 24
  ctx.fillStyle = '#ffffff'
  if (card.group) {
    roundRect(ctx, cx - backing / 2, cy - backing / 2, backing, backing, 0.3 * BADGE + 8)
  } else {
    ctx.beginPath()
    ctx.arc(cx, cy, backing / 2, 0, Math.PI * 2)
  }
  ctx.fill()
  ctx.save()
  if (card.group) roundRect(ctx, cx - BADGE / 2, cy - BADGE / 2, BADGE, BADGE, 0.3 * BADGE)
  else {
    ctx.beginPath()
    ctx.arc(cx, cy, BADGE / 2, 0, Math.PI * 2)
  }
  ctx.clip()
  if (picture && picture.naturalWidth > 0 && picture.naturalHeight > 0) {
    const side = Math.min(picture.naturalWidth, picture.naturalHeight)
    const sx = (picture.naturalWidth - side) / 2
    const sy = (picture.naturalHeight - side) / 2
    ctx.drawImage(picture, sx, sy, side, side, cx - BADGE / 2, cy - BADGE / 2, BADGE, BADGE)
  } else {
    ctx.fillStyle = card.avatarColor
    ctx.fillRect(cx - BADGE / 2, cy - BADGE / 2, BADGE, BADGE)
    ctx.fillStyle = '#ffffff'
    ctx.font = `600 ${Math.round(0.42 * BADGE)}px ${FONT}`
    ctx.textAlign = 'center'
    ctx.textBaseline = 'middle'
    ctx.fillText(card.initials, cx, cy + 2)
  }
  ctx.restore()
}

/** Draws the card on a canvas and answers its PNG. */
export async function renderQrCard(card: QrCard): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = CARD_WIDTH
  canvas.height = CARD_HEIGHT
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('canvas')
  const picture = card.avatarUrl ? await loadPicture(card.avatarUrl) : null

  ctx.fillStyle = '#0b0b0d'
  ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT)
  const glow = ctx.createRadialGradient(540, 1960, 200, 540, 1960, 980)
  glow.addColorStop(0, 'rgba(255,255,255,0.18)')
  glow.addColorStop(1, 'rgba(255,255,255,0)')
  ctx.fillStyle = glow
  ctx.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT)

  ctx.textAlign = 'center'
  ctx.textBaseline = 'alphabetic'
  ctx.fillStyle = '#f2f2f3'
  ctx.font = `600 64px ${FONT}`
  ctx.fillText(PRODUCT, 540, 150)

  ctx.fillStyle = '#ffffff'
  roundRect(ctx, 140, 220, 800, 800, 48)
  ctx.fill()
  const matrix = qrMatrix(card.value)
  const modules = matrix.length + 6
  const size = Math.floor(760 / modules)
  const left = 140 + Math.round((800 - size * modules) / 2) + 3 * size
  const top = 220 + Math.round((800 - size * modules) / 2) + 3 * size
  ctx.fillStyle = '#111111'
  matrix.forEach((row, r) => row.forEach((dark, c) => dark && ctx.fillRect(left + c * size, top + r * size, size, size)))

  drawBadge(ctx, card, picture)

  ctx.textAlign = 'center'
  ctx.textBaseline = 'alphabetic'
  const line = (text: string, y: number, font: string, colour: string) => {
    ctx.font = font
    ctx.fillStyle = colour
    ctx.fillText(fitText(text, CARD_TEXT_MAX, (s) => ctx.measureText(s).width), 540, y)
  }
  let y = 1140
  line(card.title, y, `600 60px ${FONT}`, '#f2f2f3')
  if (card.subtitle) {
    y += 64
    line(card.subtitle, y, `400 40px ${FONT}`, '#a6a8b0')
  }
  line(card.caption, y + 84, `400 36px ${FONT}`, '#a6a8b0')
  line(`${new URL(WEB_BASE).hostname} · ${TAGLINE}`, 1370, `400 30px ${FONT}`, 'rgba(242,242,243,0.55)')

  return new Promise<Blob>((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('toBlob'))), 'image/png')
  })
}

/** Offers the blob as a download; the address is released after 30 s. */
export function downloadBlob(blob: Blob, fileName: string): void {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = fileName
  a.rel = 'noopener'
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 30_000)
}

/** Selects the text of `el`, so a person can copy it where the clipboard refused. */
export function selectText(el: HTMLElement | null): void {
  if (!el) return
  const range = document.createRange()
  range.selectNodeContents(el)
  const sel = window.getSelection()
  sel?.removeAllRanges()
  sel?.addRange(range)
}

export type ShareOutcome = 'shared' | 'cancelled' | 'unsupported'

interface ShareNavigator {
  share?: (data: ShareData) => Promise<void>
  canShare?: (data: ShareData) => boolean
}

/** Hands the card (or the text and address) to the platform's share sheet. */
export async function shareQr(
  text: string,
  url: string,
  png: Blob | null,
  fileName: string,
  nav: ShareNavigator = (typeof navigator === 'undefined' ? {} : navigator) as ShareNavigator,
): Promise<ShareOutcome> {
  if (typeof nav.share !== 'function') return 'unsupported'
  let data: ShareData = { text, url }
  if (png && typeof File === 'function') {
    const files = [new File([png], fileName, { type: 'image/png' })]
    if (nav.canShare?.({ files })) data = { files, text }
  }
  try {
    await nav.share(data)
    return 'shared'
  } catch (e) {
    return (e as { name?: string } | null)?.name === 'AbortError' ? 'cancelled' : 'unsupported'
  }
}

/** The file name of my own card. */
export const ownCardName = (username: string | undefined): string => `quvo-${username || 'qr'}.png`
export const GROUP_CARD_NAME = 'quvo-group-qr.png'
