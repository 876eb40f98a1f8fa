import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'

import { errorText } from '../app/errorText'
import { SerialQueue } from '../app/serialQueue'
import { PRODUCT_NAME } from '../messaging/notifications'
import { ApiError } from '../net/apiError'
import { beforeSessionEnd } from '../net/authStore'
import { setCallPhaseSource } from '../net/lockStore'
import { BadGrantError, DEFAULT_MAX_PARTICIPANTS, type GroupCallInfo, parseGrant, parseGroupCallInfo } from './callGrant'
import { endedEntry, missedEntry } from './callLog'
import { CallMachine, type CallEffect, type CallPhase, type CallRecord, type EndReason } from './callMachine'
import { sendCallKey, sendCallSignal } from './callSend'
import { type CallMedia as MediaKind, validateCallSignal } from './callSignal'
import { type CallMedia, type CallsEnv, callsEnv } from './callsEnv'
import {
  CALL_KEY_TIMES,
  type CallKeyEffect,
  type E2eeStatus,
  e2eeStatus,
  type ErrorBurst,
  GroupCallKeys,
  keySlot,
  noteDecryptError,
  pruneBursts,
} from './groupCallKeys'
import type { DeviceKind, MediaTile, NetPath } from './mediaSession'

export type { CallTokenGrant, GroupCallInfo } from './callGrant'
export type { CallLogEntry } from './callLog'
export { formatCallDuration, isCallLogEntry } from './callLog'

export const CALL_TICK_MS = 1_000
export const ENDED_SCREEN_MS = 2_500
export const DEFAULT_HEARTBEAT_MS = 30_000
export const NET_PATH_REFRESH_MS = 5_000
/** Calls whose missed notice was shown, so a repeated invite does not toast again. */
const MISSED_KEPT = 32

const groupOf = (conv: string): string | null => (conv.startsWith('g:') ? conv.slice(2) : null)

function isSignalEvent(v: unknown): v is { conv: string; from_user: string; from_device: string; ts: number; body: unknown } {
  if (typeof v !== 'object' || v === null) return false
  const e = v as Record<string, unknown>
  return (
    typeof e.conv === 'string' &&
    typeof e.from_user === 'string' &&
    typeof e.from_device === 'string' &&
    typeof e.ts === 'number' &&
    Number.isFinite(e.ts)
  )
}

export const useCallsStore = defineStore('calls', () => {
  const env: CallsEnv = callsEnv()
  const client = env.client

  const phase = ref<CallPhase>('idle')
  const call = ref<CallRecord | null>(null)
  const endReason = ref<EndReason | null>(null)
  const tiles = shallowRef<MediaTile[]>([])
  const micOn = ref(false)
  const camOn = ref(false)
  const screenOn = ref(false)
  const reconnecting = ref(false)
  const audioBlocked = ref(false)
  const version = ref(0)
  const e2ee = ref<E2eeStatus>('ok')
  const failing = ref<string[]>([])
  const groupCalls = ref(new Map<string, GroupCallInfo | null>())
  const maxParticipants = ref(DEFAULT_MAX_PARTICIPANTS)
  const clock = ref(env.now())
  const duration = computed(() => {
    const at = call.value?.connectedAt
    if (phase.value !== 'active' || at === undefined) return 0
    return Math.max(0, Math.floor((clock.value - at) / 1000))
  })

  let machine: CallMachine | null = null
  let keeper: GroupCallKeys | null = null
  let members: Set<string> | null = null
  let membersAt = 0
  let heartbeatMs = DEFAULT_HEARTBEAT_MS
  let heartbeatAt = 0
  let mediaUpAt: number | null = null
  let session: CallMedia | null = null
  /** The call whose media was joined last; leaving concerns it even after the machine moved on. */
  let mediaCall: CallRecord | null = null
  let tickTimer: ReturnType<typeof setInterval> | null = null
  let endedTimer: ReturnType<typeof setTimeout> | null = null
  let bursts: Map<string, ErrorBurst> = new Map()
  let shown: { close(): void } | null = null
  const missedShown: string[] = []
  const sends = new Set<Promise<unknown>>()
  const signals = new SerialQueue()

  setCallPhaseSource(() => phase.value)

  /** The machine of the signed-in user, made anew when the user or device changes. */
  function currentMachine(): CallMachine | null {
    const user = client.user()
    if (!user) return null
    const device = client.deviceId()
    if (!machine || machine.me !== user.id || machine.myDevice !== device) {
      if (machine) dropCall()
      machine = new CallMachine(user.id, device, { now: env.now })
    }
    return machine
  }

  // ---- refresh and clock ----

  function refresh(): void {
    const m = machine
    phase.value = m?.phase ?? 'idle'
    call.value = m?.call ? { ...m.call, accepted: [...m.call.accepted] } : null
    endReason.value = m?.endReason ?? null
    const s = session
    if (s) {
      tiles.value = s.tiles()
      micOn.value = s.micOn
      camOn.value = s.camOn
      screenOn.value = s.screenOn
      audioBlocked.value = !s.canPlayAudio
    } else {
      tiles.value = []
      micOn.value = false
      camOn.value = false
      screenOn.value = false
      audioBlocked.value = false
    }
    const now = env.now()
    bursts = pruneBursts(bursts, now)
    const held = call.value
    const status =
      held?.group && keeper
        ? e2eeStatus(
            { group: true, waiting: keeper.waiting, mediaUpAt, remotes: s?.remoteCount() ?? 0, bursts },
            now,
          )
        : { status: 'ok' as const, failing: [] as string[] }
    // Media that arrives unencrypted is never played: its participant shows as undecryptable.
    const plain = tiles.value.filter((t) => !t.local && !t.encrypted).map((t) => t.identity)
    const all = [...new Set([...status.failing, ...plain])]
    e2ee.value = status.status === 'ok' && held?.group && plain.length ? 'decrypt_error' : status.status
    failing.value = all
    version.value++
    if (phase.value !== 'idle' && tickTimer === null) {
      clock.value = now
      tickTimer = setInterval(tick, CALL_TICK_MS)
    } else if (phase.value === 'idle' && tickTimer !== null) {
      clearInterval(tickTimer)
      tickTimer = null
    }
  }

  function tick(): void {
    clock.value = env.now()
    const m = machine
    if (m) run(m.tick())
    if (keeper) runKeys(keeper.tick())
    maintainGroup()
    refresh()
  }

  // ---- effects ----

  function run(effects: CallEffect[]): void {
    for (const e of effects) {
      switch (e.type) {
        case 'send':
          send(e.conv, e.body)
          break
        case 'join':
          void joinMedia(e.call)
          break
        case 'leave':
          leaveMedia(true)
          break
        case 'ring':
          ring(e.tone)
          break
        case 'missed':
          missed(e.call, e.from)
          break
        case 'ended':
          ended(e.call, e.reason)
          break
      }
    }
    refresh()
  }

  function send(conv: string, body: Parameters<typeof sendCallSignal>[2]): void {
    const ctx = client.sendContext()
    const job = (async () => {
      if (!ctx) throw new Error('not connected')
      await sendCallSignal(ctx, conv, body)
    })().catch((err: unknown) => {
      console.warn('call signal failed')
      if (body.kind !== 'invite') return
      env.fail(err)
      const m = machine
      if (m?.call?.callId === body.call_id && m.call.conv === conv) run(m.mediaFailed())
    })
    sends.add(job)
    void job.finally(() => sends.delete(job))
  }

  function ring(tone: 'incoming' | 'outgoing' | 'off'): void {
    env.ringer.set(tone)
    shown?.close()
    shown = null
    const held = machine?.call
    if (tone !== 'incoming' || !held || env.visible() || !env.notifyOn()) return
    const title = env.t(held.media === 'video' ? 'call.incomingVideo' : 'call.incomingAudio')
    const body = env.notifySender() ? env.displayName(held.caller) : PRODUCT_NAME
    shown = env.notify(title, body, 'quvo-call')
  }

  function writeLog(c: CallRecord, entry: ReturnType<typeof missedEntry>): void {
    env.addCallLog(c.conv, entry, c.caller, c.createdAt || env.now()).catch(() => console.warn('call log failed'))
  }

  function missed(c: CallRecord, from: string): void {
    const key = c.conv + '/' + c.callId
    if (missedShown.includes(key)) return
    missedShown.push(key)
    if (missedShown.length > MISSED_KEPT) missedShown.shift()
    env.toast(env.t('call.missedFrom', { name: env.displayName(from) }))
    writeLog(c, missedEntry(c))
  }

  function ended(c: CallRecord, reason: EndReason): void {
    const entry = endedEntry(c, reason, env.now())
    if (entry) writeLog(c, entry)
    stopEndedTimer()
    endedTimer = setTimeout(() => {
      endedTimer = null
      machine?.dismiss()
      refresh()
    }, ENDED_SCREEN_MS)
  }

  function stopEndedTimer(): void {
    if (endedTimer !== null) clearTimeout(endedTimer)
    endedTimer = null
  }

  // ---- media ----

  const stillCurrent = (m: CallMachine, c: CallRecord) =>
    machine === m && m.busy && m.call?.callId === c.callId && m.call.conv === c.conv

  async function joinMedia(c: CallRecord): Promise<void> {
    const m = machine
    if (!m) return
    mediaCall = c
    const gid = groupOf(c.conv)
    let mine: CallMedia | null = null
    try {
      const mod = await env.loadMedia()
      if (!mod.e2eeSupported()) throw new Error('e2ee_unsupported')
      const body: Record<string, unknown> = { conv: c.conv, call_id: c.callId }
      if (c.group) body.media = c.media
      const answer = await client.request('POST', '/v1/calls/token', body)
      if (!stillCurrent(m, c)) return
      const grant = parseGrant(answer, m.me + ':' + m.myDevice)
      closeSession()
      maxParticipants.value = grant.max_participants
      if (c.group && gid) {
        setGroupCall(gid, grant.call)
        heartbeatMs = grant.heartbeat_seconds * 1000
        heartbeatAt = env.now()
        keeper = new GroupCallKeys(grant.identity, {
          now: env.now,
          start: c.key ? { key: c.key, from: c.caller + ':' + c.callerDevice } : undefined,
        })
        members = null
        bursts = new Map()
        void fetchMembers(gid)
        run(m.admitted())
      }
      const s = mod.createSession(reportsFor(() => mine, c))
      mine = s
      session = s
      const held = keeper
      const key = c.group ? (held?.key ?? null) : c.key
      const index = held && held.gen > 0 ? keySlot(held.gen) : 0
      await s.connect(grant.url, grant.token, key, c.media === 'video', index)
      if (session !== s || !stillCurrent(m, c)) {
        if (session === s) session = null
        await s.close().catch(() => undefined)
        return
      }
      mediaUpAt = env.now()
      run(m.mediaConnected())
      updateRoster()
      run(m.remotesChanged(s.remoteCount()))
    } catch (err) {
      if (!stillCurrent(m, c)) {
        if (mine && session !== mine) void mine.close().catch(() => undefined)
        return
      }
      console.warn('call join failed')
      joinFailed(err, gid)
      run(m.mediaFailed())
    }
  }

  function joinFailed(err: unknown, gid: string | null): void {
    const code = err instanceof Error ? (err as { code?: unknown }).code ?? err.message : ''
    if (code === 'e2ee_unsupported') env.toast(env.t('call.unsupported'))
    else if ((err instanceof ApiError && err.status === 501) || err instanceof BadGrantError) {
      env.toast(env.t('call.unavailable'))
    } else if (code === 'call_in_progress') {
      env.toast(env.t('groupCall.inProgress'))
      if (gid) void refreshGroupCall(gid)
    } else if (code === 'call_full') env.toast(env.t('groupCall.full'))
    else env.toast(errorText(err))
  }

  function reportsFor(self: () => CallMedia | null, c: CallRecord) {
    const mine = () => {
      const s = self()
      return s !== null && s === session
    }
    return {
      connected: () => undefined,
      changed: () => {
        if (!mine()) return
        updateRoster()
        const m = machine
        if (m) run(m.remotesChanged(session?.remoteCount() ?? 0))
      },
      disconnected: () => {
        if (!mine()) return
        const m = machine
        if (m) run(m.mediaFailed())
      },
      encryptionError: (_message: string, identity: string | null) => {
        if (!mine()) return
        console.warn('call e2ee error')
        if (c.group && identity) {
          bursts = noteDecryptError(bursts, identity, env.now())
          refresh()
        }
      },
      reconnecting: (flag: boolean) => {
        if (!mine()) return
        reconnecting.value = flag
        refresh()
      },
    }
  }

  function closeSession(): void {
    const s = session
    session = null
    reconnecting.value = false
    if (s) void s.close().catch(() => undefined)
  }

  function leaveMedia(onServer: boolean): void {
    closeSession()
    const c = mediaCall
    const gid = c ? groupOf(c.conv) : null
    if (onServer && c?.group && gid && keeper) {
      client
        .request('POST', '/v1/calls/leave', { conv: c.conv, call_id: c.callId })
        .catch(() => undefined)
        .then(() => refreshGroupCall(gid))
        .catch(() => undefined)
    }
    if (onServer) {
      keeper = null
      members = null
      bursts = new Map()
      mediaUpAt = null
      mediaCall = null
    }
  }

  // ---- group calls ----

  function setGroupCall(gid: string, info: GroupCallInfo | null): void {
    const next = new Map(groupCalls.value)
    next.set(gid, info)
    groupCalls.value = next
  }

  async function refreshGroupCall(gid: string): Promise<GroupCallInfo | null> {
    try {
      const answer = (await client.request('GET', `/v1/groups/${encodeURIComponent(gid)}/call`)) as { call?: unknown }
      const info = parseGroupCallInfo(answer?.call)
      setGroupCall(gid, info)
      return info
    } catch {
      return groupCalls.value.get(gid) ?? null
    }
  }

  async function fetchMembers(gid: string): Promise<void> {
    membersAt = env.now()
    try {
      const ids = await client.memberIds(gid, true)
      const c = mediaCall
      if (!keeper || !c || groupOf(c.conv) !== gid) return
      members = new Set(ids)
      updateRoster()
      refresh()
    } catch {
      // the roster keeps the last list
    }
  }

  function updateRoster(): void {
    const s = session
    const k = keeper
    if (!s || !k) return
    const known = members
    // Before the first member list everybody else would look ineligible, and a lone leader keys
    // at once: wait for the list.
    if (!known) return
    runKeys(k.setRoster(s.roster(), (user) => known.has(user)))
  }

  function runKeys(effects: CallKeyEffect[]): void {
    const c = mediaCall
    for (const e of effects) {
      if (e.type === 'install') {
        try {
          session?.installKey(e.key, keySlot(e.gen), CALL_KEY_TIMES.keySwitchDelayMs)
        } catch {
          console.warn('install key')
        }
      } else if (c) {
        const ctx = client.sendContext()
        const body = { call_id: c.callId, kind: 'key' as const, media: c.media, e2ee_key: e.key, key_gen: e.gen }
        if (!ctx) console.warn('send call key')
        else sendCallKey(ctx, c.conv, body, e.identities).catch(() => console.warn('send call key'))
      }
    }
  }

  function maintainGroup(): void {
    const m = machine
    const c = mediaCall
    const gid = c ? groupOf(c.conv) : null
    if (!m?.busy || !c?.group || !gid || !keeper || !session) return
    const now = env.now()
    if (now - membersAt >= CALL_KEY_TIMES.memberRefreshMs) void fetchMembers(gid)
    if (now - heartbeatAt >= heartbeatMs) {
      heartbeatAt = now
      client
        .request('POST', '/v1/calls/heartbeat', { conv: c.conv, call_id: c.callId })
        .then((answer) => setGroupCall(gid, parseGroupCallInfo((answer as { call?: unknown } | null)?.call)))
        .catch(() => undefined)
    }
  }

  // ---- inputs ----

  function onSignal(raw: unknown): void {
    void signals.run(() => handleSignal(raw)).catch(() => undefined)
  }

  async function handleSignal(raw: unknown): Promise<void> {
    if (!isSignalEvent(raw)) return
    const body = validateCallSignal(raw.body)
    const m = currentMachine()
    if (!body || !m) return
    if (env.blocked(raw.from_user)) return
    const gid = groupOf(raw.conv)
    if (gid && raw.from_user !== m.me) {
      let ids = await client.memberIds(gid, false).catch(() => [] as string[])
      if (!ids.includes(raw.from_user)) ids = await client.memberIds(gid, true).catch(() => [] as string[])
      if (!ids.includes(raw.from_user)) return
      if (machine !== m) return
    }
    const ev = { conv: raw.conv, from_user: raw.from_user, from_device: raw.from_device, ts: raw.ts, body }
    if (body.kind === 'key') {
      const held = m.call
      if (
        keeper &&
        held?.group &&
        m.busy &&
        held.callId === body.call_id &&
        held.conv === raw.conv &&
        body.e2ee_key &&
        body.key_gen
      ) {
        runKeys(keeper.onKey(raw.from_user + ':' + raw.from_device, body.key_gen, body.e2ee_key))
      }
      refresh()
      return
    }
    run(m.onSignal(ev))
    if (gid && (body.kind === 'invite' || body.kind === 'end')) void refreshGroupCall(gid)
  }

  function onServerEvent(event: { kind: string; group_id?: unknown }): void {
    if (event.kind !== 'group_updated' || typeof event.group_id !== 'string') return
    const c = mediaCall
    if (c && keeper && machine?.busy && groupOf(c.conv) === event.group_id) void fetchMembers(event.group_id)
  }

  // ---- actions ----

  async function start(conv: string, media: MediaKind, group: boolean): Promise<void> {
    const m = currentMachine()
    if (!m) return
    if (m.busy) return env.toast(env.t('call.busy'))
    if (!env.supported()) return env.toast(env.t('call.unsupported'))
    const gid = group ? groupOf(conv) : null
    if (gid) {
      const running = await refreshGroupCall(gid)
      if (running) return joinGroupCall(conv, media === 'video')
      if (m.busy) return env.toast(env.t('call.busy'))
    }
    stopEndedTimer()
    m.dismiss()
    run(m.start(conv, media, group))
  }

  async function joinGroupCall(conv: string, video = false): Promise<void> {
    const m = currentMachine()
    if (!m) return
    if (!env.supported()) return env.toast(env.t('call.unsupported'))
    const gid = groupOf(conv)
    if (!gid) return
    const running = await refreshGroupCall(gid)
    if (!running) return env.toast(env.t('groupCall.over'))
    const held = m.call
    if (m.busy) {
      if (m.phase === 'incoming' && held?.callId === running.call_id && held.conv === conv) return accept(video)
      return env.toast(env.t('call.busy'))
    }
    stopEndedTimer()
    m.dismiss()
    run(m.joinExisting(conv, running.call_id, video ? running.media : 'audio', running.started_by))
  }

  function accept(video = true): void {
    const m = machine
    if (!m || m.phase !== 'incoming') return
    if (!video && m.call) (m.call as CallRecord).media = 'audio'
    run(m.accept())
  }

  function reject(): void {
    if (machine) run(machine.reject())
  }

  function hangup(): void {
    if (machine) run(machine.hangup())
  }

  // ---- switches ----

  async function switchWith(job: (s: CallMedia) => Promise<unknown>): Promise<void> {
    const s = session
    if (!s) return
    try {
      await job(s)
    } catch (err) {
      env.fail(err)
    }
    refresh()
  }

  const toggleMic = () => switchWith((s) => s.setMic(!s.micOn))
  const toggleCam = () => switchWith((s) => s.setCam(!s.camOn))
  const toggleScreen = () => switchWith((s) => s.setScreen(!s.screenOn))
  const nextCamera = () => switchWith((s) => s.nextCamera())
  const switchDevice = (kind: DeviceKind, deviceId: string) => switchWith((s) => s.switchDevice(kind, deviceId))
  const enableAudio = () => switchWith((s) => s.startAudio())

  async function devices(kind: DeviceKind): Promise<MediaDeviceInfo[]> {
    const s = session
    if (!s) return []
    try {
      return await s.devices(kind)
    } catch {
      return []
    }
  }

  const activeDevice = (kind: DeviceKind): string | undefined => session?.activeDevice(kind)

  async function netPath(): Promise<NetPath | null> {
    const s = session
    if (!s) return null
    try {
      return await s.netPath()
    } catch {
      return null
    }
  }

  // ---- lifetime ----

  /** Drops everything of the held call without telling anybody (the user changed). */
  function dropCall(): void {
    stopEndedTimer()
    env.ringer.set('off')
    shown?.close()
    shown = null
    leaveMedia(false)
    keeper = null
    members = null
    bursts = new Map()
    mediaUpAt = null
    mediaCall = null
    machine = null
    refresh()
  }

  /**
   * The session is about to end: hang up (the others hear "end"), wait for the signals already on
   * their way, and close the media.
   */
  async function sessionEnding(): Promise<void> {
    const m = machine
    if (m?.busy) run(m.hangup())
    await Promise.allSettled([...sends])
    dropCall()
  }

  beforeSessionEnd(sessionEnding)
  client.onSignal(onSignal)
  client.onEvent(onServerEvent)
  if (typeof window !== 'undefined') {
    window.addEventListener('pagehide', (e: PageTransitionEvent) => {
      if (!e.persisted) hangup()
    })
  }

  /** The call running in a group as last seen. */
  const groupCall = (gid: string): GroupCallInfo | null => groupCalls.value.get(gid) ?? null

  /** Names for the call screens, from the contacts and chat stores. */
  const displayName = (userId: string): string => env.displayName(userId)
  const titleOf = (conv: string): string => env.title(conv)

  return {
    phase,
    call,
    endReason,
    tiles,
    micOn,
    camOn,
    screenOn,
    reconnecting,
    audioBlocked,
    version,
    e2ee,
    failing,
    groupCalls,
    maxParticipants,
    duration,
    start,
    accept,
    reject,
    hangup,
    joinGroupCall,
    refreshGroupCall,
    groupCall,
    toggleMic,
    toggleCam,
    toggleScreen,
    nextCamera,
    devices,
    activeDevice,
    switchDevice,
    enableAudio,
    netPath,
    sessionEnding,
    displayName,
    titleOf,
  }
})
