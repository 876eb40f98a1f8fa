import { defineStore } from 'pinia'
import { ref } from 'vue'

import { isSelfChat } from './convId'
import { useChatStore } from './chatStore'
import { type ChatThemeRecord, mergeThemes } from './chatThemes'
import { buildHistoryBundle } from './historyBundle'
import { liveActive, type Position, shouldSendLive } from './liveLocation'
import type { Message } from './records'
import { MAX_SCHEDULE_AHEAD_MS, readScheduled, reconcileScheduled, SCHEDULED_KV, type ScheduledItem } from './scheduledList'
import { storeClient } from './storeClient'
import type { ScheduledCopy } from './engine/scheduling'
import { isApiError } from '../net/apiError'

export const THEMES_KV = 'chat_themes'
export const LIVE_KV = 'live_mine'
const THEME_BATCH = 300

export class LocationError extends Error {
  constructor(readonly code: 'denied' | 'unavailable') {
    super(code)
  }
}

/** A schedule refused before it reached the server; `code` names the reason. */
export class ScheduleRefusal extends Error {
  constructor(readonly code: 'offline' | 'bad_send_at') {
    super(code)
    this.name = 'ScheduleRefusal'
  }
}

/** How a cancel ended: cancelled, found already sent, or unknown to the server before its time. */
export type CancelOutcome = 'cancelled' | 'sent' | 'gone'

export interface LiveShare {
  id: string
  conv: string
  until: number
}

interface Watch {
  share: LiveShare
  watchId: number | null
  timer: ReturnType<typeof setTimeout> | null
  last?: { position: Position; at: number }
}

function geo(): Geolocation | null {
  return (globalThis.navigator as Navigator | undefined)?.geolocation ?? null
}

function toPosition(p: GeolocationPosition): Position {
  const { latitude: lat, longitude: lng, accuracy } = p.coords
  return Number.isFinite(accuracy) ? { lat, lng, acc: accuracy } : { lat, lng }
}

/** The current position: high accuracy, 15 s time-out, up to 30 s old. */
export function currentPosition(): Promise<Position> {
  const g = geo()
  if (!g) return Promise.reject(new LocationError('unavailable'))
  return new Promise((resolve, reject) => {
    g.getCurrentPosition(
      (p) => resolve(toPosition(p)),
      (err) => reject(new LocationError(err?.code === 1 ? 'denied' : 'unavailable')),
      { enableHighAccuracy: true, timeout: 15_000, maximumAge: 30_000 },
    )
  })
}

function readLive(v: unknown): { mine: LiveShare[]; stops: string[] } {
  const mine: LiveShare[] = []
  const stops: string[] = []
  if (!Array.isArray(v)) return { mine, stops }
  for (const e of v as unknown[]) {
    if (typeof e !== 'object' || e === null) continue
    const r = e as Record<string, unknown>
    if (typeof r.id !== 'string' || !r.id) continue
    if (r.conv === '' && r.until === 0) stops.push(r.id)
    else if (typeof r.conv === 'string' && typeof r.until === 'number') mine.push({ id: r.id, conv: r.conv, until: r.until })
  }
  return { mine, stops }
}

// Chat themes, my live-location shares and forwarded bundles.
export const useExtrasStore = defineStore('extras', () => {
  const themes = ref<Record<string, ChatThemeRecord>>({})
  const mine = ref<LiveShare[]>([])
  const stops = ref<string[]>([])
  const myPos = ref<Position | null>(null)
  const watches = new Map<string, Watch>()
  const scheduled = ref<ScheduledItem[]>([])
  let subscribed = false
  let sendingStops = false
  let reconciling: Promise<void> | null = null

  const client = () => storeClient()
  const engine = () => client().messenger

  async function saveThemes(): Promise<void> {
    await client().db?.setKV(THEMES_KV, Object.values(themes.value)).catch(() => {})
  }

  async function saveLive(): Promise<void> {
    const list = [...mine.value, ...stops.value.map((id) => ({ id, conv: '', until: 0 }))]
    await client().db?.setKV(LIVE_KV, list).catch(() => {})
  }

  async function init(): Promise<void> {
    const db = client().db
    const stored = await db?.getKV(THEMES_KV).catch(() => undefined)
    const map: Record<string, ChatThemeRecord> = {}
    mergeThemes(map, Array.isArray(stored) ? stored : [])
    themes.value = map
    // Shares do not survive a reload: each becomes a stop to send.
    const live = readLive(await db?.getKV(LIVE_KV).catch(() => undefined))
    stops.value = [...new Set([...live.stops, ...live.mine.map((s) => s.id)])]
    mine.value = []
    if (live.mine.length) await saveLive()
    void sendStops()
    scheduled.value = readScheduled(await db?.getKV(SCHEDULED_KV).catch(() => undefined))
    void reconcile()
    if (subscribed) return
    subscribed = true
    const c = client()
    c.on('lists', (delta) => {
      const d = delta as { themes?: unknown } | null
      if (mergeThemes(themes.value, d?.themes).length) void saveThemes()
    })
    c.on('chatTheme', (conv, theme, bg, ts) => {
      if (mergeThemes(themes.value, [{ conv, ts, theme, bg }]).length) void saveThemes()
    })
    c.on('event', (ev) => {
      if (ev.kind === 'devices_changed' && ev.user_id === client().user?.id) void resendThemes()
      else if (ev.kind === 'scheduled_sent') void onScheduledSent(ev.id, ev.ts)
      else if (ev.kind === 'scheduled_failed') void onScheduledFailed(ev.id, ev.reason)
    })
    c.on('connected', () => {
      void sendStops()
      void reconcile()
    })
  }

  // ---- scheduled messages ----

  async function saveScheduled(): Promise<void> {
    await client().db?.setKV(SCHEDULED_KV, scheduled.value).catch(() => {})
  }

  const findScheduled = (id: unknown) =>
    typeof id === 'string' || typeof id === 'number' ? scheduled.value.find((s) => s.id === String(id)) : undefined

  function dropScheduled(id: string): void {
    scheduled.value = scheduled.value.filter((s) => s.id !== id)
  }

  async function delivered(item: ScheduledItem, time: number): Promise<void> {
    // a plain copy: the list's reactive body cannot be stored as it is
    const copy = JSON.parse(JSON.stringify({ msg_id: item.msg_id, conv: item.conv, type: item.type, body: item.body })) as ScheduledCopy
    await engine()
      ?.scheduledDelivered?.(copy, time)
      .catch(() => {})
  }

  async function schedule(conv: string, type: string, body: Record<string, unknown>, sendAt: number): Promise<ScheduledItem> {
    const e = engine()
    const api = client().api
    if (!e?.scheduleMessage || !api.scheduleCreate) throw new ScheduleRefusal('offline')
    useChatStore().assertNoWhisper(conv)
    const now = Date.now()
    if (!Number.isFinite(sendAt) || sendAt <= now || sendAt > now + MAX_SCHEDULE_AHEAD_MS) throw new ScheduleRefusal('bad_send_at')
    const at = Math.floor(sendAt)
    const { id, msg_id } = await e.scheduleMessage(conv, type, body, at, (req) => api.scheduleCreate!({ ...req }))
    const item: ScheduledItem = { id, msg_id, conv, type, body, send_at: at, status: 'pending' }
    scheduled.value = [...scheduled.value, item]
    await saveScheduled()
    return item
  }

  /** Only a successful delete cancels; a message the server no longer knows after its time was sent. */
  async function cancel(id: string): Promise<CancelOutcome> {
    const api = client().api
    if (!api.scheduleCancel) throw new ScheduleRefusal('offline')
    try {
      await api.scheduleCancel(id)
    } catch (err) {
      if (!isApiError(err) || err.status !== 404) throw err
      const item = findScheduled(id)
      dropScheduled(id)
      await saveScheduled()
      if (item && item.send_at <= Date.now()) {
        await delivered(item, item.send_at)
        return 'sent'
      }
      return 'gone'
    }
    dropScheduled(id)
    await saveScheduled()
    return 'cancelled'
  }

  async function sendNow(id: string): Promise<void> {
    const api = client().api
    if (!api.scheduleUpdate) throw new ScheduleRefusal('offline')
    await api.scheduleUpdate(id, Date.now())
  }

  function scheduledFor(conv: string): ScheduledItem[] {
    return scheduled.value.filter((s) => s.conv === conv).sort((a, b) => a.send_at - b.send_at)
  }

  async function onScheduledSent(id: unknown, ts: unknown): Promise<void> {
    const item = findScheduled(id)
    if (!item) return
    dropScheduled(item.id)
    await saveScheduled()
    await delivered(item, typeof ts === 'number' && Number.isFinite(ts) ? ts : Date.now())
  }

  async function onScheduledFailed(id: unknown, reason: unknown): Promise<void> {
    const item = findScheduled(id)
    if (!item) return
    const next: ScheduledItem = { ...item, status: 'failed' }
    delete next.reason
    if (typeof reason === 'string' && reason) next.reason = reason
    scheduled.value = scheduled.value.map((s) => (s.id === item.id ? next : s))
    await saveScheduled()
  }

  /** Brings my list in line with the server's; one run at a time, failures ignored. */
  function reconcile(): Promise<void> {
    if (reconciling) return reconciling
    const run = reconcileOnce().finally(() => {
      if (reconciling === run) reconciling = null
    })
    reconciling = run
    return run
  }

  async function reconcileOnce(): Promise<void> {
    try {
      const api = client().api
      if (!scheduled.value.length || !client().socket?.connected || !api.scheduledList) return
      const before = scheduled.value
      const server = await api.scheduledList()
      const { kept, sent } = reconcileScheduled(before, server, Date.now())
      // an item scheduled while the list was on its way stays as it is
      const checked = new Set(before.map((s) => s.id))
      const keptById = new Map(kept.map((s) => [s.id, s]))
      scheduled.value = scheduled.value.flatMap((s) => keptById.get(s.id) ?? (checked.has(s.id) ? [] : [s]))
      await saveScheduled()
      for (const item of sent) await delivered(item, item.send_at)
    } catch {
      // tried again at the next connection
    }
  }

  async function resendThemes(): Promise<void> {
    const sync = engine()?.syncLists
    if (!sync) return
    const all = Object.values(themes.value)
    for (let i = 0; i < all.length; i += THEME_BATCH) {
      await sync.call(engine(), { themes: all.slice(i, i + THEME_BATCH) }).catch(() => {})
    }
  }

  function themeOf(conv: string): { theme: string; bg: string } {
    const r = themes.value[conv]
    return r && !r.deleted ? { theme: r.theme, bg: r.bg } : { theme: 'default', bg: 'none' }
  }

  async function setTheme(conv: string, theme: string, bg: string, forBoth: boolean): Promise<void> {
    const record: ChatThemeRecord =
      theme === 'default' && bg === 'none' ? { conv, ts: Date.now(), theme, bg, deleted: true } : { conv, ts: Date.now(), theme, bg }
    const changed = mergeThemes(themes.value, [record])
    if (!changed.length) return
    await saveThemes()
    const stored = themes.value[conv]!
    const e = engine()
    if (forBoth && conv.startsWith('u:') && !isSelfChat(conv, client().user?.id ?? '') && e?.sendMessage) {
      await e.sendMessage(conv, 'chat_theme', { theme: stored.theme, bg: stored.bg })
    } else {
      await e?.syncLists?.({ themes: [stored] }).catch(() => {})
    }
  }

  /** Messages of restricted chats are left out, as when forwarding. */
  async function sendHistory(list: Message[], targets: string[], nameOf: (user: string) => string): Promise<boolean> {
    const e = engine()
    if (!e?.sendMessage) return false
    const chat = useChatStore()
    const bundle = buildHistoryBundle(list.filter((m) => !chat.restricted(m.conv_id)), nameOf)
    if (!bundle) return false
    for (const target of targets) await e.sendMessage(target, 'history', { ...structuredClone(bundle) })
    return true
  }

  // ---- live location ----

  function isSharing(conv: string): boolean {
    const now = Date.now()
    return mine.value.some((s) => s.conv === conv && s.until > now)
  }

  const isLiveActive = (m: Message) => liveActive(m, Date.now())

  async function locateMe(): Promise<Position> {
    const p = await currentPosition()
    myPos.value = p
    return p
  }

  async function startLive(conv: string, durationMs: number): Promise<void> {
    const e = engine()
    if (!e?.startLive) throw new Error('offline')
    useChatStore().assertNoWhisper(conv)
    const position = await currentPosition()
    const m = await e.startLive(conv, position, durationMs)
    const until = typeof m.body.until === 'number' ? m.body.until : Date.now() + durationMs
    const share = { id: m.id, conv, until }
    mine.value = [...mine.value, share]
    await saveLive()
    watch(share, position)
  }

  function watch(share: LiveShare, first: Position): void {
    const w: Watch = { share, watchId: null, timer: null, last: { position: first, at: Date.now() } }
    watches.set(share.id, w)
    w.timer = setTimeout(() => void stopLive(share.id), Math.max(0, share.until - Date.now()))
    const g = geo()
    if (!g) return
    w.watchId = g.watchPosition(
      (p) => {
        const now = Date.now()
        if (now > share.until) {
          void stopLive(share.id)
          return
        }
        const position = toPosition(p)
        if (!shouldSendLive(w.last, position, now)) return
        w.last = { position, at: now }
        void engine()?.sendLiveUpdate?.(share.id, position).catch(() => {})
      },
      () => {},
      { enableHighAccuracy: true, maximumAge: 5_000 },
    )
  }

  function unwatch(id: string): Watch | undefined {
    const w = watches.get(id)
    if (!w) return undefined
    watches.delete(id)
    if (w.watchId !== null) geo()?.clearWatch(w.watchId)
    if (w.timer !== null) clearTimeout(w.timer)
    return w
  }

  async function stopLive(id: string): Promise<void> {
    const w = unwatch(id)
    mine.value = mine.value.filter((s) => s.id !== id)
    if (!stops.value.includes(id)) stops.value = [...stops.value, id]
    await saveLive()
    try {
      const stop = engine()?.stopLive
      if (!stop) return
      await stop.call(engine(), id, w?.last?.position)
      stops.value = stops.value.filter((s) => s !== id)
      await saveLive()
    } catch {
      // sent at the next connection
    }
  }

  /** Sends the stops one by one until the first failure. */
  async function sendStops(): Promise<void> {
    if (sendingStops) return
    sendingStops = true
    try {
      while (stops.value.length && client().socket?.connected) {
        const id = stops.value[0]!
        const stop = engine()?.stopLive
        if (!stop) return
        try {
          await stop.call(engine(), id)
        } catch {
          return
        }
        stops.value = stops.value.filter((s) => s !== id)
        await saveLive()
      }
    } finally {
      sendingStops = false
    }
  }

  function clear(): void {
    for (const id of [...watches.keys()]) unwatch(id)
    themes.value = {}
    mine.value = []
    stops.value = []
    myPos.value = null
    scheduled.value = []
  }

  return {
    themes,
    mine,
    stops,
    myPos,
    init,
    themeOf,
    setTheme,
    sendHistory,
    isSharing,
    isLiveActive,
    locateMe,
    startLive,
    stopLive,
    sendStops,
    scheduled,
    schedule,
    cancel,
    sendNow,
    scheduledFor,
    reconcile,
    clear,
  }
})
