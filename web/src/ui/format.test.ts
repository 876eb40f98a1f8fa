import { describe, expect, it } from 'vitest'

import { clockTime, dateTime, dayLabel, formatDuration, formatSize, listTime, timerLabel, timerUnit } from './format'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 - 1, '10 KB'],
    [10 * 1024, '10 KB'],
    [1024 * 1024 - 1, '1.0 MB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [104_857_584, '100 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [5000 * 1024 ** 3, '5000 GB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%d → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [499, '0:00'],
    [500, '0:01'],
    [7_000, '0:07'],
    [59_600, '1:00'],
    [750_000, '12:30'],
    [3_600_000, '60:00'],
    [-1, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d → %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text)
  })
})

describe('times', () => {
  const clock = { locale: 'en-GB', timeZone: 'Europe/Berlin' }
  const now = Date.UTC(2026, 11, 19, 10, 0) // Sat 19 Dec 2026, 11:00 in Berlin
  it.each([
    ['no message', undefined, ''],
    ['earlier today', Date.UTC(2026, 11, 19, 7, 5), '08:05'],
    ['just after local midnight', Date.UTC(2026, 11, 18, 23, 30), '00:30'],
    ['yesterday, late local evening', Date.UTC(2026, 11, 18, 22, 30), 'Fri'],
    ['5 days ago', now - 5 * 86_400_000, 'Mon'],
    ['exactly 6 days ago', now - 518_400_000, '13 Dec'],
    ['last year', Date.UTC(2025, 5, 1, 12), '1 Jun'],
  ])('list time: %s', (_name, ts, text) => {
    expect(listTime(ts, now, clock)).toBe(text)
  })

  it('shows 24-hour clock times, day labels with the year only when it differs, and date with time', () => {
    expect(clockTime(Date.UTC(2026, 0, 1, 23, 59), clock)).toBe('00:59')
    expect(dayLabel(Date.UTC(2026, 11, 18, 12), now, clock)).toBe('Fri 18 Dec')
    expect(dayLabel(Date.UTC(2025, 11, 18, 12), now, clock)).toBe('Thu, 18 Dec 2025')
    expect(dayLabel(Date.UTC(2026, 11, 18, 12), now, { locale: 'en-US', timeZone: 'UTC' })).toBe('Fri, Dec 18')
    expect(dateTime(Date.UTC(2026, 2, 4, 5, 6), clock)).toBe('4 Mar 2026 06:06')
  })
})

describe('timers', () => {
  const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}:${values.n}` : key)
  it.each([
    [0, null, 'timer.off'],
    [-60, null, 'timer.off'],
    [30, { unit: 's', n: 30 }, 'timer.short.s:30'],
    [90, { unit: 's', n: 90 }, 'timer.short.s:90'],
    [300, { unit: 'm', n: 5 }, 'timer.short.m:5'],
    [3_600, { unit: 'h', n: 1 }, 'timer.short.h:1'],
    [5_400, { unit: 'm', n: 90 }, 'timer.short.m:90'],
    [86_400, { unit: 'd', n: 1 }, 'timer.short.d:1'],
    [172_800, { unit: 'd', n: 2 }, 'timer.short.d:2'],
    [604_800, { unit: 'w', n: 1 }, 'timer.short.w:1'],
    [1_209_600, { unit: 'w', n: 2 }, 'timer.short.w:2'],
  ])('%d s', (seconds, unit, short) => {
    expect(timerUnit(seconds)).toEqual(unit)
    expect(timerLabel(t, seconds)).toBe(short)
  })

  it('gives the long form under timer.long', () => {
    expect(timerLabel(t, 7_200, 'long')).toBe('timer.long.h:2')
  })
})
