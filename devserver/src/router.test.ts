import { describe, expect, it } from 'vitest'

import { Router } from './router.ts'

describe('Router', () => {
  const router = new Router()
    .get('/v1/users/:id/devices', () => 'devices')
    .delete('/v1/devices/:id', () => 'revoke')

  it.each([
    ['GET', '/v1/users/a%2Fb/devices', { id: 'a/b' }],
    ['DELETE', '/v1/devices/d1', { id: 'd1' }],
  ])('matches %s %s and decodes the segment', (method, path, params) => {
    expect(router.match(method, path).params).toEqual(params)
  })

  it.each([
    ['GET', '/v1/devices/d1', 405, 'method_not_allowed'],
    ['GET', '/v1/users//devices', 404, 'not_found'],
    ['GET', '/v1/users/a/devices/x', 404, 'not_found'],
    ['GET', '/v1/users/%E0%A4%A/devices', 400, 'bad_request'],
  ])('refuses %s %s with %i', (method, path, status, code) => {
    expect(() => router.match(method, path)).toThrow(expect.objectContaining({ status, code }))
  })
})
