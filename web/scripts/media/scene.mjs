// The start-screen picture and the intro: a night sky over the glowing horizon of a large
// planet, the walker on it, the name and the tagline. Frame 0 of the intro is the sky and the
// horizon alone.
//
// The intro fills the window with object-fit: cover, so in a landscape desktop window only a
// band of about 250 of its 844 rows shows (rows 297 to 547 at 1280 × 820). The intro keeps the
// name, the walker and the horizon inside that band; the splash, seen whole on a phone, puts
// the name at the top and the horizon lower.

import { easeInOut, lerp, n, phase, pt, random, svg } from './draw.mjs'
import { COLORS, figure, walkPose } from './mark.mjs'

export const WIDTH = 390
export const HEIGHT = 844
export const FPS = 30
export const FRAMES = 85
export const TAGLINE = 'Private messages and calls, encrypted end to end.'

export const LAYOUTS = {
  intro: { horizon: 508, name: 402, tagline: 780 },
  splash: { horizon: 600, name: 178, tagline: 780 },
}

// The planet: a circle whose top is the horizon.
const R = 880
const planetOf = (layout) => ({ cx: 195, cy: layout.horizon + R, r: R })
const horizonAt = (P, x) => P.cy - Math.sqrt(P.r * P.r - (x - P.cx) ** 2)

const starsOver = (P) => {
  const rnd = random(0x5157)
  const out = []
  while (out.length < 84) {
    const x = rnd() * WIDTH
    const y = rnd() * P.cy
    const r = 0.45 + rnd() * rnd() * 1.3
    if (y > horizonAt(P, x) - 24) continue
    out.push({ x, y, r, o: 0.35 + rnd() * 0.6, tw: rnd() * Math.PI * 2 })
  }
  return out
}

// The name in strokes, so it looks the same in every renderer: a geometric Q, u, v and o.
function wordmark(x, y, size, color) {
  const s = size / 100
  const w = 11
  const P2 = (px, py) => pt(x + px * s, y + py * s)
  const paths = [
    // Q
    `M${P2(38, -76)}a${n(36 * s)} ${n(37 * s)} 0 1 0 0.01 0Z`,
    `M${P2(52, -20)}L${P2(78, 4)}`,
    // u
    `M${P2(102, -54)}V${n(y + -22 * s)}a${n(18 * s)} ${n(19 * s)} 0 0 0 ${n(36 * s)} 0V${n(y - 54 * s)}M${P2(138, -22)}V${n(y)}`,
    // v
    `M${P2(162, -54)}L${P2(184, 0)}L${P2(206, -54)}`,
    // o
    `M${P2(248, -54)}a${n(22 * s)} ${n(27 * s)} 0 1 0 0.01 0Z`,
  ]
  return paths
    .map((d) => `<path d="${d}" fill="none" stroke="${color}" stroke-width="${n(w * s)}" stroke-linecap="round" stroke-linejoin="round"/>`)
    .join('')
}
export const WORDMARK_WIDTH = 282

function defs(P) {
  return (
    `<linearGradient id="sky" x1="0" y1="0" x2="0" y2="${HEIGHT}" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="#030304"/><stop offset="0.55" stop-color="#0B0B10"/><stop offset="1" stop-color="#14141A"/></linearGradient>` +
    `<radialGradient id="ground" cx="${P.cx}" cy="${P.cy - P.r}" r="${n(P.r * 0.36)}" gradientUnits="userSpaceOnUse">` +
    `<stop offset="0" stop-color="${COLORS.sphereMid}"/><stop offset="0.08" stop-color="#8D909A"/>` +
    `<stop offset="0.32" stop-color="#3A3C44"/><stop offset="1" stop-color="#0E0E12"/></radialGradient>` +
    `<radialGradient id="glow" cx="${P.cx}" cy="${P.cy - P.r}" r="300" gradientUnits="userSpaceOnUse" ` +
    `gradientTransform="translate(0 ${P.cy - P.r}) scale(1 0.62) translate(0 ${-(P.cy - P.r)})">` +
    `<stop offset="0" stop-color="#E6E8EF" stop-opacity="0.5"/><stop offset="0.35" stop-color="#9EA2AE" stop-opacity="0.16"/>` +
    `<stop offset="1" stop-color="#9EA2AE" stop-opacity="0"/></radialGradient>`
  )
}

// One picture of the scene at time `t` (0 to 1), fully built at t = 1.
export function scene(t, layout = LAYOUTS.intro) {
  const P = planetOf(layout)
  const horizonY = (x) => horizonAt(P, x)
  const glow = lerp(0.45, 1, phase(t, 0, 0.55))
  const starIn = phase(t, 0, 0.5)
  const walkerIn = phase(t, 0.22, 0.42)
  const walk = phase(t, 0.22, 0.72, easeInOut)
  const nameIn = phase(t, 0.5, 0.8)
  const tagIn = phase(t, 0.62, 0.92)

  let out = `<defs>${defs(P)}</defs><rect width="${WIDTH}" height="${HEIGHT}" fill="url(#sky)"/>`
  out += '<g fill="#fff">'
  for (const s of starsOver(P)) {
    const twinkle = 0.85 + 0.15 * Math.sin(s.tw + t * 9)
    out += `<circle cx="${n(s.x)}" cy="${n(s.y)}" r="${n(s.r)}" opacity="${n(s.o * lerp(0.3, 1, starIn) * twinkle)}"/>`
  }
  out += '</g>'
  out += `<rect width="${WIDTH}" height="${HEIGHT}" fill="url(#glow)" opacity="${n(glow)}"/>`
  out += `<circle cx="${P.cx}" cy="${P.cy}" r="${P.r}" fill="url(#ground)"/>`
  out += `<circle cx="${P.cx}" cy="${P.cy}" r="${P.r - 1}" fill="none" stroke="#fff" stroke-opacity="${n(0.55 * glow)}" stroke-width="2"/>`

  // The walker comes in from the right along the horizon and stops just right of the middle.
  if (walkerIn > 0) {
    const x = lerp(300, 226, walk)
    const y = horizonY(x)
    const tilt = (Math.asin((x - P.cx) / P.r) * 180) / Math.PI
    const stride = walk < 1 ? Math.sin(walk * Math.PI * 5) : 0
    const pose = walk < 1 ? walkPose(stride) : walkPose(0.55)
    out += `<g opacity="${n(walkerIn)}">${figure(pose, { x, y: y + 0.5, h: 46, flip: true, rotate: tilt, color: '#fff' })}</g>`
  }
  if (nameIn > 0) {
    const size = 64
    const x = (WIDTH - (WORDMARK_WIDTH * size) / 100) / 2
    out += `<g opacity="${n(nameIn)}">${wordmark(x + 4, layout.name + (1 - nameIn) * 14, size, '#F4F5F8')}</g>`
  }
  if (tagIn > 0) {
    out +=
      `<text x="${WIDTH / 2}" y="${n(layout.tagline + (1 - tagIn) * 8)}" text-anchor="middle" opacity="${n(tagIn * 0.9)}" ` +
      `font-family="Inter, 'Segoe UI', 'Helvetica Neue', Arial, 'DejaVu Sans', sans-serif" font-size="13" ` +
      `letter-spacing="0.2" fill="${COLORS.sphereMid}">${TAGLINE}</text>`
  }
  return svg(WIDTH, HEIGHT, out)
}

export const frame = (i) => scene(i / (FRAMES - 1), LAYOUTS.intro)
export const splash = () => scene(1, LAYOUTS.splash)
