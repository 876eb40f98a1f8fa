// The favicon and the square icons, all drawn from the mark.

import { svg } from './draw.mjs'
import { MARK, mark, planetDefs, roundedTile, tileDefs } from './mark.mjs'

export function favicon() {
  return svg(512, 512, `<defs>${tileDefs('f')}${planetDefs(MARK, 'f')}</defs>${roundedTile('f')}${mark('f')}`, 'Quvo')
}

// A full dark square; `scale` below 1 leaves the wider margin of the maskable icon.
export function squareIcon(scale = 1) {
  const drawn = mark('i')
  const inner = scale === 1 ? drawn : `<g transform="translate(256 256) scale(${scale}) translate(-256 -256)">${drawn}</g>`
  return svg(512, 512, `<defs>${tileDefs('i')}${planetDefs(MARK, 'i')}</defs><rect width="512" height="512" fill="url(#ibg)"/>${inner}`)
}
