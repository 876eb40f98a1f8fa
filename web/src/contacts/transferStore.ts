import { defineStore } from 'pinia'
import { ref } from 'vue'

import { useChatStore } from '../messaging/chatStore'
import { previewCode } from '../messaging/preview'
import type { Message } from '../messaging/records'
import { useSettingsStore } from '../messaging/settingsStore'
import type { DeviceInfo } from '../net/apiTypes'
import { getClient } from '../net/client'
import type { MessageRecord } from '../security/localDb'
import { ArchiveImporter, type TransferDb, type TransferKind, type TransferSettings, writeArchive } from './transfer/archive'
import {
  buildCode,
  importKey,
  isTransferError,
  keyFromText,
  keyToText,
  newKeyBytes,
  parseTransferOffer,
  readCode,
  TransferError,
  type TransferOffer,
} from './transfer/code'
import { joinError, receiveArchive, sendArchive, type TransferRelay, waitForJoin } from './transfer/loops'
import { useVerifyStore } from './verifyStore'

export const KNOWN_DEVICES_KV = 'xfer_known_devices'
export const HISTORY_WINDOW_MS = 7_776_000_000
export const NEW_DEVICE_WINDOW_MS = 86_400_000

export type TransferPhase = 'idle' | 'qr' | 'scan' | 'sending' | 'receiving' | 'done' | 'error'

export interface HistoryPrimary {
  marked: string | null
  effective: string | null
}

export interface TransferApi extends TransferRelay {
  createTransfer(kind: string, toDevice?: string): Promise<{ id: string }>
  devices(): Promise<{ devices: DeviceInfo[] }>
  historyPrimary(): Promise<unknown>
  setHistoryPrimary(deviceId: string | null): Promise<unknown>
}

/** What the store needs from the rest of the client; tests put their own. */
export interface TransferDeps {
  api(): TransferApi
  db(): TransferDb | null
  userId(): string | null
  deviceId(): string
  /** Sends an offer to one device; null while no message engine runs. */
  sendOffer(): ((deviceId: string, offer: TransferOffer) => Promise<void>) | null
  /** Runs a database change in turn with the message engine's changes. */
  serial<T>(job: () => Promise<T>): Promise<T>
  flushChat(): Promise<void>
  reloadChat(): Promise<void>
  reloadVerified(): Promise<void>
  preview(m: MessageRecord): string
  readSettings(): TransferSettings
  applySettings(s: TransferSettings): void
  subscribe(on: {
    offer(offer: unknown, fromDevice: string): void
    connected(): void
    event(event: { kind?: unknown; user_id?: unknown }): void
  }): void
  now(): number
}

const pageDeps = (): TransferDeps => ({
  api: () => getClient().api,
  db: () => getClient().db,
  userId: () => getClient().user?.id ?? null,
  deviceId: () => getClient().deviceId,
  sendOffer() {
    const send = getClient().messenger?.sendTransferOffer
    return send ? (id, offer) => send.call(getClient().messenger, id, { ...offer }) : null
  },
  serial(job) {
    const m = getClient().messenger
    return m?.serially ? m.serially(job) : job()
  },
  flushChat: () => useChatStore().flushNow(),
  reloadChat: () => useChatStore().reloadFromDb(),
  async reloadVerified() {
    const verify = useVerifyStore()
    verify.clear()
    await verify.load()
  },
  preview: (m) => previewCode(m as unknown as Message, m.conv_id),
  readSettings() {
    const s = useSettingsStore()
    return { read_receipts: s.readReceipts, share_tz: s.shareTz, theme: s.themePref, locale: s.locale }
  },
  applySettings(v) {
    const s = useSettingsStore()
    if (v.read_receipts !== undefined) s.setReadReceipts(v.read_receipts)
    if (v.share_tz !== undefined) s.shareTz = v.share_tz
    if (v.theme !== undefined) s.themePref = v.theme as typeof s.themePref
    if (v.locale !== undefined) s.locale = v.locale
  },
  subscribe(on) {
    const c = getClient()
    c.on('xferOffer', on.offer)
    c.on('connected', on.connected)
    c.on('event', (e) => on.event(e as { kind?: unknown; user_id?: unknown }))
  },
  now: () => Date.now(),
})

let depsOverride: TransferDeps | null = null

/** Replaces what the store uses; call before the store is first used. */
export function setTransferDeps(deps: TransferDeps | null): void {
  depsOverride = deps
}

const errorCode = (e: unknown): string => {
  if (e instanceof TransferError) return e.code
  const code = (e as { code?: unknown } | null)?.code
  return e instanceof Error && e.name === 'ApiError' && typeof code === 'string' && code ? code : 'failed'
}

const parseTime = (v: unknown): number => (typeof v === 'string' ? Date.parse(v) : NaN)

function primaryOf(v: unknown): HistoryPrimary {
  const r = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>
  return {
    marked: typeof r.marked === 'string' ? r.marked : null,
    effective: typeof r.effective === 'string' ? r.effective : null,
  }
}

export const useTransferStore = defineStore('transfer', () => {
  const deps = depsOverride ?? pageDeps()
  const phase = ref<TransferPhase>('idle')
  const role = ref<'send' | 'receive'>('send')
  const kind = ref<TransferKind>('migrate')
  const qr = ref('')
  const done = ref(0)
  const total = ref(0)
  /** Messages left out because one alone did not fit into a chunk. */
  const skipped = ref(0)
  const error = ref('')
  const prompt = ref<DeviceInfo | null>(null)
  const primary = ref<HistoryPrimary>({ marked: null, effective: null })

  let generation = 0
  let sid: string | null = null
  let abort: AbortController | null = null
  let started = false
  let checking = false

  const running = () => phase.value === 'qr' || phase.value === 'sending' || phase.value === 'receiving'

  function reset(): void {
    phase.value = 'idle'
    qr.value = ''
    error.value = ''
    done.value = 0
    total.value = 0
    skipped.value = 0
    sid = null
    abort = null
  }

  /** Stops the running transfer: its loop ends, its session goes, nothing of it is shown. */
  function stop(): void {
    generation++
    abort?.abort()
    const gone = sid
    reset()
    if (gone) void deps.api().cancelTransfer(gone).catch(() => undefined)
  }

  /** A new transfer: whatever runs is stopped first. */
  function begin(): { gen: number; signal: AbortSignal } {
    if (running() || abort) stop()
    else reset()
    generation++
    abort = new AbortController()
    return { gen: generation, signal: abort.signal }
  }

  const current = (gen: number) => gen === generation

  function failed(gen: number, e: unknown): void {
    if (!current(gen) || isTransferError(e, 'cancelled')) return
    phase.value = 'error'
    error.value = errorCode(e)
    abort = null
    sid = null
  }

  function ready(): { db: TransferDb; user: string } {
    const db = deps.db()
    const user = deps.userId()
    if (!db || !user) throw new TransferError('not_ready')
    return { db, user }
  }

  async function send(gen: number, signal: AbortSignal, key: CryptoKey, since: number): Promise<void> {
    const { db, user } = ready()
    const id = sid!
    await waitForJoin(deps.api(), id, signal)
    if (!current(gen)) return
    phase.value = 'sending'
    await deps.flushChat()
    const records = writeArchive(db, {
      kind: kind.value,
      user,
      device: deps.deviceId(),
      since,
      settings: kind.value === 'migrate' ? deps.readSettings() : undefined,
    })
    const result = await sendArchive(deps.api(), id, key, records, {
      signal,
      onProgress(d, t) {
        if (!current(gen)) return
        done.value = d
        total.value = t
      },
    })
    if (!current(gen)) return
    skipped.value = result.droppedMsgs
    phase.value = 'done'
    sid = null
    abort = null
  }

  async function receive(gen: number, signal: AbortSignal, id: string, keyBytes: Uint8Array, k: TransferKind, from?: string): Promise<void> {
    const { db, user } = ready()
    role.value = 'receive'
    kind.value = k
    phase.value = 'receiving'
    sid = id
    let answer: unknown
    try {
      answer = await deps.api().joinTransfer(id)
    } catch (e) {
      const mapped = joinError(e)
      throw mapped instanceof TransferError ? mapped : new Error('failed')
    }
    const a = (answer ?? {}) as { kind?: unknown; from_device?: unknown }
    if (a.kind !== k || typeof a.from_device !== 'string' || (from !== undefined && a.from_device !== from)) {
      throw new TransferError('bad_archive')
    }
    await deps.flushChat()
    const importer = new ArchiveImporter(db, user, a.from_device, { kind: k, preview: deps.preview, serial: deps.serial })
    const key = await importKey(keyBytes)
    await receiveArchive(deps.api(), id, key, importer, {
      signal,
      joined: true,
      onProgress(p) {
        if (!current(gen)) return
        done.value = p.done
        total.value = p.total
      },
    })
    await deps.reloadChat()
    await deps.reloadVerified()
    if (k === 'migrate') deps.applySettings(importer.settings)
    if (!current(gen)) return
    phase.value = 'done'
    sid = null
    abort = null
  }

  async function startMigrate(): Promise<void> {
    if (phase.value !== 'idle' && phase.value !== 'done' && phase.value !== 'error') return
    const { gen, signal } = begin()
    role.value = 'send'
    kind.value = 'migrate'
    try {
      ready()
      const { id } = await deps.api().createTransfer('migrate')
      if (!current(gen)) {
        void deps.api().cancelTransfer(id).catch(() => undefined)
        return
      }
      sid = id
      const bytes = newKeyBytes()
      const key = await importKey(bytes)
      qr.value = buildCode(id, bytes)
      bytes.fill(0)
      phase.value = 'qr'
      await send(gen, signal, key, 0)
    } catch (e) {
      failed(gen, e)
    }
  }

  function startScan(): void {
    begin()
    role.value = 'receive'
    kind.value = 'migrate'
    phase.value = 'scan'
  }

  /** False when the text is not a transfer code; otherwise receives and answers once that ended. */
  async function scanned(text: string): Promise<boolean> {
    const code = readCode(text)
    if (!code) return false
    const { gen, signal } = begin()
    try {
      await receive(gen, signal, code.sid, code.key, 'migrate')
    } catch (e) {
      failed(gen, e)
    } finally {
      code.key.fill(0)
    }
    return true
  }

  async function loadPrimary(): Promise<void> {
    try {
      primary.value = primaryOf(await deps.api().historyPrimary())
    } catch {
      // the marks stay as they were
    }
  }

  async function setPrimary(deviceId: string | null): Promise<void> {
    primary.value = primaryOf(await deps.api().setHistoryPrimary(deviceId))
  }

  async function checkNewDevices(): Promise<void> {
    const db = deps.db()
    if (!db || checking || prompt.value) return
    checking = true
    try {
      await loadPrimary()
      const { devices } = await deps.api().devices()
      const known = await db.getKV<unknown>(KNOWN_DEVICES_KV)
      const ids = devices.map((d) => d.id)
      if (!Array.isArray(known)) {
        await db.setKV(KNOWN_DEVICES_KV, [...new Set(ids)])
        return
      }
      const me = deps.deviceId()
      const now = deps.now()
      const candidates = devices.filter((d) => {
        const created = parseTime(d.created_at)
        return d.id !== me && !known.includes(d.id) && now - created < NEW_DEVICE_WINDOW_MS
      })
      const next = [...new Set([...known.filter((id) => ids.includes(id as string)), ...ids])]
      await db.setKV(KNOWN_DEVICES_KV, next)
      if (primary.value.effective !== me || !candidates.length) return
      if (!prompt.value) prompt.value = candidates[0]!
    } catch {
      // tried again on the next connection or device change
    } finally {
      checking = false
    }
  }

  async function confirmHistory(): Promise<void> {
    const target = prompt.value
    prompt.value = null
    const sendOffer = deps.sendOffer()
    if (!target || !sendOffer) return
    const { gen, signal } = begin()
    role.value = 'send'
    kind.value = 'history'
    try {
      ready()
      const { id } = await deps.api().createTransfer('history', target.id)
      if (!current(gen)) {
        void deps.api().cancelTransfer(id).catch(() => undefined)
        return
      }
      sid = id
      const bytes = newKeyBytes()
      const key = await importKey(bytes)
      const since = deps.now() - HISTORY_WINDOW_MS
      const offer: TransferOffer = { sid: id, key: keyToText(bytes), kind: 'history', since }
      bytes.fill(0)
      await sendOffer(target.id, offer)
      if (!current(gen)) return
      phase.value = 'qr'
      await send(gen, signal, key, since)
    } catch (e) {
      failed(gen, e)
    }
  }

  function declineHistory(): void {
    prompt.value = null
  }

  function onOffer(body: unknown, fromDevice: string): void {
    if (running()) return
    const offer = parseTransferOffer(body)
    const keyBytes = offer ? keyFromText(offer.key) : null
    if (!offer || !keyBytes) return
    const { gen, signal } = begin()
    receive(gen, signal, offer.sid, keyBytes, 'history', fromDevice)
      .catch((e: unknown) => failed(gen, e))
      .finally(() => keyBytes.fill(0))
  }

  function cancel(): void {
    stop()
  }

  function close(): void {
    if (!running()) reset()
  }

  function clear(): void {
    stop()
    role.value = 'send'
    kind.value = 'migrate'
    prompt.value = null
    primary.value = { marked: null, effective: null }
  }

  async function init(): Promise<void> {
    if (!started) {
      started = true
      deps.subscribe({
        offer: onOffer,
        connected: () => void checkNewDevices(),
        event(e) {
          if (e.kind === 'devices_changed' && e.user_id === deps.userId()) void checkNewDevices()
        },
      })
    }
    await checkNewDevices()
  }

  return {
    phase,
    role,
    kind,
    qr,
    done,
    total,
    skipped,
    error,
    prompt,
    primary,
    init,
    clear,
    startMigrate,
    startScan,
    scanned,
    loadPrimary,
    setPrimary,
    checkNewDevices,
    confirmHistory,
    declineHistory,
    cancel,
    close,
    /** Handles an arriving offer; the client's `xferOffer` event calls it. */
    receiveOffer: onOffer,
  }
})
