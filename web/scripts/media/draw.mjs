// Drawing helpers shared by the marks, stickers and intro frames. Every number goes through `n`
// so the written SVG text depends only on the inputs.

export const n = (v) => {
  const r = Math.round(v * 100) / 100
  return Object.is(r, -0) ? '0' : String(r)
}

export const pt = (x, y) => `${n(x)} ${n(y)}`

export function svg(width, height, body, label) {
  const title = label ? `<title>${label}</title>` : ''
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}" width="${width}" height="${height}">` +
    `${title}${body}</svg>\n`
  )
}

export function polyline(points, attrs = '') {
  const d = points.map(([x, y], i) => `${i ? 'L' : 'M'}${pt(x, y)}`).join('')
  return `<path d="${d}"${attrs}/>`
}

// Seeded generator, so star fields come out the same on every run.
export function random(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

export const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v))
export const lerp = (a, b, t) => a + (b - a) * t
export const easeOut = (t) => 1 - Math.pow(1 - clamp(t), 3)
export const easeInOut = (t) => {
  const x = clamp(t)
  return x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2
}
// Progress of `t` through the window [from, to], eased.
export const phase = (t, from, to, ease = easeOut) => ease((t - from) / (to - from))
