import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'

import Icon from './Icon.vue'
import { ICONS, iconNode, isMirrored, MIRRORED } from './icons'

const NAMES =
  'chat location palette history arrow contacts me search send attach back more lock plus check checks clock alert ' +
  'reply copy undo x pin mute info users shield logout device share qr link trash edit globe ticket user-plus ban ' +
  'poll eye sun retry image file download flag external smile bookmark mic play pause forward video phone ' +
  'phone-missed timer select megaphone at settings phone-off video-off mic-off speaker screen screen-off ' +
  'switch-camera grid stage'

describe('icon set', () => {
  it('has exactly the named drawings, each distinct and made of plain shapes', () => {
    expect(Object.keys(ICONS).sort()).toEqual(NAMES.split(' ').sort())
    expect(Object.keys(ICONS)).toHaveLength(70)
    expect(new Set(Object.values(ICONS)).size).toBe(70)
    const shapes = new Set(['path', 'circle', 'rect', 'line', 'polyline', 'polygon', 'ellipse'])
    for (const node of Object.values(ICONS)) {
      expect(node.length).toBeGreaterThan(0)
      for (const [tag] of node) expect(shapes).toContain(tag)
    }
  })

  it.each([
    ['send', ICONS.send],
    ['user-plus', ICONS['user-plus']],
    ['nope', ICONS.info],
    ['', ICONS.info],
    ['toString', ICONS.info],
    ['__proto__', ICONS.info],
  ])('%s draws the right node', (name, node) => {
    expect(iconNode(name)).toBe(node)
  })

  it('mirrors only the six direction-bound drawings', () => {
    expect([...MIRRORED].sort()).toEqual(['back', 'forward', 'logout', 'reply', 'send', 'undo'])
    expect(Object.keys(ICONS).filter(isMirrored)).toHaveLength(6)
    expect(isMirrored('arrow')).toBe(false)
  })
})

describe('Icon', () => {
  it('draws a hidden 24 × 24 stroked svg in the text colour', () => {
    const w = mount(Icon, { props: { name: 'checks', size: 18 } })
    const svg = w.get('svg')
    expect(svg.attributes()).toMatchObject({
      viewBox: '0 0 24 24',
      width: '18',
      height: '18',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '1.8',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
    })
    expect(svg.findAll('path')).toHaveLength(ICONS.checks.length)
    expect(svg.classes()).not.toContain('mirrored')
  })

  it('marks mirrored drawings and falls back for unknown names', async () => {
    const w = mount(Icon, { props: { name: 'reply' } })
    expect(w.get('svg').classes()).toContain('mirrored')
    await w.setProps({ name: 'missing' })
    expect(w.get('svg').classes()).not.toContain('mirrored')
    expect(w.findAll('svg > *')).toHaveLength(ICONS.info.length)
  })
})
