import { createPinia, setActivePinia } from 'pinia'
import { vi } from 'vitest'

import { FakeCrypto, ScriptedTransport } from '../../messaging/fakeCrypto'
import type { CallLogEntry } from '../../messaging/preview'
import { ApiError } from '../../net/apiError'
import type { CallSignal } from '../callSignal'
import { type CallsEnv, setCallsEnv } from '../callsEnv'
import { useCallsStore } from '../callsStore'
import type { RingTone } from '../callMachine'
import { fakeMediaModule } from './fakeMedia'

export const KEY = 'K'.repeat(43)
export const CALL_ID = 'c'.repeat(22)

type Handler = (body: Record<string, unknown>) => unknown

/**
 * The calls store over a fake page: ann on device a1 (also a2), bob on b1 and b2, carl on c1.
 * Signals go through the real sender into a scripted socket; REST answers come from `routes`.
 */
export function callsHarness(o: { groups?: Record<string, string[]> } = {}) {
  const crypto = new FakeCrypto('ann', 'a1')
  crypto.devices.set('ann', ['a1', 'a2'])
  crypto.devices.set('bob', ['b1', 'b2'])
  crypto.devices.set('carl', ['c1'])
  crypto.devices.set('dan', ['d1'])
  const socket = new ScriptedTransport()
  const groups: Record<string, string[]> = { team: ['ann', 'bob', 'carl'], ...o.groups }
  const memberFetches: [string, boolean][] = []
  const requests: { method: string; path: string; body: Record<string, unknown> }[] = []
  const toasts: string[] = []
  const fails: unknown[] = []
  const tones: RingTone[] = []
  const logs: { conv: string; entry: CallLogEntry; user: string; time: number }[] = []
  const notes: { title: string; body: string; tag: string; closed: boolean }[] = []
  const blocked = new Set<string>()
  const page = { visible: true, notify: true, notifySender: true, user: { id: 'ann' } as { id: string } | null }
  const media = fakeMediaModule('ann:a1')
  const grant = { url: 'wss://media.test', token: 'room-token', identity: 'ann:a1' } as Record<string, unknown>
  const routes: Record<string, Handler> = {
    'POST /v1/calls/token': () => grant,
    'POST /v1/calls/heartbeat': () => ({ call: null }),
    'POST /v1/calls/leave': () => ({}),
  }
  const running = new Map<string, unknown>()
  const listeners = { signal: [] as ((s: unknown) => void)[], event: [] as ((e: never) => void)[] }

  const env: CallsEnv = {
    client: {
      user: () => page.user,
      deviceId: () => 'a1',
      onSignal: (fn) => {
        listeners.signal.push(fn)
        return () => undefined
      },
      onEvent: (fn) => {
        listeners.event.push(fn as (e: never) => void)
        return () => undefined
      },
      request: async (method, path, body) => {
        requests.push({ method, path, body: (body ?? {}) as Record<string, unknown> })
        const group = /^\/v1\/groups\/([^/]+)\/call$/.exec(path)
        if (method === 'GET' && group) return { call: running.get(decodeURIComponent(group[1]!)) ?? null }
        const handler = routes[method + ' ' + path]
        if (!handler) throw new ApiError(404, 'not_found', 'no route')
        return handler((body ?? {}) as Record<string, unknown>)
      },
      sendContext: () =>
        page.user
          ? {
              me: 'ann',
              myDevice: 'a1',
              crypto,
              socket,
              groups: { memberIds: async (id) => groups[id] ?? [] },
            }
          : null,
      memberIds: async (id, force) => {
        memberFetches.push([id, force])
        return groups[id] ?? []
      },
    },
    loadMedia: async () => media.mod,
    supported: () => media.mod.supported,
    ringer: { set: (tone) => tones.push(tone) },
    now: () => Date.now(),
    visible: () => page.visible,
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    toast: (text) => toasts.push(text),
    fail: (err) => fails.push(err),
    displayName: (id) => id.toUpperCase(),
    title: (conv) => conv,
    blocked: (id) => blocked.has(id),
    addCallLog: async (conv, entry, user, time) => {
      logs.push({ conv, entry, user, time })
    },
    notifyOn: () => page.notify,
    notifySender: () => page.notifySender,
    notify: (title, body, tag) => {
      const n = { title, body, tag, closed: false }
      notes.push(n)
      return { close: () => (n.closed = true) }
    },
  }
  setCallsEnv(() => env)
  setActivePinia(createPinia())
  const store = useCallsStore()

  /** Envelopes that left through the socket: device ids and the signal body. */
  function sent(): { to: string[]; body: CallSignal; push?: unknown }[] {
    return socket.sends().map((s) => {
      const to = s.to as { device_id: string; ciphertext: string }[]
      const envText = (JSON.parse(to[0]!.ciphertext) as { text: string }).text
      return {
        to: to.map((t) => t.device_id).sort(),
        body: (JSON.parse(envText) as { body: CallSignal }).body,
        push: s.push,
      }
    })
  }

  function signal(from: string, conv: string, body: Partial<CallSignal>, ts = Date.now()): void {
    const [user, device] = from.split(':') as [string, string]
    const full = { call_id: CALL_ID, media: 'video', ...body }
    for (const fn of listeners.signal) fn({ conv, from_user: user, from_device: device, ts, body: full })
  }

  function event(e: Record<string, unknown>): void {
    for (const fn of listeners.event) fn(e as never)
  }

  return {
    store,
    env,
    crypto,
    socket,
    groups,
    memberFetches,
    requests,
    toasts,
    fails,
    tones,
    logs,
    notes,
    blocked,
    page,
    media,
    grant,
    routes,
    running,
    sent,
    signal,
    event,
    session: () => media.sessions[media.sessions.length - 1],
    done: () => setCallsEnv(null),
  }
}

/** Lets promise chains (fake crypto, fake REST, the signal queue) run out. */
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}

/** Moves fake time on, letting promise chains run in between. */
export async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
  await settle()
}
