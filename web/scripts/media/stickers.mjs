// The three built-in sticker packs: the walker, the planet with a face, and signs on a tile.
// Each drawing is white and grey, with a dark outline so it also reads on a light background.

import { n, polyline, pt, svg } from './draw.mjs'
import { COLORS, figure, planet, planetDefs, roundedTile, tileDefs, walkPose } from './mark.mjs'

const GREY = '#B9BCC6'
const SHADE = '#8E919B'
const OUTLINE = '#16161A'

export const PACKS = {
  walker: ['wave', 'walk', 'run', 'jump', 'sit', 'love', 'sleep', 'cheer', 'bow', 'shrug'],
  planet: ['smile', 'laugh', 'wink', 'love', 'sad', 'wow', 'angry', 'cool'],
  signs: ['ok', 'no', 'heart', 'star', 'question', 'bang', 'fire', 'clap'],
}

const line = (points, color, width) =>
  polyline(points, ` fill="none" stroke="${color}" stroke-width="${n(width)}" stroke-linecap="round" stroke-linejoin="round"`)

// Grey marks around a figure (motion lines, sparkles, letters), outlined like the figure.
const marks = (paths, width = 5) => paths.map((p) => line(p, OUTLINE, width + 5)).join('') + paths.map((p) => line(p, GREY, width)).join('')

const heartPath = (cx, cy, s) => {
  const P = (x, y) => pt(cx + x * s, cy + y * s)
  return (
    `M${P(0, 1)}C${P(-0.44, 0.62)} ${P(-1, 0.25)} ${P(-1, -0.33)}C${P(-1, -0.7)} ${P(-0.73, -0.95)} ${P(-0.4, -0.95)}` +
    `C${P(-0.21, -0.95)} ${P(-0.07, -0.86)} ${P(0, -0.72)}C${P(0.07, -0.86)} ${P(0.21, -0.95)} ${P(0.4, -0.95)}` +
    `C${P(0.73, -0.95)} ${P(1, -0.7)} ${P(1, -0.33)}C${P(1, 0.25)} ${P(0.44, 0.62)} ${P(0, 1)}Z`
  )
}

const shadow = (cx, w) => `<ellipse cx="${n(cx)}" cy="448" rx="${n(w)}" ry="14" fill="${SHADE}" fill-opacity="0.35"/>`

const stand = [
  [[0, -40], [-5, -20], [-9, 0]],
  [[0, -40], [5, -20], [9, 0]],
]
const body = [[1, -73], [0, -40]]

// Poses in the figure's frame: 100 high, feet on y = 0; `under` and `over` are drawn in the
// 512 square, before and after the figure.
const WALKER = {
  wave: {
    pose: { head: [2, -86], strokes: [body, ...stand, [[1, -66], [-8, -53], [-12, -41]], [[1, -66], [14, -76], [19, -96]]] },
    over: marks([[[340, 110], [356, 128], [360, 150]], [[362, 92], [384, 116], [390, 146]]]),
  },
  walk: { pose: walkPose(1), under: shadow(256, 90), over: marks([[[120, 300], [150, 300]], [[104, 340], [140, 340]]]) },
  run: {
    pose: {
      head: [14, -84],
      strokes: [
        [[10, -71], [0, -42]],
        [[0, -42], [18, -30], [13, -11]],
        [[0, -42], [-10, -24], [-28, -21]],
        [[8, -64], [19, -55], [28, -63]],
        [[8, -64], [-5, -56], [-12, -45]],
      ],
    },
    under: shadow(262, 70),
    over: marks([[[80, 230], [140, 230]], [[60, 282], [128, 282]], [[90, 334], [136, 334]]], 7),
    lift: 26,
  },
  jump: {
    pose: {
      head: [0, -96],
      strokes: [
        [[0, -83], [0, -50]],
        [[0, -50], [-13, -40], [-9, -25]],
        [[0, -50], [13, -40], [9, -25]],
        [[0, -76], [-14, -88], [-22, -103]],
        [[0, -76], [14, -88], [22, -103]],
      ],
    },
    under: shadow(256, 56),
    over: marks([[[200, 420], [196, 398]], [[256, 426], [256, 402]], [[312, 420], [316, 398]]]),
    lift: 20,
  },
  sit: {
    pose: {
      head: [-2, -79],
      strokes: [
        [[-3, -66], [-6, -32]],
        [[-6, -32], [15, -31], [17, 0]],
        [[-6, -32], [11, -27], [8, 0]],
        [[-3, -59], [9, -45], [15, -35]],
        [[-3, -59], [4, -44], [6, -34]],
      ],
    },
    under:
      `<rect x="152" y="346" width="134" height="104" rx="14" fill="${OUTLINE}"/>` +
      `<rect x="158" y="352" width="122" height="92" rx="10" fill="${SHADE}"/>`,
    dx: 14,
  },
  love: {
    pose: { head: [0, -86], strokes: [body, ...stand, [[1, -66], [12, -61], [20, -58]], [[1, -66], [9, -54], [20, -52]]] },
    over:
      `<path d="${heartPath(342, 262, 46)}" fill="${GREY}" stroke="${OUTLINE}" stroke-width="8" stroke-linejoin="round"/>` +
      marks([[[388, 150], [400, 124]], [[414, 178], [440, 166]]]),
    dx: -30,
  },
  sleep: {
    pose: {
      head: [-44, -14],
      strokes: [
        [[-31, -12], [6, -9]],
        [[6, -9], [24, -14], [43, -7]],
        [[6, -9], [25, -5], [45, -2]],
        [[-22, -12], [-8, -19], [3, -14]],
      ],
    },
    under: `<ellipse cx="128" cy="432" rx="62" ry="24" fill="${SHADE}" stroke="${OUTLINE}" stroke-width="6"/>`,
    over: marks(
      [
        [[300, 250], [340, 250], [300, 290], [340, 290]],
        [[356, 170], [386, 170], [356, 200], [386, 200]],
        [[400, 104], [422, 104], [400, 126], [422, 126]],
      ],
      8,
    ),
    h: 300,
    dx: 0,
  },
  cheer: {
    pose: {
      head: [0, -86],
      strokes: [
        body,
        [[0, -40], [-8, -20], [-15, 0]],
        [[0, -40], [8, -20], [15, 0]],
        [[1, -68], [-14, -79], [-21, -97]],
        [[1, -68], [15, -79], [22, -97]],
      ],
    },
    under: shadow(256, 90),
    over: marks([[[120, 120], [142, 142]], [[112, 186], [140, 186]], [[392, 120], [370, 142]], [[400, 186], [372, 186]]], 7),
  },
  bow: {
    pose: {
      head: [45, -47],
      strokes: [
        [[0, -42], [31, -52]],
        [[0, -42], [-1, -20], [-2, 0]],
        [[0, -42], [3, -20], [5, 0]],
        [[29, -51], [31, -37], [33, -26]],
        [[29, -51], [26, -37], [27, -26]],
      ],
    },
    under: shadow(276, 96),
    dx: -50,
  },
  shrug: {
    pose: {
      head: [1, -87],
      strokes: [
        body,
        ...stand,
        [[1, -67], [-14, -60], [-24, -72]],
        [[1, -67], [16, -60], [26, -72]],
      ],
    },
    under: shadow(256, 80),
    over: marks([[[150, 104], [140, 84]], [[362, 104], [372, 84]]], 6),
  },
}

function walkerSticker(id) {
  const w = WALKER[id]
  const h = w.h ?? 330
  const fig = figure(w.pose, { x: 256 + (w.dx ?? 0), y: 448 - (w.lift ?? 0) * (h / 100), h, halo: OUTLINE })
  return svg(512, 512, `${w.under ?? ''}${fig}${w.over ?? ''}`, `walker ${id}`)
}

// The planet stickers: the mark's planet, larger, with a face above the ring.
const FACE_PLANET = { cx: 256, cy: 262, r: 150, rx: 232, ry: 60, band: 24 }
const INK = COLORS.ink

const eye = (x, y, r = 15) => `<circle cx="${n(x)}" cy="${n(y)}" r="${n(r)}" fill="${INK}"/>`
const stroke = (d, width = 12) => `<path d="${d}" fill="none" stroke="${INK}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round"/>`
const cheeks = `<ellipse cx="168" cy="236" rx="20" ry="11" fill="#fff" fill-opacity="0.35"/><ellipse cx="330" cy="236" rx="20" ry="11" fill="#fff" fill-opacity="0.35"/>`
const EL = [206, 196]
const ER = [298, 196]

const FACES = {
  smile: eye(...EL) + eye(...ER) + stroke('M206 238Q252 276 298 238'),
  laugh:
    stroke('M188 200Q206 178 224 200') + stroke('M280 200Q298 178 316 200') +
    `<path d="M196 230H308Q304 290 252 290Q200 290 196 230Z" fill="${INK}" stroke="${INK}" stroke-width="8" stroke-linejoin="round"/>` +
    `<path d="M222 270Q252 256 282 270Q268 284 252 284Q236 284 222 270Z" fill="#C9CBD3"/>`,
  wink: stroke('M190 198Q206 186 222 198') + eye(...ER) + stroke('M208 240Q254 272 296 236'),
  love:
    `<path d="${heartPath(206, 198, 22)}" fill="${INK}"/><path d="${heartPath(298, 198, 22)}" fill="${INK}"/>` +
    stroke('M210 240Q252 272 294 240'),
  sad:
    eye(206, 202) + eye(298, 202) + stroke('M214 260Q252 232 290 260') + stroke('M184 168L222 178', 10) + stroke('M320 168L282 178', 10) +
    `<path d="M316 222Q326 242 316 250Q306 242 316 222Z" fill="#fff" stroke="${INK}" stroke-width="4"/>`,
  wow:
    `<circle cx="206" cy="194" r="20" fill="#fff" stroke="${INK}" stroke-width="9"/>` + eye(206, 196, 8) +
    `<circle cx="298" cy="194" r="20" fill="#fff" stroke="${INK}" stroke-width="9"/>` + eye(298, 196, 8) +
    `<ellipse cx="252" cy="254" rx="17" ry="21" fill="${INK}"/>`,
  angry: eye(210, 208, 13) + eye(294, 208, 13) + stroke('M182 176L230 194', 13) + stroke('M322 176L274 194', 13) + stroke('M214 262Q252 238 290 262'),
  cool:
    `<path d="M170 184H334V196Q330 232 298 232Q270 232 262 202H242Q234 232 206 232Q174 232 170 196Z" fill="${INK}"/>` +
    `<path d="M184 192H224" stroke="#fff" stroke-opacity="0.4" stroke-width="6" stroke-linecap="round"/>` +
    `<path d="M278 192H318" stroke="#fff" stroke-opacity="0.4" stroke-width="6" stroke-linecap="round"/>` +
    stroke('M222 258Q262 272 294 248'),
}

function planetSticker(id) {
  const face = (id === 'smile' || id === 'love' || id === 'laugh' ? cheeks : '') + FACES[id]
  const body = `<defs>${planetDefs(FACE_PLANET, 'p')}</defs>${planet(FACE_PLANET, 'p', { face, halo: OUTLINE })}`
  return svg(512, 512, body, `planet ${id}`)
}

const W = '#fff'
const SIGNS = {
  ok: line([[160, 266], [226, 332], [354, 192]], W, 50),
  no: line([[180, 180], [332, 332]], W, 48) + line([[332, 180], [180, 332]], W, 48),
  heart:
    `<path d="${heartPath(256, 262, 132)}" fill="${W}"/>` +
    `<path d="M172 200Q176 168 206 160" fill="none" stroke="${SHADE}" stroke-width="14" stroke-linecap="round"/>`,
  star: (() => {
    const p = []
    for (let i = 0; i < 10; i++) {
      const a = (Math.PI / 5) * i - Math.PI / 2
      const r = i % 2 ? 58 : 138
      p.push([256 + r * Math.cos(a), 272 + r * Math.sin(a)])
    }
    return `<path d="${p.map(([x, y], i) => `${i ? 'L' : 'M'}${pt(x, y)}`).join('')}Z" fill="${W}" stroke="${W}" stroke-width="26" stroke-linejoin="round"/>`
  })(),
  question:
    `<path d="M190 204C190 160 220 132 258 132C298 132 324 160 324 194C324 228 300 242 280 256C264 267 256 280 256 304" fill="none" stroke="${W}" stroke-width="46" stroke-linecap="round"/>` +
    `<circle cx="256" cy="378" r="28" fill="${W}"/>`,
  bang: line([[256, 130], [256, 300]], W, 54) + `<circle cx="256" cy="378" r="30" fill="${W}"/>`,
  fire:
    `<path d="M262 104C292 168 356 206 356 290C356 352 312 400 256 400C200 400 156 356 156 298C156 250 184 216 206 190C210 222 222 240 238 248C238 196 246 148 262 104Z" fill="${W}"/>` +
    `<path d="M256 392C226 392 206 370 206 342C206 312 232 292 250 266C258 298 306 308 306 346C306 372 284 392 256 392Z" fill="${GREY}"/>`,
  clap:
    `<g transform="rotate(-20 238 400)"><rect x="176" y="176" width="96" height="224" rx="48" fill="${SHADE}"/></g>` +
    `<g transform="rotate(16 274 400)"><rect x="238" y="172" width="96" height="228" rx="48" fill="${W}"/>` +
    `<path d="M262 214V290M286 206V290M310 214V290" stroke="${GREY}" stroke-width="8" stroke-linecap="round"/></g>` +
    line([[180, 132], [160, 106]], GREY, 14) + line([[238, 112], [236, 80]], GREY, 14) + line([[296, 118], [312, 88]], GREY, 14),
}

function signSticker(id) {
  return svg(512, 512, `<defs>${tileDefs('s')}</defs>${roundedTile('s')}${SIGNS[id]}`, `signs ${id}`)
}

// Every sticker as { pack, id, text }, in the picker's order.
export function stickers() {
  const make = { walker: walkerSticker, planet: planetSticker, signs: signSticker }
  return Object.entries(PACKS).flatMap(([pack, ids]) => ids.map((id) => ({ pack, id, text: make[pack](id) })))
}
