import { describe, expect, it } from 'vitest'

import { ApiError } from '../net/apiError'
import { SocketError } from '../net/socketError'
import { errorText } from './errorText'

const at = Date.UTC(2027, 0, 15, 12) / 1000

describe('errorText', () => {
  it.each([
    ['whisper code', { code: 'whisper_unsupported' }, 'This chat does not support whispers.'],
    [
      'code with reason',
      new ApiError(400, 'invalid_display_name', 'bad', { reason: 'length' }),
      'Name must be 1–32 characters.',
    ],
    [
      'code with a reason that has no text',
      new ApiError(400, 'invalid_display_name', 'bad', { reason: 'odd' }),
      'Display name must be 1–32 characters.',
    ],
    [
      'dated username refusal',
      new ApiError(429, 'username_change_too_soon', 'x', { retry_after: at }),
      `You can change your username again on ${new Date(at * 1000).toLocaleDateString('en')}.`,
    ],
    [
      'username refusal without a date',
      new ApiError(429, 'username_change_too_soon', 'x', {}),
      'You can change your username once every 30 days.',
    ],
    ['nameErrors before errors', new ApiError(409, 'username_taken', 'x'), 'This username is already taken.'],
    ['errors namespace', new ApiError(0, 'network', 'fetch failed'), 'Cannot reach the server. Check your connection.'],
    ['socket error', new SocketError('timeout', 'request timed out'), 'The server did not answer in time.'],
    ['plain error with a known code', Object.assign(new Error('x'), { code: 'offline' }), 'You are offline.'],
    ['server message for an unknown code', new ApiError(418, 'teapot', 'I am a teapot'), 'I am a teapot'],
    ['unknown code of a plain error', Object.assign(new Error('raw text'), { code: 'odd' }), 'Something went wrong. Please try again.'],
    ['error shaped like an ApiError is not one', Object.assign(new Error('raw server text'), { status: 418, code: 'teapot' }), 'Something went wrong. Please try again.'],
    ['plain failure', new Error('boom'), 'Something went wrong. Please try again.'],
    ['not an error at all', 'boom', 'Something went wrong. Please try again.'],
    ['null', null, 'Something went wrong. Please try again.'],
    ['numeric code', { code: 42 }, 'Something went wrong. Please try again.'],
  ])('%s', (_name, error, want) => {
    expect(errorText(error)).toBe(want)
  })
})
