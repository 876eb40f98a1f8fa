// Checks of the web client's static files that run the same in Chromium and in the shell's page:
// each takes a function that evaluates an expression in the page and answers its JSON value.

import type { Page } from 'playwright-core'

type Evaluate = (expression: string) => Promise<unknown>

const stickers = [
  ['walker', 'wave'],
  ['planet', 'cool'],
  ['signs', 'clap'],
].map(([pack, id]) => [`/stickers/${pack}/${id}.svg`, 'image/svg+xml'] as const)

/** Paths and the content type each must be served with. */
export const STATIC_FILES: readonly (readonly [string, string])[] = [
  ['/manifest.webmanifest', 'application/manifest+json'],
  ['/favicon.svg', 'image/svg+xml'],
  ['/splash.svg', 'image/svg+xml'],
  ['/apple-touch-icon.png', 'image/png'],
  ['/icon.png', 'image/png'],
  ['/icon-192.png', 'image/png'],
  ['/icon-512.png', 'image/png'],
  ['/icon-maskable-512.png', 'image/png'],
  ['/intro-poster.jpg', 'image/jpeg'],
  ['/intro.mp4', 'video/mp4'],
  ['/intro.webm', 'video/webm'],
  ['/legal/privacy.html', 'text/html; charset=utf-8'],
  ['/legal/terms.html', 'text/html; charset=utf-8'],
  ['/legal/support.html', 'text/html; charset=utf-8'],
  ['/legal/delete-account.html', 'text/html; charset=utf-8'],
  ...stickers,
]

/** Status, type and size of each path, read with XMLHttpRequest (the shell's page has no fetch for its own files). */
export function fetchTypes(evaluate: Evaluate, paths: readonly string[]) {
  return evaluate(`Promise.all(${JSON.stringify(paths)}.map((path) => new Promise((resolve) => {
    const xhr = new XMLHttpRequest()
    xhr.open('GET', path)
    xhr.responseType = 'arraybuffer'
    xhr.onload = () => resolve({ path, status: xhr.status, type: xhr.getResponseHeader('content-type'), size: xhr.response.byteLength })
    xhr.onerror = () => resolve({ path, status: 0, type: null, size: 0 })
    xhr.send()
  })))`) as Promise<{ path: string; status: number; type: string | null; size: number }[]>
}

/** Plays one video file muted in a fresh element and answers whether its time moved on. */
export function playSource(page: Page, src: string) {
  return page.evaluate(playExpression(src)) as Promise<{ played: boolean; width: number; height: number; error?: string }>
}

export function playExpression(src: string): string {
  return `(async () => {
    const v = document.createElement('video')
    v.muted = true
    v.playsInline = true
    v.src = ${JSON.stringify(src)}
    document.body.append(v)
    try {
      await v.play()
      const end = Date.now() + 5000
      while (v.currentTime < 0.3 && Date.now() < end) await new Promise((r) => setTimeout(r, 50))
      return { played: v.currentTime >= 0.3, width: v.videoWidth, height: v.videoHeight }
    } catch (e) {
      return { played: false, width: v.videoWidth, height: v.videoHeight, error: String(e) }
    } finally {
      v.remove()
    }
  })()`
}

/**
 * Watches the intro overlay of a freshly loaded index page until its video has played for a
 * moment; answers what the overlay showed.
 */
export async function introPlayback(evaluate: Evaluate) {
  const end = Date.now() + 15_000
  let last: unknown
  while (Date.now() < end) {
    last = await evaluate(`(() => {
      const el = document.getElementById('intro')
      const v = el && el.querySelector('video')
      if (!el) return { gone: true }
      return {
        hasVideo: el.classList.contains('has-video'),
        playing: el.classList.contains('playing'),
        src: v ? v.currentSrc : '',
        time: v ? v.currentTime : 0,
        width: v ? v.videoWidth : 0,
        height: v ? v.videoHeight : 0,
      }
    })()`)
    const seen = last as { gone?: boolean; playing?: boolean; time?: number }
    if (seen.gone) break
    if (seen.playing && (seen.time ?? 0) > 0.2) return last as IntroSeen
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`the intro video did not play: ${JSON.stringify(last)}`)
}

export interface IntroSeen {
  hasVideo: boolean
  playing: boolean
  src: string
  time: number
  width: number
  height: number
}

/** How a legal page looks: its placeholders, how many are amber, whether it fits the window. */
export function legalPageLook(evaluate: Evaluate) {
  return evaluate(`(() => {
    const ph = [...document.querySelectorAll('.ph')]
    const icon = document.querySelector('header img')
    return {
      placeholders: ph.length,
      amber: ph.filter((e) => getComputedStyle(e).color === 'rgb(245, 158, 11)').length,
      overflow: document.documentElement.scrollWidth > window.innerWidth,
      icon: !!icon && icon.complete && icon.naturalWidth > 0,
      text: document.body.innerText.length,
    }
  })()`) as Promise<{ placeholders: number; amber: number; overflow: boolean; icon: boolean; text: number }>
}
