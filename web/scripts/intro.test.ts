import { readFileSync } from 'node:fs'
import { join } from 'node:path'

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const source = readFileSync(join(import.meta.dirname, '../public/intro.js'), 'utf8')

const MARKUP = `
  <div id="intro">
    <video muted autoplay><source data-src="/intro.mp4" type="video/mp4" /><source data-src="/intro.webm" type="video/webm" /></video>
    <div class="progress"></div>
    <svg class="stage"></svg>
  </div>`

type Step = [at: number, what: 'ready' | 'playing' | 'ended' | 'error' | 'key']

interface Case {
  seen?: boolean
  reduced?: boolean
  events: Step[]
}

// Runs the controller against a stub video and answers when the overlay started to leave, when
// it was removed, and whether it showed the progress bar.
function run({ seen = false, reduced = false, events }: Case) {
  if (seen) localStorage.setItem('quvo.introSeen', '1')
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (q: string) => ({ matches: reduced && q.includes('reduced-motion') }) as MediaQueryList,
  )
  document.body.innerHTML = MARKUP
  new Function(source)()
  const intro = document.getElementById('intro')!
  const video = intro.querySelector('video')
  let out = -1
  let removed = -1
  let waited = false
  const queue = [...events].sort((a, b) => a[0] - b[0])
  for (let t = 0; t <= 21_000; t += 50) {
    while (queue.length && queue[0]![0] <= t) {
      const [, what] = queue.shift()!
      if (what === 'ready') window.dispatchEvent(new Event('quvo:ready'))
      else if (what === 'key') window.dispatchEvent(new KeyboardEvent('keydown', { key: 'x' }))
      else video?.dispatchEvent(new Event(what))
    }
    if (intro.classList.contains('waiting')) waited = true
    if (out < 0 && intro.classList.contains('out')) out = t
    if (removed < 0 && !intro.isConnected) removed = t
    vi.advanceTimersByTime(50)
  }
  return { out, removed, waited, introSeen: localStorage.getItem('quvo.introSeen') }
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  sessionStorage.clear()
  document.documentElement.className = ''
  vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue('maybe')
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined)
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('intro controller', () => {
  it.each<[string, Case, number, boolean]>([
    ['first visit plays the whole video even when ready early', { events: [[1000, 'ready'], [500, 'playing'], [8000, 'ended']] }, 8000, false],
    ['repeat visit leaves 1.5 s after the video starts', { seen: true, events: [[500, 'playing'], [1000, 'ready']] }, 2000, false],
    ['repeat visit, app later than the minimum: video plays on', { seen: true, events: [[500, 'playing'], [3000, 'ready']] }, 3000, false],
    ['video ended before the app: progress bar until ready', { seen: true, events: [[500, 'playing'], [2500, 'ended'], [4000, 'ready']] }, 4000, true],
    ['poster time is not counted', { seen: true, events: [[0, 'ready'], [3000, 'playing']] }, 4500, false],
    ['video error falls back to the vector stage for 2 s', { events: [[500, 'ready'], [1000, 'error']] }, 3000, false],
    ['no playing within 6 s falls back', { events: [[100, 'ready']] }, 8000, false],
    ['vector stage waits with the progress bar', { events: [[1000, 'error'], [5000, 'ready']] }, 5000, true],
    ['reduced motion holds the final frame 0.6 s', { reduced: true, events: [[100, 'ready']] }, 600, false],
    ['a key press leaves at once', { events: [[300, 'key']] }, 300, false],
    ['never ready: leaves after 20 s', { events: [[500, 'playing']] }, 20_000, false],
  ])('%s', (_name, c, outAt, waited) => {
    const r = run(c)
    expect(r.out).toBe(outAt)
    expect(r.waited).toBe(waited)
    expect(r.removed - r.out).toBeGreaterThanOrEqual(c.reduced ? 200 : 350)
    expect(r.removed - r.out).toBeLessThanOrEqual(c.reduced ? 250 : 400)
    expect(document.documentElement.classList.contains('intro-skip')).toBe(true)
  })

  it('remembers a fully seen video and skips the intro for the rest of the tab', () => {
    expect(run({ events: [[0, 'playing'], [100, 'ended'], [200, 'ready']] }).introSeen).toBe('1')
    document.documentElement.className = ''
    document.body.innerHTML = MARKUP
    new Function(source)()
    expect(document.getElementById('intro')).toBeNull()
    expect(document.documentElement.classList.contains('intro-skip')).toBe(true)
  })

  it('names the video sources only when the intro plays', () => {
    document.body.innerHTML = MARKUP
    new Function(source)()
    const srcs = [...document.querySelectorAll('source')].map((s) => s.getAttribute('src'))
    expect(srcs).toEqual(['/intro.mp4', '/intro.webm'])
  })

  it.each([
    ['stored dark', 'dark', false, 'dark'],
    ['stored light beats a dark system', 'light', true, 'light'],
    ['nothing stored follows a dark system', null, true, 'dark'],
    ['nothing stored, light system', null, false, 'light'],
  ])('theme: %s', (_name, stored, systemDark, want) => {
    if (stored) localStorage.setItem('quvo.theme', stored)
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (q: string) => ({ matches: systemDark && q.includes('dark') }) as MediaQueryList,
    )
    document.body.innerHTML = MARKUP
    new Function(source)()
    expect(document.documentElement.dataset.theme).toBe(want)
  })
})
