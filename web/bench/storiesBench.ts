// Runs in Chromium (web/scripts/storiesBench.ts builds and drives it): times receiving stories into
// the sealed local store and rendering the strip, and leaves the figures in window.__bench.
import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick } from 'vue'

import { bytesToBase64 } from '../src/app/base64'
import { i18n } from '../src/app/i18n'
import StoryStrip from '../src/me/StoryStrip.vue'
import { setStoriesDeps, useStoriesStore } from '../src/me/storiesStore'
import type { StoryItem } from '../src/me/storyRules'
import { LocalDb } from '../src/security/localDb'

const STORIES = 2_000
const AUTHORS = 500
const ME = '00000000-0000-4000-8000-000000000000'

const uuid = (n: number, p = '5') => p + n.toString(16).padStart(7, '0') + '-0000-4000-8000-' + n.toString(16).padStart(12, '0')
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))]!

async function run(): Promise<Record<string, number>> {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
  const db = await LocalDb.open(key, 'stories-bench-' + Date.now())
  const now = Date.now()
  setStoriesDeps({
    user: () => ({ id: ME }),
    db: () => db,
    messenger: () => null,
    api: () => ({}) as never,
    on: () => () => {},
    contactIds: () => [],
    blocked: () => [],
    now: () => now,
  })
  const pinia = createPinia()
  setActivePinia(pinia)
  const stories = useStoriesStore()
  const thumb = bytesToBase64(new Uint8Array(3_000).fill(65))
  const b64 = (n: number) => bytesToBase64(new Uint8Array(n).fill(9))
  const times: number[] = []
  for (let i = 0; i < STORIES; i++) {
    const body =
      i % 2
        ? { story_id: uuid(i), kind: 'text', text: 'A story of a few words, number ' + i, bg: i % 8, expires_at: now + 86_000_000 }
        : { story_id: uuid(i), kind: 'image', file_id: 'f-' + i, key: b64(32), iv: b64(12), sha256: b64(32), mime: 'image/jpeg', size: 100_000, w: 1080, h: 1920, thumb, expires_at: now + 86_000_000 }
    const t = performance.now()
    await stories.onStory({ type: 'story', body, from_user: uuid(i % AUTHORS, 'a'), from_device: 'd', ts: now - i })
    times.push(performance.now() - t)
  }
  const figures: Record<string, number> = {
    stories: stories.items.length,
    receive_p50_ms: pct(times, 0.5),
    receive_p95_ms: pct(times, 0.95),
    receive_last100_p95_ms: pct(times.slice(-100), 0.95),
  }

  // the strip with one group per author
  const items: StoryItem[] = []
  for (let a = 0; a < AUTHORS; a++) {
    items.push({ story_id: uuid(a, 'b'), kind: 'text', text: 't', bg: 0, expires_at: now + 3_600_000, owner: uuid(a, 'c'), ts: now - a, seen: a % 3 === 0 })
  }
  stories.items = items
  const host = document.getElementById('app')!
  const t = performance.now()
  const app = createApp(StoryStrip).use(pinia).use(i18n)
  app.mount(host)
  await nextTick()
  figures.strip_render_ms = performance.now() - t
  figures.strip_entries = host.querySelectorAll('.strip .entry').length
  figures.strip_authors = stories.groups.length
  app.unmount()
  return figures
}

;(window as unknown as { __bench: Promise<Record<string, number>> }).__bench = run()
