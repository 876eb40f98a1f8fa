import { PRODUCT_NAME } from './notifications'

/** The page title for an unread total. */
export function unreadTitle(n: number): string {
  return n > 0 ? `(${n}) ${PRODUCT_NAME}` : PRODUCT_NAME
}

/** The favicon label: nothing at 0 or less, "99+" above 99. */
export function badgeLabel(n: number): string {
  if (n <= 0) return ''
  return n > 99 ? '99+' : String(n)
}

let shown = ''

function iconLink(): HTMLLinkElement | null {
  for (const el of document.querySelectorAll('link[rel]')) {
    const rel = (el.getAttribute('rel') ?? '').toLowerCase().split(/\s+/)
    if (rel.includes('icon')) return el as HTMLLinkElement
  }
  return null
}

const ICON_WAIT_MS = 2_000

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    const timer = setTimeout(() => reject(new Error('icon')), ICON_WAIT_MS)
    img.onload = () => {
      clearTimeout(timer)
      resolve(img)
    }
    img.onerror = () => {
      clearTimeout(timer)
      reject(new Error('icon'))
    }
    img.src = src
  })
}

/** Draws the badge over the unbadged icon on a 64 × 64 canvas; answers the PNG's address. */
export async function drawBadge(base: string, label: string): Promise<string | null> {
  const canvas = document.createElement('canvas')
  canvas.width = 64
  canvas.height = 64
  const ctx = canvas.getContext('2d')
  if (!ctx) return null
  try {
    ctx.drawImage(await loadImage(base), 0, 0, 64, 64)
  } catch {
    // the badge alone
  }
  ctx.fillStyle = '#EF4444'
  ctx.beginPath()
  ctx.arc(46, 18, 18, 0, Math.PI * 2)
  ctx.fill()
  ctx.fillStyle = '#FFFFFF'
  ctx.font = `bold ${label.length > 2 ? 16 : 22}px sans-serif`
  ctx.textAlign = 'center'
  ctx.textBaseline = 'middle'
  ctx.fillText(label, 46, 19)
  return canvas.toDataURL('image/png')
}

/** Puts the unread label on the favicon; nothing when the label did not change. */
export async function updateFavicon(n: number): Promise<void> {
  const label = badgeLabel(n)
  if (label === shown) return
  shown = label
  const link = iconLink()
  if (!link) return
  if (link.dataset.base === undefined) link.dataset.base = link.getAttribute('href') ?? ''
  const base = link.dataset.base
  if (label === '') {
    link.setAttribute('href', base)
    return
  }
  const png = await drawBadge(base, label)
  if (png && shown === label) link.setAttribute('href', png)
}

/** Forgets the label last drawn (tests, and a page whose icon element was replaced). */
export function resetFavicon(): void {
  shown = ''
}
