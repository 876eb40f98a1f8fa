import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { resetFavicon, updateFavicon } from './unreadBadge'

describe('favicon badge', () => {
  let drawn: string[]
  let link: HTMLLinkElement

  beforeEach(() => {
    resetFavicon()
    drawn = []
    link = document.createElement('link')
    link.rel = 'shortcut icon'
    link.href = '/favicon.svg'
    document.head.append(link)
    const ctx = {
      drawImage: () => drawn.push('image'),
      beginPath: () => {},
      arc: (x: number, y: number, r: number) => drawn.push(`arc ${x},${y},${r}`),
      fill: () => drawn.push('fill ' + ctx.fillStyle),
      fillText: (text: string, x: number, y: number) => drawn.push(`text ${text} ${x},${y} ${ctx.font}`),
      fillStyle: '',
      font: '',
      textAlign: '',
      textBaseline: '',
    }
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as never)
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/png;base64,QQ==')
    vi.stubGlobal(
      'Image',
      class {
        onload: (() => void) | null = null
        onerror: (() => void) | null = null
        set src(_v: string) {
          queueMicrotask(() => this.onload?.())
        }
      },
    )
  })
  afterEach(() => {
    link.remove()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
  })

  it('draws "99+" small on a red disc, keeps the unbadged address, and restores it at 0', async () => {
    await updateFavicon(120)
    expect(link.getAttribute('href')).toBe('data:image/png;base64,QQ==')
    expect(link.dataset.base).toBe('/favicon.svg')
    expect(drawn).toEqual(['image', 'arc 46,18,18', 'fill #EF4444', 'text 99+ 46,19 bold 16px sans-serif'])
    drawn = []
    await updateFavicon(150)
    expect(drawn).toEqual([])
    await updateFavicon(7)
    expect(drawn.at(-1)).toBe('text 7 46,19 bold 22px sans-serif')
    await updateFavicon(0)
    expect(link.getAttribute('href')).toBe('/favicon.svg')
  })
})
