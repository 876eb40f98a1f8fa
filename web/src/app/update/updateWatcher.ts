import { readAssetText } from '../assets'

/** The part of a fetch answer the watcher reads. */
export interface FetchAnswer {
  ok: boolean
  text(): Promise<string>
}

export type FetchLike = (url: string, init: { cache: 'no-store'; headers: Record<string, string> }) => Promise<FetchAnswer>

export interface UpdateWatcherOptions {
  url: string
  current: string
  intervalMs?: number
  minGapMs?: number
  onUpdate: (version: string) => void
  target?: Pick<Window, 'addEventListener' | 'removeEventListener'>
  doc?: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'>
  fetch?: FetchLike
  now?: () => number
}

// The page's own files: fetch where the engine has it for them, else XMLHttpRequest.
const defaultFetch: FetchLike = (url, init) => {
  if (typeof globalThis.fetch === 'function' && typeof window !== 'undefined' && !window.__SHELL__) {
    return globalThis.fetch(url, init)
  }
  return readAssetText(`${url}?t=${Date.now()}`).then(
    (body) => ({ ok: true, text: async () => body }),
    () => ({ ok: false, text: async () => '' }),
  )
}

/** Reads the build file and reports a build other than the running one, each version once. */
export class UpdateWatcher {
  private timer: ReturnType<typeof setInterval> | null = null
  private last = 0
  private busy = false
  private found: string | null = null
  private readonly opts: Required<UpdateWatcherOptions>
  private readonly onFocus = () => {
    if (this.opts.doc.visibilityState === 'hidden') return
    if (this.opts.now() - this.last < this.opts.minGapMs) return
    void this.check()
  }

  constructor(options: UpdateWatcherOptions) {
    this.opts = {
      intervalMs: 60_000,
      minGapMs: 10_000,
      target: window,
      doc: document,
      fetch: defaultFetch,
      now: () => Date.now(),
      ...options,
    }
  }

  start(): void {
    if (this.timer !== null || this.opts.current === 'dev') return
    this.timer = setInterval(() => void this.check(), this.opts.intervalMs)
    for (const name of ['focus', 'online', 'pageshow']) this.opts.target.addEventListener(name, this.onFocus)
    this.opts.doc.addEventListener('visibilitychange', this.onFocus)
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer)
    this.timer = null
    for (const name of ['focus', 'online', 'pageshow']) this.opts.target.removeEventListener(name, this.onFocus)
    this.opts.doc.removeEventListener('visibilitychange', this.onFocus)
  }

  async check(): Promise<string | null> {
    if (this.busy) return null
    this.busy = true
    this.last = this.opts.now()
    try {
      const answer = await this.opts.fetch(this.opts.url, {
        cache: 'no-store',
        headers: { Accept: 'application/json' },
      })
      if (!answer.ok) return null
      const body: unknown = JSON.parse(await answer.text())
      const version = (body as { version?: unknown } | null)?.version
      if (typeof version !== 'string' || version.length < 1 || version.length > 100) return null
      if (this.opts.current === 'dev' || version === this.opts.current) return null
      if (version === this.found) return null
      this.found = version
      this.opts.onUpdate(version)
      return version
    } catch {
      return null
    } finally {
      this.busy = false
    }
  }
}
