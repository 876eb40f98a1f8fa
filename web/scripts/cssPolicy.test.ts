import { describe, expect, it } from 'vitest'

// @ts-expect-error plain ES module without types
import { cssProblems, isGalleryFile } from './cssPolicy.mjs'

describe('cssProblems', () => {
  it.each([
    ['plain rules and logical properties', '.a{margin-inline:4px;color:var(--text)}', []],
    ['a has() selector', '.row:has(input:checked){color:red}', [':has(']],
    ['a container query', '@container side (min-width: 300px){.a{color:red}}', ['@container']],
    ['colour mixing', '.a{background:color-mix(in srgb,red 50%,blue)}', ['color-mix(']],
    [
      'all three at once',
      '.a:has(b){} @container (width>1px){} .c{color:color-mix(in srgb,red,blue)}',
      [':has(', '@container', 'color-mix('],
    ],
    ['only named in a comment', '/* no :has( or color-mix( here */ .a{}', []],
    ['a class merely named has', '.has-badge{}.container{}', []],
  ])('%s', (_name, css, found) => {
    const problems: string[] = cssProblems(css)
    expect(problems).toHaveLength(found.length)
    found.forEach((f, i) => expect(problems[i]).toContain(f))
  })
})

describe('isGalleryFile', () => {
  it.each([
    ['/gallery.html', true],
    ['/assets/gallery-Bx12.js', true],
    ['/gallery/index.html', true],
    ['/assets/index-Ab12.js', false],
    ['/assets/photogallery.png', false],
  ])('%s', (path, expected) => {
    expect(isGalleryFile(path)).toBe(expected)
  })
})
