import { describe, expect, it } from 'vitest'

import { BadGrantError, parseGrant, parseGroupCallInfo } from './callGrant'

describe('call token answers', () => {
  it('takes defaults for odd limits and the device identity when none is named', () => {
    const g = parseGrant({ url: 'wss://m', token: 't', max_participants: '12', heartbeat_seconds: -3 }, 'me:d1')
    expect(g).toMatchObject({ identity: 'me:d1', max_participants: 8, heartbeat_seconds: 30, call: null })
    expect(parseGrant({ url: 'wss://m', token: 't', identity: 'x:y', max_participants: 4, heartbeat_seconds: 10 }, '')).toMatchObject({
      identity: 'x:y',
      max_participants: 4,
      heartbeat_seconds: 10,
    })
  })

  it.each([null, 'text', {}, { url: 'wss://m' }, { token: 't' }, { url: '', token: 't' }, { url: 'wss://m', token: 7 }])(
    'refuses %j without an address and a token',
    (raw) => {
      expect(() => parseGrant(raw, 'me:d1')).toThrow(BadGrantError)
    },
  )

  it.each<[unknown, unknown]>([
    [{ call_id: 7, media: 'video' }, null],
    [{ media: 'video' }, null],
    [null, null],
    [
      { call_id: 'c1', media: 'hologram', started_by: 5, participants: ['a', 3, 'b'] },
      { call_id: 'c1', media: 'audio', started_by: '', participants: ['a', 'b'] },
    ],
  ])('reads the running call %j', (raw, want) => {
    expect(parseGroupCallInfo(raw)).toEqual(want)
  })
})
