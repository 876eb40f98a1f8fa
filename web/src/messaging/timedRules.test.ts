import { describe, expect, it } from 'vitest'

import { applyTimer, ExpiryQueue, expiryDelay, timerUnit } from './expiry'
import { bearingDegrees, compassPoint, formatDistance, haversineMeters, liveActive, shouldSendLive } from './liveLocation'
import { TypingThrottle, TypingTracker } from './typing'

describe('typing', () => {
  it('sends "on" at 0, 4 and 8 s of continuous typing and one "off" when cleared', () => {
    const throttle = new TypingThrottle()
    const sent: [number, boolean][] = []
    for (let t = 0; t <= 10_000; t += 250) {
      const v = throttle.input('c', 'x'.repeat(t / 250 + 1), t)
      if (v !== undefined) sent.push([t, v])
    }
    for (const t of [10_100, 10_200]) {
      const v = throttle.input('c', '  ', t)
      if (v !== undefined) sent.push([t, v])
    }
    expect(sent).toEqual([[0, true], [4_000, true], [8_000, true], [10_100, false]])
    throttle.input('c', 'a', 20_000)
    throttle.sent('c')
    expect(throttle.input('c', 'ab', 20_001)).toBe(true)
  })

  it('forgets a typing user 6 s after the last "on"', () => {
    const tracker = new TypingTracker()
    expect(tracker.set('c', 'bob', true, 0)).toBe(true)
    tracker.set('c', 'amy', true, 2_000)
    expect(tracker.nextExpiry(0)).toBe(6_000)
    expect(tracker.active('c', 5_999)).toEqual(['bob', 'amy'])
    expect(tracker.active('c', 6_000)).toEqual(['amy'])
    expect(tracker.set('c', 'bob', false, 6_100)).toBe(false)
    expect(tracker.set('c', 'amy', false, 6_100)).toBe(true)
    expect(tracker.conversations()).toEqual([])
  })
})

describe('disappearing messages', () => {
  it('hands out due entries oldest first and restores from a stored list', () => {
    const q = new ExpiryQueue([{ id: 'b', conv: 'u:x', at: 20 }, { id: 'a', conv: 'u:x', at: 10 }, { id: 5, at: 1 }, { id: 'c', at: 'soon' }, null])
    expect(q.size).toBe(2)
    q.add({ id: 'd', conv: 'g:y', at: 100 })
    expect(q.next()).toBe(10)
    expect(q.due(20).map((e) => e.id)).toEqual(['a', 'b'])
    expect(q.toJSON()).toEqual([{ id: 'd', conv: 'g:y', at: 100 }])
    expect([expiryDelay(100, 99), expiryDelay(200_000, 0), expiryDelay(5_000, 0)]).toEqual([50, 60_000, 5_000])
  })

  it.each([[30, { n: 30, unit: 's' }], [300, { n: 5, unit: 'm' }], [86_400, { n: 1, unit: 'd' }], [604_800, { n: 1, unit: 'w' }], [90_000, { n: 25, unit: 'h' }]])(
    'timerUnit(%i)',
    (s, want) => expect(timerUnit(s)).toEqual(want),
  )

  it('lets an older timer message leave a newer timer alone', () => {
    const conv: { ttl?: number; ttl_ts?: number } = {}
    expect(applyTimer(conv, 30, 100)).toBe(true)
    expect(applyTimer(conv, 300, 50)).toBe(false)
    expect(conv).toEqual({ ttl: 30, ttl_ts: 100 })
    expect(applyTimer(conv, 0, 100)).toBe(true)
    expect(conv.ttl).toBe(0)
  })
})

describe('live location', () => {
  const paris = { lat: 48.8566, lng: 2.3522 }
  const london = { lat: 51.5074, lng: -0.1278 }

  it('measures distance and direction', () => {
    expect(haversineMeters(paris, london) / 1_000).toBeCloseTo(343.9, 0)
    expect(compassPoint(bearingDegrees(paris, london))).toBe('NW')
    expect([0, 22.4, 22.6, 359, 180].map(compassPoint)).toEqual(['N', 'N', 'NE', 'N', 'S'])
    expect([12.4, 999.4, 1_234, 9_999, 12_600].map(formatDistance)).toEqual(['12 m', '999 m', '1.2 km', '10.0 km', '13 km'])
  })

  it.each([
    ['the first position', undefined, paris, 0, true],
    ['under 5 s later', { position: paris, at: 0 }, london, 4_999, false],
    ['a small move within a minute', { position: paris, at: 0 }, { lat: 48.85661, lng: 2.3522 }, 30_000, false],
    ['a 10 m move', { position: paris, at: 0 }, { lat: 48.8567, lng: 2.3522 }, 5_000, true],
    ['a minute later without moving', { position: paris, at: 0 }, paris, 60_000, true],
  ])('shouldSendLive for %s', (_name, last, pos, now, want) => {
    expect(shouldSendLive(last, pos, now)).toBe(want)
  })

  it('knows whether a share is running', () => {
    const msg = { type: 'live_location', body: { ...paris, until: 1_000 }, ts: 0 }
    expect(liveActive(msg, 1_000)).toBe(true)
    expect(liveActive(msg, 1_001)).toBe(false)
    expect(liveActive({ ...msg, live_stopped: 500 }, 600)).toBe(false)
    expect(liveActive({ ...msg, body: {} }, 10)).toBe(false)
  })
})
