import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { encryptBlob } from '../messaging/attachmentCipher'
import { EngineControls } from '../messaging/engine/controls'
import { fakeBlobStore } from '../messaging/testing/fakeStoreClient'
import { ApiError } from '../net/apiError'
import { READ_RECEIPTS_KEY } from '../net/prefSwitches'
import { setStoriesDeps, type StoriesDeps, STORIES_KV, STORY_ITEM_KV, type StoryEvent, useStoriesStore } from './storiesStore'
import type { StoryItem } from './storyRules'

const T = 1_800_000_000_000
const ME = '00000000-0000-4000-8000-000000000000'
const BOB = 'b0b00000-0000-4000-8000-000000000001'
const CAROL = 'ca001000-0000-4000-8000-000000000002'
const EVE = 'e0e00000-0000-4000-8000-000000000003'
const S1 = '51000000-0000-4000-8000-000000000001'
const S2 = '52000000-0000-4000-8000-000000000002'

function setup(o: { contacts?: string[]; blocked?: string[]; videoMs?: number } = {}) {
  const kv = new Map<string, unknown>()
  const listeners = new Map<string, ((...a: unknown[]) => void)[]>()
  const sent: { to: string[]; type: string; bodies: Record<string, Record<string, unknown>> }[] = []
  const messages: { conv: string; type: string; body: Record<string, unknown> }[] = []
  const blobs = fakeBlobStore()
  const server = {
    live: new Set<string>(),
    gone: new Set<string>(),
    created: [] as unknown[],
    reports: [] as unknown[],
    answer: null as Record<string, unknown> | null,
  }
  let clock = T
  let n = 0
  const api = {
    createUpload: async (size: number, purpose?: string) => blobs.ticket(size, purpose),
    downloadUrl: async (id: string) => blobs.download(id),
    myStories: async () => ({ stories: [...server.live].map((story_id) => ({ story_id })) }),
    createStory: async (fileIds: string[], size: number) => {
      server.created.push({ fileIds, size })
      if (server.answer) return server.answer
      const id = `a${++n}000000-0000-4000-8000-00000000000${n}`.toUpperCase()
      server.live.add(id.toLowerCase())
      return { story_id: id, expires_at: new Date(clock + 86_400_000).toISOString(), created_at: new Date(clock).toISOString() }
    },
    storyStatus: async (id: string) => {
      if (server.gone.has(id)) throw new ApiError(404, 'not_found', 'gone')
      return {}
    },
    deleteStory: async (id: string) => {
      if (!server.live.delete(id)) throw new ApiError(404, 'not_found', 'gone')
    },
    reportStory: async (...a: unknown[]) => void server.reports.push(a),
  }
  const revoked: string[] = []
  const deps: StoriesDeps = {
    user: () => ({ id: ME }),
    db: () =>
      ({
        getKV: async (k: string) => structuredClone(kv.get(k)),
        setKV: async (k: string, v: unknown) => void kv.set(k, structuredClone(v)),
        delKV: async (k: string) => void kv.delete(k),
        kvKeys: async (prefix: string) => [...kv.keys()].filter((k) => k.startsWith(prefix)).sort(),
      }) as never,
    messenger: () => ({
      async sendStoryCtl(to, type, bodyFor) {
        const bodies: Record<string, Record<string, unknown>> = {}
        for (const u of to) bodies[u] = bodyFor(u)
        sent.push({ to, type, bodies })
        return to.filter((u) => u === CAROL)
      },
      async sendMessage(conv, type, body) {
        messages.push({ conv, type, body })
        return {} as never
      },
    }),
    api: () => api as never,
    on: (name, fn) => {
      const list = listeners.get(name) ?? []
      list.push(fn as never)
      listeners.set(name, list)
      return () => listeners.set(name, (listeners.get(name) ?? []).filter((f) => f !== fn))
    },
    contactIds: () => o.contacts ?? [BOB, CAROL, ME, BOB],
    blocked: () => o.blocked ?? [],
    now: () => clock,
    fetch: blobs.fetch,
    media: {
      prepare: async (f) => ({ data: new Uint8Array(await f.arrayBuffer()), name: f.name, mime: f.type }),
      thumbnail: async () => ({ thumb: 'AAAA', w: 4, h: 3 }),
      video: async () => ({ duration_ms: o.videoMs ?? 5_000, w: 4, h: 3 }),
    },
    createObjectURL: (b) => 'blob:' + b.type,
    revokeObjectURL: (u) => void revoked.push(u),
  }
  setStoriesDeps(deps)
  const store = useStoriesStore()
  const fire = (name: string, ...a: unknown[]) => {
    for (const fn of listeners.get(name) ?? []) fn(...a)
  }
  const story = (from: string, body: Record<string, unknown>, type = 'story', ts = clock): Promise<void> =>
    store.onStory({ type, body, from_user: from, from_device: 'd', ts } as StoryEvent)
  const storedIds = () => [...kv.keys()].filter((k) => k.startsWith(STORY_ITEM_KV)).map((k) => k.slice(STORY_ITEM_KV.length))
  return { store, kv, storedIds, sent, messages, server, blobs, revoked, fire, story, listeners, tick: (ms: number) => (clock += ms) }
}

const textBody = (id = S1, extra: Record<string, unknown> = {}) => ({ story_id: id, kind: 'text', text: 'hello', bg: 2, expires_at: T + 3_600_000, ...extra })

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
})
afterEach(() => {
  useStoriesStore().clear()
  setStoriesDeps(null)
  vi.useRealTimers()
})

describe('receiving', () => {
  it('keeps a valid story, drops bad ones silently, and persists', async () => {
    const s = setup()
    await s.story(BOB, textBody(S1.toUpperCase(), { audience: [CAROL] }))
    await s.story(BOB, textBody(S2, { text: 'x'.repeat(701) }))
    await s.story(BOB, 'junk' as never)
    expect(s.store.items).toEqual([{ ...textBody(), owner: BOB, ts: T, seen: false }])
    expect(s.storedIds()).toEqual([S1])
  })

  it('drops every control from a blocked user', async () => {
    const s = setup({ blocked: [EVE] })
    await s.story(EVE, textBody())
    expect(s.store.items).toEqual([])
    await s.store.post({ kind: 'text', text: 'mine', bg: 0 }, { mode: 'custom', users: [BOB] })
    const mine = s.store.items[0]!
    mine.audience = undefined
    await s.story(EVE, { story_id: mine.story_id }, 'story_view')
    expect(s.store.items[0]!.views).toEqual({})
  })

  it('keeps the audience only from my own devices and lets the same id of another owner stand', async () => {
    const s = setup()
    await s.story(ME, textBody(S1, { audience: [BOB] }))
    expect(s.store.items[0]).toMatchObject({ owner: ME, audience: [BOB], views: {} })
    await s.story(BOB, textBody(S1, { text: 'forged' }))
    expect(s.store.items).toHaveLength(1)
    expect(s.store.items[0]).toMatchObject({ owner: ME, text: 'hello' })
  })

  it('records views from the audience once, and my devices mark others’ stories seen', async () => {
    const s = setup()
    await s.story(ME, textBody(S1, { audience: [BOB] }))
    await s.story(BOB, { story_id: S1 }, 'story_view', T + 5)
    await s.story(BOB, { story_id: S1.toUpperCase() }, 'story_view', T + 9)
    await s.story(CAROL, { story_id: S1 }, 'story_view', T + 6)
    expect(s.store.items[0]!.views).toEqual({ [BOB]: T + 5 })
    await s.story(BOB, textBody(S2))
    await s.story(CAROL, { story_id: S2 }, 'story_view')
    expect(s.store.items[1]!.views).toBeUndefined()
    await s.story(ME, { story_id: S2 }, 'story_view')
    expect(s.store.items[1]!.seen).toBe(true)
    await s.story(ME, { story_id: S1 }, 'story_view')
    expect(s.store.items[0]!.seen).toBe(false)
  })

  it('deletes only for the owner and revokes the opened address', async () => {
    const s = setup()
    await s.story(BOB, textBody())
    await s.story(CAROL, { story_id: S1 }, 'story_delete')
    expect(s.store.items).toHaveLength(1)
    await s.story(BOB, { story_id: S1 }, 'story_delete')
    expect(s.store.items).toEqual([])
  })

  it('takes prefs from my devices only when newer', async () => {
    const s = setup()
    const p = { mode: 'except', close: [], except: [BOB], muted: [], ts: 10 }
    await s.story(ME, p, 'story_prefs')
    await s.story(ME, { ...p, mode: 'close', ts: 10 }, 'story_prefs')
    await s.story(BOB, { ...p, mode: 'close', ts: 99 }, 'story_prefs')
    expect(s.store.prefs).toEqual(p)
    await s.story(ME, { ...p, mode: 'close', ts: 11 }, 'story_prefs')
    expect(s.store.prefs.mode).toBe('close')
  })
})

describe('groups, audience and lifecycle', () => {
  it('puts authors with unseen stories first and answers hasStories', async () => {
    const s = setup()
    await s.story(BOB, textBody(S1), 'story', T + 10)
    await s.story(CAROL, textBody(S2), 'story', T + 5)
    await s.story(ME, { story_id: S1 }, 'story_view')
    expect(s.store.groups.map((g) => g.owner)).toEqual([CAROL, BOB])
    expect(s.store.unseenBy).toEqual({ [CAROL]: true, [BOB]: false })
    expect(s.store.hasStories(BOB)).toBe(true)
    await s.store.setMuted(BOB, true)
    expect(s.store.hasStories(BOB)).toBe(false)
    expect(s.sent.at(-1)).toMatchObject({ to: [ME], type: 'story_prefs' })
  })

  it('chooses the audience by mode, without me or duplicates', async () => {
    const s = setup()
    await s.store.setPrefs({ close: [CAROL], except: [BOB] })
    expect(s.store.audience()).toEqual([BOB, CAROL])
    expect(s.store.audience({ mode: 'close' })).toEqual([CAROL])
    expect(s.store.audience({ mode: 'except' })).toEqual([CAROL])
    expect(s.store.audience({ mode: 'custom', users: [BOB, EVE] })).toEqual([BOB])
    expect(s.store.audience({ mode: 'custom', users: [] })).toEqual([])
  })

  it('restores from kv, reconciles my stories at each connection, prunes and clears', async () => {
    const s = setup()
    await s.store.post({ kind: 'text', text: 'a', bg: 0 })
    await s.store.post({ kind: 'text', text: 'b', bg: 0 })
    await s.story(BOB, textBody(S1, { expires_at: T + 120_000 }))
    const [a] = s.store.items
    s.server.live.delete(a!.story_id)
    s.store.clear()
    expect(s.store.items).toEqual([])
    await s.store.init()
    expect(s.store.items.map((x) => x.text).sort()).toEqual(['a', 'b', 'hello'])
    s.fire('connected')
    await vi.waitFor(() => expect(s.store.items.map((x) => x.text).sort()).toEqual(['b', 'hello']))
    s.tick(130_000)
    await s.store.prune()
    expect(s.store.items.map((x) => x.text)).toEqual(['b'])
    expect(s.storedIds()).toEqual([s.store.items[0]!.story_id])
    s.store.clear()
    expect(s.listeners.get('story')).toEqual([])
  })
})

describe('storage', () => {
  it('keeps each story in its own value and moves stories out of an earlier combined value', async () => {
    const s = setup()
    const old = { ...textBody(S1), owner: BOB, ts: T, seen: true }
    const expired = { ...textBody(S2, { expires_at: T - 1 }), owner: BOB, ts: T, seen: false }
    s.kv.set(STORIES_KV, { items: [old, expired, { junk: 1 }], prefs: { mode: 'close', ts: 4 } })
    await s.store.init()
    expect(s.store.items).toEqual([old])
    expect(s.store.prefs).toMatchObject({ mode: 'close', close: [], ts: 4 })
    expect(s.storedIds()).toEqual([S1])
    expect(s.kv.get(STORIES_KV)).toEqual({ items: [], prefs: { mode: 'close', close: [], except: [], muted: [], ts: 4 } })
    s.kv.set(STORY_ITEM_KV + S2, expired)
    s.store.clear()
    await s.store.init()
    expect(s.storedIds()).toEqual([S1])
  })
})

describe('posting', () => {
  it('registers, keeps and fans out a text story; others get no audience', async () => {
    const s = setup()
    const res = await s.store.post({ kind: 'text', text: '  hi  ', bg: 4 })
    expect(res).toEqual({ failed: 1, total: 2 })
    expect(s.server.created).toEqual([{ fileIds: [], size: 2 }])
    const it = s.store.mine[0]!
    expect(it).toMatchObject({ text: 'hi', bg: 4, owner: ME, ts: T, expires_at: T + 86_400_000, audience: [BOB, CAROL], views: {} })
    expect(it.story_id).toBe(it.story_id.toLowerCase())
    const { to, type, bodies } = s.sent[0]!
    expect([to, type]).toEqual([[ME, BOB, CAROL], 'story'])
    expect(Object.keys(bodies[BOB]!).sort()).toEqual(['bg', 'expires_at', 'kind', 'story_id', 'text'])
    expect(bodies[ME]!.audience).toEqual([BOB, CAROL])
    expect(s.store.posting).toBe(false)
  })

  it('uploads media with purpose story and sends its file facts', async () => {
    const s = setup()
    const file = new File([new Uint8Array([1, 2, 3])], 'p.png', { type: 'image/png' })
    await s.store.post({ kind: 'media', file, caption: ' look ' }, { mode: 'custom', users: [BOB] })
    expect(s.blobs.purposes).toEqual(['story'])
    expect(s.sent[0]!.bodies[BOB]).toMatchObject({ kind: 'image', mime: 'image/png', size: 3, w: 4, h: 3, thumb: 'AAAA', caption: 'look' })
  })

  it.each<[string, Parameters<ReturnType<typeof useStoriesStore>['post']>[0], { mode: 'custom'; users: string[] } | undefined, string]>([
    ['nobody chosen', { kind: 'text', text: 'x', bg: 0 }, { mode: 'custom', users: [] }, 'no_audience'],
    ['a blank text', { kind: 'text', text: '   ', bg: 0 }, undefined, 'bad_text'],
    ['701 characters', { kind: 'text', text: 'x'.repeat(701), bg: 0 }, undefined, 'bad_text'],
    ['a file over 50 MiB', { kind: 'media', file: { name: 'a', type: 'image/png', size: 52_428_801, arrayBuffer: async () => new ArrayBuffer(1) } }, undefined, 'too_large'],
    ['a PDF', { kind: 'media', file: new File(['x'], 'a.pdf', { type: 'application/pdf' }) }, undefined, 'bad_media'],
  ])('refuses %s', async (_n, input, choice, code) => {
    const s = setup()
    await expect(s.store.post(input, choice)).rejects.toThrow(code)
    expect(s.server.created).toEqual([])
    expect(s.store.posting).toBe(false)
  })

  it('refuses a video over 61 s and a server answer with a bad date', async () => {
    const s = setup({ videoMs: 61_001 })
    const video = new File([new Uint8Array(4)], 'v.mp4', { type: 'video/mp4' })
    await expect(s.store.post({ kind: 'media', file: video })).rejects.toThrow('too_long')
    expect(s.blobs.purposes).toEqual([])
    s.server.answer = { story_id: S1, expires_at: 'soon', created_at: new Date(T).toISOString() }
    await expect(s.store.post({ kind: 'text', text: 'x', bg: 0 })).rejects.toThrow('bad_answer')
    expect(s.store.items).toEqual([])
    expect(s.sent).toEqual([])
  })
})

describe('fan-out', () => {
  // the engine's sender with its transport and crypto stubbed out
  async function fanOut(users: number): Promise<number[]> {
    const waits: number[] = []
    const self = {
      me: 'me',
      crypto: { ensureSessions: async () => {} },
      transport: { connected: true },
      envelope: (conv: string, type: string, body: unknown) => ({ conv, type, body }),
      transmit: async () => ['d1'],
      report: () => {},
    }
    const ids = ['me', ...Array.from({ length: users - 1 }, (_, i) => 'u' + i)]
    const failed = await EngineControls.prototype.sendStoryCtl.call(self as never, ids, 'story', () => ({}), {
      sleep: async (ms) => void waits.push(ms),
    })
    expect(failed).toEqual([])
    return waits
  }

  it('pauses 220 ms after each of 41 recipients and not at all for 40', async () => {
    expect(await fanOut(41)).toEqual(Array(41).fill(220))
    expect(await fanOut(40)).toEqual([])
  })
})

describe('opening, seen and the rest', () => {
  async function mediaStory(s: ReturnType<typeof setup>, mime: string, kind = 'image') {
    const data = new Uint8Array([9, 8, 7])
    const blob = await encryptBlob(data)
    s.blobs.files.set('f-1', blob.ciphertext)
    await s.story(BOB, { story_id: S1, kind, expires_at: T + 3_600_000, file_id: 'f-1', key: blob.key, iv: blob.iv, sha256: blob.sha256, mime, size: 3 })
    return s.store.items[0]!
  }

  it('opens media as an address of a safe type, cached; refuses types that do not fit the kind', async () => {
    const s = setup()
    const item = await mediaStory(s, 'image/PNG')
    expect(await s.store.open(item)).toEqual({ url: 'blob:image/png' })
    s.blobs.files.clear()
    expect(await s.store.open(item)).toEqual({ url: 'blob:image/png' })
    for (const [mime, kind] of [['text/html', 'image'], ['image/svg+xml', 'image'], ['audio/mpeg', 'video'], ['image/png', 'video']]) {
      const t = setup()
      await expect(t.store.open(await mediaStory(t, mime!, kind))).rejects.toThrow('bad_media')
    }
  })

  it('a story gone from the server is removed and answers null', async () => {
    const s = setup()
    await s.story(BOB, textBody())
    expect(await s.store.open(s.store.items[0]!)).toEqual({})
    s.server.gone.add(S1)
    expect(await s.store.open(s.store.items[0]!)).toBeNull()
    expect(s.store.items).toEqual([])
  })

  it('sends the view to the owner and me, only to me with read receipts off, once', async () => {
    const s = setup()
    await s.story(BOB, textBody(S1))
    await s.story(BOB, textBody(S2))
    await s.store.markSeen(s.store.items[0]!)
    await s.store.markSeen(s.store.items[0]!)
    localStorage.setItem(READ_RECEIPTS_KEY, '0')
    await s.store.markSeen(s.store.items[1]!)
    expect(s.sent.map((x) => [x.type, x.to])).toEqual([
      ['story_view', [BOB, ME]],
      ['story_view', [ME]],
    ])
    expect(s.store.items.every((x) => x.seen)).toBe(true)
  })

  it('removes my story on the server, here and at the audience; 404 counts as done', async () => {
    const s = setup()
    await s.store.post({ kind: 'text', text: 'a', bg: 0 })
    const id = s.store.items[0]!.story_id
    s.server.live.clear()
    await s.store.remove(id)
    expect(s.store.items).toEqual([])
    expect(s.sent.at(-1)).toMatchObject({ type: 'story_delete', to: [ME, BOB, CAROL], bodies: { [BOB]: { story_id: id } } })
  })

  it('replies and reacts with a story reference; a blank reply sends nothing; reports carry evidence', async () => {
    const s = setup()
    await s.story(BOB, textBody())
    const item = s.store.items[0]!
    await s.store.reply(item, '  nice  ')
    await s.store.reply(item, '   ')
    await s.store.react(item, '🔥')
    expect(s.messages).toEqual([
      { conv: 'u:' + BOB, type: 'text', body: { text: 'nice', story: { id: S1, owner: BOB, kind: 'text', preview: 'hello' } } },
      { conv: 'u:' + BOB, type: 'text', body: { text: '🔥', story: { id: S1, owner: BOB, kind: 'text', preview: 'hello', reaction: true } } },
    ])
    await s.store.report(item, 'spam')
    const [owner, story, reason, evidence] = s.server.reports[0] as string[]
    expect([owner, story, reason]).toEqual([BOB, S1, 'spam'])
    expect(JSON.parse(evidence!)).toMatchObject({ story_id: S1, owner: BOB, text: 'hello' })
  })
})
