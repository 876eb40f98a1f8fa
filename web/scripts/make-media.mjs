// Writes the static files of web/public: marks, icons, the splash, the intro video and poster,
// the sticker packs, the web-app manifest and the legal page templates. Text files (SVG, JSON,
// HTML) come out byte for byte the same on every run; pictures are rendered from them with
// rsvg-convert and encoded with ffmpeg.
//
//   node web/scripts/make-media.mjs [--out DIR] [--text-only]

import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { favicon, squareIcon } from './media/icons.mjs'
import { legalPages } from './media/legal.mjs'
import { FPS, FRAMES, HEIGHT, TAGLINE, WIDTH, frame, splash } from './media/scene.mjs'
import { flattenToRgb } from './media/png.mjs'
import { stickers } from './media/stickers.mjs'

export const BACKGROUND = '#050506'

export function manifest() {
  const icon = (src, size, purpose) => ({ src, sizes: `${size}x${size}`, type: 'image/png', purpose })
  return (
    JSON.stringify(
      {
        name: 'Quvo',
        short_name: 'Quvo',
        description: TAGLINE,
        id: '/',
        start_url: '/',
        scope: '/',
        display: 'standalone',
        background_color: BACKGROUND,
        theme_color: BACKGROUND,
        icons: [
          icon('/icon-192.png', 192, 'any'),
          icon('/icon-512.png', 512, 'any'),
          icon('/icon-maskable-512.png', 512, 'maskable'),
        ],
      },
      null,
      2,
    ) + '\n'
  )
}

// Every text file, as path (under public/) and content.
export function textFiles() {
  const files = [
    ['favicon.svg', favicon()],
    ['splash.svg', splash()],
    ['manifest.webmanifest', manifest()],
  ]
  for (const s of stickers()) files.push([`stickers/${s.pack}/${s.id}.svg`, s.text])
  for (const [page, html] of Object.entries(legalPages())) files.push([`legal/${page}.html`, html])
  return files
}

// The maskable icon keeps the mark inside the central safe circle.
const ICONS = [
  ['apple-touch-icon.png', 180, 1],
  ['icon-192.png', 192, 1],
  ['icon-512.png', 512, 1],
  ['icon-maskable-512.png', 512, 0.7],
  ['icon.png', 1024, 1],
]

function render(svgFile, size, out) {
  execFileSync('rsvg-convert', ['-w', String(size[0]), '-h', String(size[1]), '-b', BACKGROUND, '-o', out, svgFile])
}

function write(out, rel, content) {
  const path = join(out, rel)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, content)
}

function pictures(out) {
  const work = mkdtempSync(join(tmpdir(), 'quvo-media-'))
  try {
    for (const [name, size, scale] of ICONS) {
      const src = join(work, `${name}.svg`)
      writeFileSync(src, squareIcon(scale))
      render(src, [size, size], join(work, name))
      write(out, name, flattenToRgb(readFileSync(join(work, name)), BACKGROUND))
    }
    for (let i = 0; i < FRAMES; i++) {
      const src = join(work, `f${i}.svg`)
      writeFileSync(src, frame(i))
      render(src, [WIDTH, HEIGHT], join(work, `f${String(i).padStart(3, '0')}.png`))
    }
    const frames = ['-y', '-loglevel', 'error', '-framerate', String(FPS), '-i', join(work, 'f%03d.png')]
    const common = ['-an', '-r', String(FPS), '-pix_fmt', 'yuv420p', '-map_metadata', '-1', '-fflags', '+bitexact']
    execFileSync('ffmpeg', [
      ...frames, ...common, '-c:v', 'libx264', '-profile:v', 'main', '-preset', 'veryslow', '-crf', '20',
      '-tune', 'animation', '-flags:v', '+bitexact', '-movflags', '+faststart', join(out, 'intro.mp4'),
    ])
    execFileSync('ffmpeg', [
      ...frames, ...common, '-c:v', 'libvpx-vp9', '-b:v', '0', '-crf', '32', '-row-mt', '1', '-threads', '1',
      '-deadline', 'good', '-cpu-used', '1', join(out, 'intro.webm'),
    ])
    // The poster is the first frame; ffmpeg's JPEG encoder writes baseline files.
    execFileSync('ffmpeg', [
      '-y', '-loglevel', 'error', '-i', join(work, 'f000.png'), '-frames:v', '1', '-pix_fmt', 'yuvj420p',
      '-q:v', '3', '-map_metadata', '-1', '-fflags', '+bitexact', '-flags:v', '+bitexact', join(out, 'intro-poster.jpg'),
    ])
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
}

export function makeMedia(out, { textOnly = false } = {}) {
  for (const [rel, content] of textFiles()) write(out, rel, content)
  if (!textOnly) pictures(out)
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2)
  const at = args.indexOf('--out')
  const out = at >= 0 ? args[at + 1] : fileURLToPath(new URL('../public', import.meta.url))
  makeMedia(out, { textOnly: args.includes('--text-only') })
  console.log(`make-media: wrote ${out}`)
}
