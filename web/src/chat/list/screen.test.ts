import { describe, expect, it } from 'vitest'

import { ApiError } from '../../net/apiError'
import { groupLoadLeaves, routeConv, typingLine } from './screen'

describe('chat screen rules', () => {
  it.each<[unknown, string | null]>([
    ['u:bob', 'u:bob'],
    ['g:team', 'g:team'],
    ['u%3Abob', null],
    ['u:100%', null],
    ['%E0%A4%A', null],
    ['', null],
    ['x:bob', null],
    ['u:', null],
    [undefined, null],
    [['g:a', 'g:b'], 'g:a'],
  ])('route %j', (param, want) => {
    expect(routeConv(param)).toBe(want)
  })

  it('marks a group left only on 403 or 404', () => {
    const cases: [unknown, boolean][] = [
      [new ApiError(403, 'forbidden', ''), true],
      [new ApiError(404, 'not_found', ''), true],
      [new ApiError(429, 'rate_limited', ''), false],
      [new ApiError(500, 'server', ''), false],
      [new ApiError(503, 'unavailable', ''), false],
      [new TypeError('Failed to fetch'), false],
      [new Error('timeout'), false],
    ]
    for (const [e, want] of cases) expect(groupLoadLeaves(e), String(e)).toBe(want)
  })

  it('names one or two typists and counts more, never me', () => {
    const t = (k: string, v?: Record<string, unknown>) => k + JSON.stringify(v ?? {})
    const name = (u: string) => u.toUpperCase()
    const plain = (x: string) => x.replace(/[\u2068\u2069]/g, '')
    expect(typingLine([], 'me', true, name, t)).toBe('')
    expect(typingLine(['me'], 'me', true, name, t)).toBe('')
    expect(plain(typingLine(['a', 'me'], 'me', true, name, t))).toBe('v13msg.typing.one{"name":"A"}')
    expect(plain(typingLine(['a', 'b'], 'me', true, name, t))).toBe('v13msg.typing.two{"a":"A","b":"B"}')
    expect(typingLine(['a', 'b', 'c'], 'me', true, name, t)).toBe('v13msg.typing.many{"n":3}')
    expect(typingLine(['a'], 'me', false, name, t)).toBe('')
    // names are isolated against the direction of the sentence around them
    expect(typingLine(['a'], 'me', true, name, t)).toContain('\u2068A\u2069')
  })
})
