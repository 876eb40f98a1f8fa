// The product's mark, described once: a ringed planet with a small walker standing on its ring.
// Icons, the splash, the intro and the stickers all draw from these pieces.

import { n, polyline, pt } from './draw.mjs'

export const COLORS = {
  top: '#1C1C1F',
  bottom: '#050506',
  sphereLight: '#FFFFFF',
  sphereMid: '#C9CBD3',
  sphereDark: '#5B5E68',
  ringLight: '#F2F3F6',
  ringDark: '#9A9DA7',
  ink: '#2A2B31',
  white: '#FFFFFF',
}

export const TILT = 16

// The mark's layout in a 512 square.
export const MARK = { cx: 246, cy: 280, r: 118, rx: 206, ry: 54, band: 17, walkerAt: 28, walkerHeight: 90 }

const rad = (deg) => (deg * Math.PI) / 180

// Point on the ring's centre line at angle `deg` (0 = right end, 90 = far side), in page space.
export function ringPoint(m, deg) {
  const x = m.rx * Math.cos(rad(deg))
  const y = -m.ry * Math.sin(rad(deg))
  const a = rad(-TILT)
  return [m.cx + x * Math.cos(a) - y * Math.sin(a), m.cy + x * Math.sin(a) + y * Math.cos(a)]
}

// A stick figure in a frame 100 high, feet on y = 0. `swing` (-1 to 1) moves the legs and arms
// through a stride; the named poses are the stickers'.
export function walkPose(swing = 0.7) {
  const leg = 17 * swing
  const arm = 13 * swing
  return {
    head: [3, -86],
    strokes: [
      [[1, -73], [0, -40]],
      [[0, -40], [leg * 0.45 + 2, -20], [leg, 0]],
      [[0, -40], [-leg * 0.5 - 2, -21], [-leg, 0]],
      [[1, -66], [-arm * 0.6, -53], [-arm, -41]],
      [[1, -66], [arm * 0.6 + 2, -54], [arm + 3, -43]],
    ],
  }
}

export function figure(pose, { x, y, h, color = COLORS.white, halo, flip = false, rotate = 0 }) {
  const w = pose.width ?? 11
  const layer = (stroke, width) =>
    pose.strokes
      .map((p) => polyline(p, ` fill="none" stroke="${stroke}" stroke-width="${n(width)}" stroke-linecap="round" stroke-linejoin="round"`))
      .join('') +
    `<circle cx="${n(pose.head[0])}" cy="${n(pose.head[1])}" r="${n((pose.headR ?? 11.5) + (width - w) / 2)}" fill="${stroke}"/>`
  const t = [`translate(${pt(x, y)})`]
  if (rotate) t.push(`rotate(${n(rotate)})`)
  t.push(`scale(${n((flip ? -1 : 1) * (h / 100))} ${n(h / 100)})`)
  const body = (halo ? layer(halo, w + 9) : '') + layer(color, w)
  return `<g transform="${t.join(' ')}">${body}${pose.extra ?? ''}</g>`
}

// Gradient definitions for one drawing; `p` prefixes the ids so several can share a page.
export function planetDefs(m, p) {
  const [x0, x1] = [m.cx - m.rx, m.cx + m.rx]
  return (
    `<radialGradient id="${p}s" cx="${n(m.cx - m.r * 0.38)}" cy="${n(m.cy - m.r * 0.42)}" r="${n(m.r * 1.55)}" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="${COLORS.sphereLight}"/><stop offset="0.42" stop-color="${COLORS.sphereMid}"/>` +
    `<stop offset="1" stop-color="${COLORS.sphereDark}"/></radialGradient>` +
    `<linearGradient id="${p}r" x1="${n(x0)}" y1="0" x2="${n(x1)}" y2="0" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="${COLORS.ringDark}"/><stop offset="0.55" stop-color="${COLORS.ringLight}"/>` +
    `<stop offset="1" stop-color="${COLORS.ringLight}"/></linearGradient>` +
    `<clipPath id="${p}c"><circle cx="${n(m.cx)}" cy="${n(m.cy)}" r="${n(m.r)}"/></clipPath>`
  )
}

// The planet with its ring: the far half behind the sphere, the near half in front of it, a
// shadow of the ring across the sphere and a dark gap line where the near half crosses it.
// `face` is drawn on the sphere, under the ring.
export function planet(m, p, { face = '', halo } = {}) {
  const ringT = `transform="rotate(${-TILT} ${pt(m.cx, m.cy)})"`
  const nearAt = (dy) => `M${pt(m.cx - m.rx, m.cy + dy)}A${pt(m.rx, m.ry)} 0 0 0 ${pt(m.cx + m.rx, m.cy + dy)}`
  const near = nearAt(0)
  const far = `M${pt(m.cx + m.rx, m.cy)}A${pt(m.rx, m.ry)} 0 0 0 ${pt(m.cx - m.rx, m.cy)}`
  const band = (d, stroke, width, extra = '') =>
    `<path d="${d}" ${ringT} fill="none" stroke="${stroke}" stroke-width="${n(width)}" stroke-linecap="round"${extra}/>`
  return (
    (halo ? band(far, halo, m.band + 10) + band(near, halo, m.band + 10) : '') +
    band(far, `url(#${p}r)`, m.band) +
    (halo ? `<circle cx="${n(m.cx)}" cy="${n(m.cy)}" r="${n(m.r + 5)}" fill="${halo}"/>` : '') +
    `<circle cx="${n(m.cx)}" cy="${n(m.cy)}" r="${n(m.r)}" fill="url(#${p}s)"/>` +
    `<g clip-path="url(#${p}c)">` +
    band(nearAt(m.band * 0.9), '#000', m.band + 6, ' stroke-opacity="0.22"') +
    face +
    band(near, '#000', m.band + 7, ' stroke-opacity="0.45"') +
    `</g>` +
    band(near, `url(#${p}r)`, m.band)
  )
}

export function markWalker(m, opts = {}) {
  const [x, y] = ringPoint(m, m.walkerAt)
  return figure(walkPose(0.75), { x, y: y - m.band / 2 + 1, h: m.walkerHeight, ...opts })
}

// The whole mark at its place in the 512 square.
export function mark(p, m = MARK, opts = {}) {
  return planet(m, p, opts) + markWalker(m, opts)
}

// Background of the rounded favicon and the full-square icons.
export function tileDefs(p) {
  return (
    `<linearGradient id="${p}bg" x1="0" y1="0" x2="0" y2="512" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="${COLORS.top}"/><stop offset="1" stop-color="${COLORS.bottom}"/></linearGradient>`
  )
}

export function roundedTile(p) {
  return (
    `<rect width="512" height="512" rx="114" fill="url(#${p}bg)"/>` +
    `<rect x="1.5" y="1.5" width="509" height="509" rx="112.5" fill="none" stroke="#fff" stroke-opacity="0.1" stroke-width="3"/>`
  )
}
