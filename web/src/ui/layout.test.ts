import { describe, expect, it } from 'vitest'

import { createLayout } from './layout'

/** A media-query source whose window size and pointer can be changed while it runs. */
function fakeMedia(width: number, height: number, hover = true) {
  const lists: { query: string; list: MediaQueryList; listeners: ((e: { matches: boolean }) => void)[] }[] = []
  const evaluate = (query: string) => {
    const px = (re: RegExp) => Number(re.exec(query)?.[1])
    if (query.includes('hover')) return hover
    if (query.includes('min-width')) return width >= px(/min-width: (\d+)px/)
    if (query.includes('max-height')) return height <= px(/max-height: (\d+)px/)
    throw new Error(`unexpected query ${query}`)
  }
  const mm = (query: string) => {
    const entry = { query, listeners: [] as ((e: { matches: boolean }) => void)[], list: null as unknown as MediaQueryList }
    entry.list = {
      get matches() {
        return evaluate(query)
      },
      addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => entry.listeners.push(fn),
    } as unknown as MediaQueryList
    lists.push(entry)
    return entry.list
  }
  const resize = (w: number, h: number) => {
    width = w
    height = h
    for (const e of lists) for (const fn of e.listeners) fn({ matches: evaluate(e.query) })
  }
  return { mm, resize }
}

describe('createLayout', () => {
  it.each([
    ['desktop', 1440, 900, { wide: true, shortNarrow: false, asideWidth: 300 }],
    ['small desktop', 1100, 700, { wide: true, shortNarrow: false, asideWidth: 280 }],
    ['just wide', 1024, 480, { wide: true, shortNarrow: false, asideWidth: 280 }],
    ['narrow', 1023, 800, { wide: false, shortNarrow: false, asideWidth: 280 }],
    ['narrow and short', 800, 480, { wide: false, shortNarrow: true, asideWidth: 280 }],
    ['narrow at 500 high', 480, 500, { wide: false, shortNarrow: true, asideWidth: 280 }],
    ['narrow at 501 high', 480, 501, { wide: false, shortNarrow: false, asideWidth: 280 }],
  ])('%s (%i × %i)', (_name, w, h, expected) => {
    const l = createLayout(fakeMedia(w, h).mm)
    expect({ wide: l.wide.value, shortNarrow: l.shortNarrow.value, asideWidth: l.asideWidth.value }).toEqual(expected)
  })

  it('follows the window live and reads hover', () => {
    const media = fakeMedia(1280, 800, false)
    const l = createLayout(media.mm)
    expect(l.hover.value).toBe(false)
    media.resize(800, 480)
    expect([l.wide.value, l.shortNarrow.value, l.asideWidth.value]).toEqual([false, true, 280])
    media.resize(1300, 480)
    expect([l.wide.value, l.shortNarrow.value, l.asideWidth.value]).toEqual([true, false, 300])
  })

  it('counts as wide without media queries', () => {
    const l = createLayout(null)
    expect([l.wide.value, l.shortNarrow.value, l.asideWidth.value, l.hover.value]).toEqual([true, false, 300, true])
  })
})
