import { describe, expect, it } from 'vitest'

import {
  centred,
  clamp,
  encodeLadder,
  moveBy,
  outputSide,
  scaleOf,
  sourceSquare,
  wheelZoom,
  zoomAbout,
  type CropView,
  type Picture,
} from './cropGeometry'

const wide: Picture = { w: 4000, h: 3000 }

/** The picture point under a stage point. */
const under = (v: CropView, p: Picture, px: number, py: number) => {
  const s = scaleOf(v, p)
  return [(px - v.ox) / s, (py - v.oy) / s]
}

describe('crop geometry', () => {
  it('starts centred at zoom 1 with the shorter side filling the stage', () => {
    const v = centred(wide)
    expect(v.zoom).toBe(1)
    expect(scaleOf(v, wide)).toBeCloseTo(280 / 3000)
    expect(v.oy).toBeCloseTo(0)
    expect(v.ox).toBeCloseTo((280 - 4000 * (280 / 3000)) / 2)
    expect(sourceSquare(v, wide)).toMatchObject({ size: 3000, sy: 0 })
    expect(sourceSquare(v, wide).sx).toBeCloseTo(500)
  })

  it.each([
    ['past the left edge', 500, 0, 0],
    ['past the right edge', -5000, 280 - 4000 * (280 / 3000), 0],
    ['only vertically at zoom 1', 0, (280 - 4000 * (280 / 3000)) / 2, 0],
  ])('clamps a drag %s', (_, dx, ox, oy) => {
    const v = moveBy(centred(wide), wide, dx, 40)
    expect(v.ox).toBeCloseTo(ox)
    expect(v.oy).toBeCloseTo(oy)
  })

  it('keeps the point under the pointer while the wheel zooms in, until clamped', () => {
    let v = centred(wide)
    const before = under(v, wide, 100, 120)
    for (let i = 0; i < 5; i++) {
      v = wheelZoom(v, wide, -1, 100, 120)
      const now = under(v, wide, 100, 120)
      expect(now[0]).toBeCloseTo(before[0]!)
      expect(now[1]).toBeCloseTo(before[1]!)
    }
    expect(v.zoom).toBeCloseTo(1.1 ** 5)
    // zooming out at a corner: the edges win over the pointer
    const out = wheelZoom({ ...v, ox: 0, oy: 0 }, wide, 1, 270, 270)
    expect(out.ox).toBeLessThanOrEqual(0)
    expect(out.oy).toBeLessThanOrEqual(0)
    expect(out.ox).toBeGreaterThanOrEqual(280 - 4000 * scaleOf(out, wide))
    expect(out.oy).toBeGreaterThanOrEqual(280 - 3000 * scaleOf(out, wide))
  })

  it('limits the zoom to 1-4 and never uncovers the stage', () => {
    const big = zoomAbout(centred(wide), wide, 10)
    expect(big.zoom).toBe(4)
    const small = zoomAbout(big, wide, 0.2, 0, 0)
    expect(small.zoom).toBe(1)
    expect(small.oy).toBeCloseTo(0)
    expect(clamp({ ...small, ox: 10, oy: -9999 }, wide)).toMatchObject({ ox: 0, oy: 0 })
  })

  it.each([
    [wide, 1, 512],
    [{ w: 300, h: 200 }, 1, 200],
    [{ w: 300, h: 200 }, 4, 50],
    [{ w: 1, h: 1 }, 4, 1],
  ])('encodes %j at zoom %d as a square of %d pixels', (pic, zoom, side) => {
    const v = zoomAbout(centred(pic), pic, zoom)
    expect(outputSide(sourceSquare(v, pic).size)).toBe(side)
  })
})

describe('JPEG ladder', () => {
  const fake = (sizes: Record<number, number>) => {
    const asked: number[] = []
    const encode = async (q: number) => {
      asked.push(q)
      return new Blob([new Uint8Array(sizes[q] ?? 0)])
    }
    return { asked, encode }
  }

  it.each([
    ['fits at once', { 0.86: 1000 }, [0.86], 1000],
    ['steps down until it fits', { 0.86: 600_000, 0.75: 524_288 }, [0.86, 0.75], 524_288],
    ['keeps the last result when nothing fits', { 0.86: 900_000, 0.75: 800_000, 0.6: 700_000 }, [0.86, 0.75, 0.6], 700_000],
  ])('%s', async (_, sizes, asked, size) => {
    const f = fake(sizes)
    expect((await encodeLadder(f.encode)).size).toBe(size)
    expect(f.asked).toEqual(asked)
  })

  it('fails when the encoder gives nothing', async () => {
    await expect(encodeLadder(async () => null)).rejects.toThrow()
  })
})
