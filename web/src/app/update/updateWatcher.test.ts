import { afterEach, describe, expect, it, vi } from 'vitest'

import { UpdateWatcher, type FetchLike } from './updateWatcher'

function setup(current: string, answer: () => Promise<{ ok: boolean; text(): Promise<string> }>) {
  let now = 100_000
  const target = new EventTarget()
  const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState })
  const fetch = vi.fn<FetchLike>(() => answer())
  const onUpdate = vi.fn()
  const watcher = new UpdateWatcher({
    url: '/version.json',
    current,
    onUpdate,
    target: target as unknown as Window,
    doc: doc as unknown as Document,
    fetch,
    now: () => now,
  })
  return { watcher, target, doc, fetch, onUpdate, advance: (ms: number) => (now += ms) }
}

const settle = () => new Promise((r) => setTimeout(r, 0))
const json = (body: unknown) => async () => ({ ok: true, text: async () => JSON.stringify(body) })

afterEach(() => vi.useRealTimers())

describe('UpdateWatcher', () => {
  it('with the build "dev" never polls, ignores focus and reports nothing', async () => {
    vi.useFakeTimers()
    const s = setup('dev', json({ version: 'abc1234-20261219T000000Z' }))
    s.watcher.start()
    await vi.advanceTimersByTimeAsync(180_000)
    s.target.dispatchEvent(new Event('focus'))
    expect(s.fetch).not.toHaveBeenCalled()
    expect(await s.watcher.check()).toBeNull()  // a direct check still reads the file
    expect(s.fetch).toHaveBeenCalledTimes(1)
    expect(s.onUpdate).not.toHaveBeenCalled()
  })

  it('polls every minute, reports a new build once, and asks without cache for JSON', async () => {
    vi.useFakeTimers()
    const s = setup('old-build', json({ version: 'new-build', release: '1.01' }))
    s.watcher.start()
    s.watcher.start()  // a second start adds nothing
    await vi.advanceTimersByTimeAsync(60_000)
    expect(s.fetch).toHaveBeenCalledWith('/version.json', { cache: 'no-store', headers: { Accept: 'application/json' } })
    await vi.advanceTimersByTimeAsync(120_000)
    expect(s.fetch).toHaveBeenCalledTimes(3)
    expect(s.onUpdate.mock.calls).toEqual([['new-build']])
    s.watcher.stop()
    await vi.advanceTimersByTimeAsync(120_000)
    expect(s.fetch).toHaveBeenCalledTimes(3)
  })

  it('checks on focus only 10 s after the last check, and not while hidden', async () => {
    const s = setup('old', json({ version: 'old' }))
    s.watcher.start()
    await s.watcher.check()
    s.advance(5_000)
    s.target.dispatchEvent(new Event('focus'))
    expect(s.fetch).toHaveBeenCalledTimes(1)
    s.advance(5_000)
    s.doc.visibilityState = 'hidden'
    s.doc.dispatchEvent(new Event('visibilitychange'))
    expect(s.fetch).toHaveBeenCalledTimes(1)
    s.doc.visibilityState = 'visible'
    for (const name of ['focus', 'online', 'pageshow']) {
      s.target.dispatchEvent(new Event(name))
      await settle()
      s.advance(10_000)
    }
    s.doc.dispatchEvent(new Event('visibilitychange'))
    await settle()
    expect(s.fetch).toHaveBeenCalledTimes(5)
    s.watcher.stop()
    s.advance(60_000)
    s.target.dispatchEvent(new Event('focus'))
    expect(s.fetch).toHaveBeenCalledTimes(5)
  })

  it.each([
    ['a failed answer', async () => ({ ok: false, text: async () => '{"version":"x"}' })],
    ['not JSON', async () => ({ ok: true, text: async () => '<html>' })],
    ['no version', json({ release: '1.01' })],
    ['an empty version', json({ version: '' })],
    ['a version over 100 characters', json({ version: 'v'.repeat(101) })],
    ['a numeric version', json({ version: 7 })],
    ['null', json(null)],
    ['a network failure', async () => Promise.reject(new TypeError('offline'))],
    ['the running build', json({ version: 'current' })],
  ])('answers null for %s', async (_name, answer) => {
    const s = setup('current', answer)
    expect(await s.watcher.check()).toBeNull()
    expect(s.onUpdate).not.toHaveBeenCalled()
  })

  it('answers null to a check while one runs', async () => {
    let release: () => void = () => {}
    const answer = { ok: true, text: async () => '{"version":"new"}' }
    let first = true
    const s = setup('old', () => {
      if (!first) return Promise.resolve(answer)
      first = false
      return new Promise((r) => (release = () => r(answer)))
    })
    const running = s.watcher.check()
    expect(await s.watcher.check()).toBeNull()
    release()
    expect(await running).toBe('new')
    expect(s.fetch).toHaveBeenCalledTimes(1)
    expect(await s.watcher.check()).toBeNull()  // reported already
    expect(s.fetch).toHaveBeenCalledTimes(2)
  })
})
