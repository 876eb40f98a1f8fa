/** Row geometry of a virtual list: measured heights per key, estimates for the rest. */
export const FOLLOW_PX = 48
const IGNORE_PX = 0.5

export interface Range {
  start: number
  end: number
  before: number
  after: number
}

export class VirtualLayout {
  private heights = new Map<string, number>()
  private keys: string[] = []
  private index: Map<string, number> | null = null
  private offsets: number[] = [0]

  constructor(
    readonly estimate = 64,
    readonly overscan = 6,
  ) {}

  setKeys(keys: readonly string[]): void {
    const old = this.keys
    const n = Math.min(old.length, keys.length)
    let same = 0
    while (same < n && old[same] === keys[same]) same++
    this.keys = keys.slice()
    // keys added at the end extend the index and the offsets; any other change redoes them from there
    if (this.index && same === old.length) for (let i = same; i < keys.length; i++) this.index.set(keys[i]!, i)
    else this.index = null
    this.recompute(same)
  }

  private recompute(from = 0): void {
    const o = this.offsets
    o.length = this.keys.length + 1
    o[0] = 0
    for (let i = from; i < this.keys.length; i++) o[i + 1] = o[i]! + this.heightOf(this.keys[i]!)
  }

  heightOf(key: string): number {
    return this.heights.get(key) ?? this.estimate
  }

  get count(): number {
    return this.keys.length
  }

  get total(): number {
    return this.offsets[this.keys.length]!
  }

  offsetOf(index: number): number {
    return this.offsets[Math.max(0, Math.min(index, this.keys.length))]!
  }

  indexOf(key: string): number {
    this.index ??= new Map(this.keys.map((k, i) => [k, i]))
    return this.index.get(key) ?? -1
  }

  /** The first item whose bottom edge lies below y. */
  firstIndexAt(y: number): number {
    let lo = 0
    let hi = this.keys.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      if (this.offsets[mid + 1]! > y) hi = mid
      else lo = mid + 1
    }
    return lo
  }

  range(scrollTop: number, viewport: number): Range {
    const n = this.keys.length
    const first = this.firstIndexAt(scrollTop)
    const start = Math.max(0, first - this.overscan)
    const last = this.firstIndexAt(scrollTop + viewport)
    const end = Math.min(n, last + 1 + this.overscan)
    return { start, end, before: this.offsetOf(start), after: this.total - this.offsetOf(end) }
  }

  /**
   * Stores new measurements; returns how much the rows lying wholly above scrollTop grew, or null
   * when nothing changed.
   */
  measure(sizes: Iterable<[string, number]>, scrollTop: number): number | null {
    let first = -1
    let above = 0
    for (const [key, h] of sizes) {
      const i = this.indexOf(key)
      if (i < 0) continue
      const old = this.heights.get(key)
      if (old !== undefined && Math.abs(old - h) < IGNORE_PX) continue
      const prev = this.heightOf(key)
      if (this.offsets[i + 1]! <= scrollTop) above += h - prev
      this.heights.set(key, h)
      if (first < 0 || i < first) first = i
    }
    if (first < 0) return null
    this.recompute(first)
    return above
  }

  /** Scroll top that puts the item's top a third of the viewport below the top; null when unknown. */
  scrollTopFor(key: string, viewport: number): number | null {
    const i = this.indexOf(key)
    if (i < 0) return null
    return Math.max(0, this.offsetOf(i) - viewport / 3)
  }
}

export function atBottom(scrollTop: number, viewport: number, content: number): boolean {
  return content - (scrollTop + viewport) < FOLLOW_PX
}
