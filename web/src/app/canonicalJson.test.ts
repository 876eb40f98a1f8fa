import { describe, expect, it } from 'vitest'

import { canonicalJson } from './canonicalJson'

describe('canonicalJson', () => {
  it('sorts members, drops undefined, keeps null and writes no white space', () => {
    expect(canonicalJson({ b: 1, a: undefined, c: null, d: [2, 'x'] })).toBe(
      '{"b":1,"c":null,"d":[2,"x"]}',
    )
    expect(canonicalJson({ d: [2, 'x'], c: null, b: 1 })).toBe(canonicalJson({ b: 1, c: null, d: [2, 'x'] }))
  })

  it.each([
    ['nested objects', { z: { y: 1, x: [{ b: true, a: false }] } }, '{"z":{"x":[{"a":false,"b":true}],"y":1}}'],
    ['UTF-16 code unit order', { 'é': 1, z: 2, Z: 3, '\u{1F600}': 4, '\uFFFF': 5 }, '{"Z":3,"z":2,"é":1,"\u{1F600}":4,"\uFFFF":5}'],
    ['string escapes', { k: 'a"b\\c\n\u0001' }, '{"k":"a\\"b\\\\c\\n\\u0001"}'],
    ['shortest numbers', [0.1, 1e21, -0, 5e-7], '[0.1,1e+21,0,5e-7]'],
    ['scalars', [true, false, null, ''], '[true,false,null,""]'],
    ['empty containers', { a: {}, b: [] }, '{"a":{},"b":[]}'],
    ['top-level scalar', 'key', '"key"'],
  ])('writes %s', (_name, value, want) => {
    expect(canonicalJson(value)).toBe(want)
  })

  const cyclic: Record<string, unknown> = {}
  cyclic.self = cyclic
  it.each([
    ['undefined at the top', undefined],
    ['undefined in an array', [1, undefined]],
    ['NaN', { n: Number.NaN }],
    ['Infinity', [Number.POSITIVE_INFINITY]],
    ['a bigint', { n: 1n }],
    ['a function', { f: () => 1 }],
    ['a Date', { d: new Date(0) }],
    ['bytes', { b: new Uint8Array(2) }],
    ['a cycle', cyclic],
  ])('refuses %s with a clear error', (_name, value) => {
    expect(() => canonicalJson(value)).toThrow(/^canonicalJson: cannot represent/)
  })

  it('accepts the same object twice when it is not a cycle', () => {
    const shared = { a: 1 }
    expect(canonicalJson({ x: shared, y: [shared] })).toBe('{"x":{"a":1},"y":[{"a":1}]}')
  })
})
