import 'fake-indexeddb/auto'

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { SessionMessenger } from '../net/sessionParts'
import { LocalDb } from '../security/localDb'
import { useChatStore } from './chatStore'
import { type ChatThemeRecord, mergeThemes, themeStyle } from './chatThemes'
import { LocationError, useExtrasStore } from './extrasStore'
import { isHiddenCode, readHidden, sameBytes, useHiddenStore } from './hiddenStore'
import type { Message } from './records'
import { setStoreClient } from './storeClient'
import { fakeStoreClient } from './testing/fakeStoreClient'
import { addCustom, type CustomSticker, readCustom } from './v2miscStore'

describe('chat themes', () => {
  it('merges valid records that are newer; equal keeps the entry', () => {
    const map: Record<string, ChatThemeRecord> = { 'u:bob': { conv: 'u:bob', ts: 10, theme: 'ocean', bg: 'none' } }
    const changed = mergeThemes(map, [
      { conv: 'u:bob', ts: 10, theme: 'grape', bg: 'dots' },
      { conv: 'u:carol', ts: 5, theme: 'nope', bg: 'stars' },
      { conv: 'x:bad', ts: 5, theme: 'ocean', bg: 'none' },
      { conv: 'u:has space', ts: 5, theme: 'ocean', bg: 'none' },
      { conv: 'u:dave', ts: -1, theme: 'ocean', bg: 'none' },
      { conv: 'u:erin', ts: 7, theme: 'ocean', bg: 'dots', deleted: true },
      'junk',
    ])
    expect(changed.map((r) => r.conv)).toEqual(['u:carol', 'u:erin'])
    expect(map['u:bob']!.theme).toBe('ocean')
    expect(map['u:carol']).toEqual({ conv: 'u:carol', ts: 5, theme: 'default', bg: 'stars' })
    expect(map['u:erin']).toEqual({ conv: 'u:erin', ts: 7, theme: 'default', bg: 'none', deleted: true })
    expect(mergeThemes(map, [{ conv: 'u:erin', ts: 6, theme: 'sunset', bg: 'grid' }])).toEqual([])
  })

  it.each([
    ['ocean', 'none', false, { '--primary': '#1E88E5', '--bubble-mine': '#1E88E5', '--bubble-mine-text': '#FFFFFF', 'background-color': '#EAF3FC' }],
    ['graphite', 'none', true, { '--primary': '#455A64', '--bubble-mine': '#455A64', '--bubble-mine-text': '#FFFFFF', 'background-color': '#15191C' }],
    ['default', 'none', true, {}],
  ])('themeStyle %s/%s dark=%s', (theme, bg, dark, want) => {
    expect(themeStyle(theme, bg, dark)).toEqual(want)
  })

  it.each([
    ['forest', 'dots', true, "circle cx='4' cy='4' r='1.6' fill='%232E7D3233'", "width='24'"],
    ['default', 'grid', false, "stroke='%2300000022'", "d='M28 0H0V28'"],
    ['default', 'waves', true, "stroke='%23FFFFFF33' stroke-width='1.4'", "d='M0 10 Q15 0 30 10 T60 10'"],
    ['sunset', 'stars', false, "fill='%23E8590C22'", "cx='70' cy='56' r='1.1'"],
  ])('background %s/%s dark=%s', (theme, bg, dark, a, b) => {
    const image = themeStyle(theme, bg, dark)['background-image']!
    expect(image.startsWith('url("data:image/svg+xml,')).toBe(true)
    expect(image).toContain(a)
    expect(image).toContain(b)
    expect(image).not.toContain('#')
  })
})

describe('hidden chats', () => {
  it.each([
    ['abc', false],
    ['abcd', true],
    ['x'.repeat(32), true],
    ['x'.repeat(33), false],
    ['😀😀😀😀', true],
  ])('code %j valid=%s', (code, ok) => {
    expect(isHiddenCode(code)).toBe(ok)
  })

  it('reads the list only under a valid secret', () => {
    expect(readHidden({ secret: null, convs: ['u:a'] })).toEqual({ secret: null, convs: [] })
    expect(readHidden({ secret: { salt: 's', hash: 'h', iter: 0 }, convs: ['u:a'] }).convs).toEqual([])
    expect(readHidden({ secret: { salt: 's', hash: 'h', iter: 5 }, convs: ['u:a', 'u:a', 'x', 3, 'g:b'] })).toEqual({
      secret: { salt: 's', hash: 'h', iter: 5 },
      convs: ['u:a', 'g:b'],
    })
    expect(readHidden('junk')).toEqual({ secret: null, convs: [] })
  })

  it('compares every byte', () => {
    expect(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 2]))).toBe(true)
    expect(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 3]))).toBe(false)
    expect(sameBytes(new Uint8Array([1, 2]), new Uint8Array([1, 2, 0]))).toBe(false)
  })
})

describe('custom stickers', () => {
  const s = (id: string, data = 'd' + id): CustomSticker => ({ id, mime: 'image/png', data, added: 1 })
  it('a 51st pushes out the oldest; the same picture twice keeps one', () => {
    let list: CustomSticker[] = []
    for (let i = 0; i < 51; i++) list = addCustom(list, s('s' + i))
    expect(list).toHaveLength(50)
    expect(list[0]!.id).toBe('s50')
    expect(list.some((x) => x.id === 's0')).toBe(false)
    list = addCustom(list, s('new', 'ds10'))
    expect(list.filter((x) => x.data === 'ds10').map((x) => x.id)).toEqual(['new'])
    expect(list).toHaveLength(50)
  })

  it('reads stored entries, skipping malformed ones', () => {
    expect(readCustom([s('a'), { id: 1 }, null, s('b')]).map((x) => x.id)).toEqual(['a', 'b'])
    expect(readCustom('x')).toEqual([])
  })
})

describe('stores over the database', () => {
  let client: ReturnType<typeof fakeStoreClient>
  let db: LocalDb
  let sent: { conv: string; type: string; body: Record<string, unknown> }[]
  let stopped: string[]
  let updates: [string, unknown][]
  let stopFails: boolean
  let n = 0

  beforeEach(async () => {
    setActivePinia(createPinia())
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt'])
    db = await LocalDb.open(key, 'extras-' + ++n)
    client = fakeStoreClient({ db })
    sent = []
    stopped = []
    updates = []
    stopFails = false
    client.messenger = {
      handleFrame: () => {},
      onConnected: async () => {},
      flushOutbox: async () => {},
      syncPrefs: async () => {},
      sendMessage: async (conv: string, type: string, body: Record<string, unknown>) => {
        sent.push({ conv, type, body })
        return { id: 'L1', body } as unknown as Message
      },
      startLive: async (conv: string, p: { lat: number; lng: number }, ms: number) => {
        sent.push({ conv, type: 'live_location', body: { ...p, until: Date.now() + ms } })
        return { id: 'L1', body: { ...p, until: Date.now() + ms } } as unknown as Message
      },
      sendLiveUpdate: async (id: string, p: unknown) => void updates.push([id, p]),
      stopLive: async (id: string) => {
        if (stopFails) throw new Error('offline')
        stopped.push(id)
      },
      syncLists: async () => [],
    } as SessionMessenger
    setStoreClient(client)
  })
  afterEach(() => {
    setStoreClient(null)
    vi.unstubAllGlobals()
    db.db.close()
  })

  it('a hidden code is stored as a hash only and matches only itself', async () => {
    const hidden = useHiddenStore()
    await expect(hidden.setCode('abc')).rejects.toThrow('bad_code')
    await hidden.setCode('Café')
    await hidden.hide('u:bob')
    const stored = JSON.stringify(await db.getKV('hidden_chats'))
    expect(stored).not.toContain('Café')
    expect(await hidden.matches('Cafe\u0301')).toBe(true)
    expect(await hidden.matches('cafe')).toBe(false)
    setActivePinia(createPinia())
    const again = useHiddenStore()
    await again.init()
    expect(again.isHidden('u:bob')).toBe(true)
    await again.disable()
    expect(again.isHidden('u:bob')).toBe(false)
  }, 30_000)

  it('a default theme with no background is a deleted record that wins over an older coloured one', async () => {
    const extras = useExtrasStore()
    await extras.init()
    await extras.setTheme('u:bob', 'ocean', 'dots', true)
    expect(sent).toEqual([{ conv: 'u:bob', type: 'chat_theme', body: { theme: 'ocean', bg: 'dots' } }])
    await new Promise((r) => setTimeout(r, 2))
    await extras.setTheme('u:bob', 'default', 'none', false)
    const ts = extras.themes['u:bob']!.ts
    client.fire('lists', { themes: [{ conv: 'u:bob', ts: ts - 1, theme: 'grape', bg: 'grid' }] })
    expect(extras.themeOf('u:bob')).toEqual({ theme: 'default', bg: 'none' })
    expect(extras.themes['u:bob']!.deleted).toBe(true)
  })

  it('sends all my theme records again in batches of 300 when my devices change', async () => {
    const batches: number[] = []
    client.messenger!.syncLists = async (delta: Record<string, unknown>) => {
      batches.push((delta.themes as unknown[]).length)
      if (batches.length === 1) throw new Error('offline')
      return []
    }
    await db.setKV('chat_themes', Array.from({ length: 301 }, (_, i) => ({ conv: 'u:p' + i, ts: 1, theme: 'ocean', bg: 'none' })))
    const extras = useExtrasStore()
    await extras.init()
    client.fire('event', { kind: 'devices_changed', user_id: 'someone' })
    client.fire('event', { kind: 'devices_changed', user_id: 'me' })
    await vi.waitFor(() => expect(batches).toEqual([300, 1]))
  })

  it('sendHistory leaves out messages of restricted chats', async () => {
    const chat = useChatStore()
    chat.conversations['u:carol'] = { ...(await chat.ensureConversation('u:carol')), restrict: true }
    const m = (id: string, conv: string, text: string) =>
      ({ id, conv_id: conv, sender_user: 'x', sender_device: 'd', type: 'text', body: { text }, ts: 1, status: 'received' }) as Message
    const extras = useExtrasStore()
    expect(await extras.sendHistory([m('a', 'u:carol', 'locked')], ['u:dave'], () => 'X')).toBe(false)
    expect(await extras.sendHistory([m('a', 'u:carol', 'locked'), m('b', 'u:bob', 'free')], ['u:dave'], () => 'X')).toBe(true)
    expect(sent).toHaveLength(1)
    expect(JSON.stringify(sent[0]!.body)).not.toContain('locked')
  })

  it('shares a live location with a fake geolocation, stops it, and sends a failed stop on reconnect', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: 1_000_000 })
    let watcher: ((p: GeolocationPosition) => void) | null = null
    const pos = (lat: number, lng: number) => ({ coords: { latitude: lat, longitude: lng, accuracy: 5 } }) as GeolocationPosition
    vi.stubGlobal('navigator', {
      geolocation: {
        getCurrentPosition: (ok: (p: GeolocationPosition) => void) => ok(pos(50, 10)),
        watchPosition: (ok: (p: GeolocationPosition) => void) => {
          watcher = ok
          return 7
        },
        clearWatch: () => {},
      },
    })
    try {
      const extras = useExtrasStore()
      await extras.init()
      await extras.startLive('u:bob', 900_000)
      expect(extras.isSharing('u:bob')).toBe(true)
      vi.setSystemTime(1_003_000)
      watcher!(pos(50.001, 10))
      expect(updates).toHaveLength(0)
      vi.setSystemTime(1_006_000)
      watcher!(pos(50.00001, 10))
      expect(updates).toHaveLength(0)
      watcher!(pos(50.001, 10))
      expect(updates).toHaveLength(1)
      stopFails = true
      await extras.stopLive('L1')
      expect(extras.isSharing('u:bob')).toBe(false)
      expect(extras.stops).toEqual(['L1'])
      stopFails = false
      client.fire('connected')
      await vi.advanceTimersByTimeAsync(0)
      await new Promise((r) => setImmediate(r))
      await vi.advanceTimersByTimeAsync(0)
      expect(stopped).toEqual(['L1'])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a share left running at reload is stopped once connected; geolocation errors have codes', async () => {
    await db.setKV('live_mine', [{ id: 'L9', conv: 'u:bob', until: Date.now() + 60_000 }, { id: 'S1', conv: '', until: 0 }])
    client.socket.connected = false
    const extras = useExtrasStore()
    await extras.init()
    expect(extras.mine).toEqual([])
    expect(stopped).toEqual([])
    client.socket.connected = true
    await extras.sendStops()
    expect(stopped.sort()).toEqual(['L9', 'S1'])
    expect(await db.getKV('live_mine')).toEqual([])

    vi.stubGlobal('navigator', {
      geolocation: { getCurrentPosition: (_ok: unknown, fail: (e: { code: number }) => void) => fail({ code: 1 }) },
    })
    await expect(extras.locateMe()).rejects.toEqual(new LocationError('denied'))
    vi.stubGlobal('navigator', {})
    await expect(extras.startLive('u:bob', 900_000)).rejects.toMatchObject({ code: 'unavailable' })
  })
})
