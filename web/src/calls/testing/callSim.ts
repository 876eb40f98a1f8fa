// A seeded world of users with one to three devices, each running a call machine and a key keeper
// on one fake clock. Signals travel a fake bus (random latency, in order per sender and receiver);
// media is a fake room whose roster reaches each device after that device's own lag.
import { type CallEffect, CallMachine, type ValidCallSignalEvent } from '../callMachine'
import { base64url, type CallSignal, validateCallSignal } from '../callSignal'
import { type CallKeyEffect, GroupCallKeys, type RosterEntry } from '../groupCallKeys'

export interface SimOptions {
  maxLatencyMs?: number
  maxRosterLagMs?: number
  /** Records what happened, for replaying a failing seed. */
  trace?: boolean
}

export interface SimResult {
  seed: number
  failures: string[]
  /** Per quiet point after a roster change: ms from it until everyone sends with the leader's key. */
  convergence: number[]
  /** The same, until every participant holds that key. */
  holding: number[]
  events: number
  trace: string[]
}

const TICK_MS = 1_000
const SWITCH_DELAY_MS = 1_000
const DISMISS_MS = 2_500
const STEP_GAP_MS = 6_000

/** Small, fast and good enough for choosing test events. */
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

interface Event {
  at: number
  seq: number
  fn: () => void
}

interface Interval {
  from: number
  to: number
}

interface Dev {
  user: string
  id: string
  identity: string
  lag: number
  machine: CallMachine
  keys: GroupCallKeys | null
  /** The room (call id) this device's media session is in. */
  room: string | null
  view: RosterEntry[]
  /** When the room looked like `view`, and its change count then. */
  viewAt: number
  viewVersion: number
  members: Set<string>
  membersAt: number
  slots: (string | null)[]
  sending: { gen: number; key: string } | null
  ring: string
  ended: string[]
  missed: number
}

class World {
  now = 0
  events = 0
  private seq = 0
  private queue: Event[] = []
  readonly devs: Dev[] = []
  readonly byId = new Map<string, Dev>()
  readonly rand: () => number
  /** Group id → members now. */
  readonly groups = new Map<string, string[]>()
  /** Room → identity → join time (Infinity when the room does not know it). */
  readonly rooms = new Map<string, Map<string, number>>()
  readonly presence = new Map<string, Interval[]>()
  readonly membership = new Map<string, Interval[]>()
  readonly failures: string[] = []
  readonly log: string[] = []
  private lastDelivery = new Map<string, number>()
  lastChange = 0
  roomVersion = 0
  afterEvent: (() => void) | null = null
  tracing = false

  note(text: () => string): void {
    if (this.tracing) this.log.push(`${this.now} ${text()}`)
  }

  constructor(
    seed: number,
    readonly maxLatency: number,
    readonly maxLag: number,
  ) {
    this.rand = mulberry32(seed)
  }

  int(lo: number, hi: number): number {
    return lo + Math.floor(this.rand() * (hi - lo + 1))
  }

  pick<T>(items: readonly T[]): T | undefined {
    return items.length ? items[Math.floor(this.rand() * items.length)] : undefined
  }

  bytes(n: number): Uint8Array {
    return Uint8Array.from({ length: n }, () => Math.floor(this.rand() * 256))
  }

  at(time: number, fn: () => void): void {
    const e: Event = { at: Math.max(time, this.now), seq: this.seq++, fn }
    let lo = 0
    let hi = this.queue.length
    while (lo < hi) {
      const mid = (lo + hi) >> 1
      const q = this.queue[mid]!
      if (q.at < e.at || (q.at === e.at && q.seq < e.seq)) lo = mid + 1
      else hi = mid
    }
    this.queue.splice(lo, 0, e)
  }

  run(until: number): void {
    while (this.queue.length && this.queue[0]!.at <= until) {
      const e = this.queue.shift()!
      this.now = e.at
      this.events++
      e.fn()
      this.afterEvent?.()
    }
    this.now = until
  }

  addUser(user: string, devices: number): Dev[] {
    const out: Dev[] = []
    for (let i = 1; i <= devices; i++) {
      const id = `${user}-d${i}`
      const dev: Dev = {
        user,
        id,
        identity: `${user}:${id}`,
        lag: this.int(0, this.maxLag),
        machine: new CallMachine(user, id, {
          now: () => this.now,
          newId: () => base64url(this.bytes(16)),
          newKey: () => base64url(this.bytes(32)),
        }),
        keys: null,
        room: null,
        view: [],
        viewAt: 0,
        viewVersion: 0,
        members: new Set(),
        membersAt: 0,
        slots: Array.from({ length: 16 }, () => null),
        sending: null,
        ring: 'off',
        ended: [],
        missed: 0,
      }
      this.devs.push(dev)
      this.byId.set(id, dev)
      out.push(dev)
      const offset = this.int(0, TICK_MS - 1)
      const tick = () => {
        this.apply(dev, dev.machine.tick())
        if (dev.keys) this.applyKeys(dev, dev.keys.tick())
        this.at(this.now + TICK_MS, tick)
      }
      this.at(offset, tick)
    }
    return out
  }

  devicesOf(user: string): Dev[] {
    return this.devs.filter((d) => d.user === user)
  }

  setGroup(groupId: string, members: string[]): void {
    const before = new Set(this.groups.get(groupId) ?? [])
    for (const u of before) if (!members.includes(u)) closeInterval(this.membership, u, this.now)
    for (const u of members) if (!before.has(u)) openInterval(this.membership, u, this.now)
    this.groups.set(groupId, [...members])
    this.lastChange = this.now
    const snapshot = new Set(members)
    const changedAt = this.now
    for (const d of this.devs) {
      this.at(this.now + d.lag, () => {
        d.members = snapshot
        d.membersAt = changedAt
        this.updateRoster(d)
      })
    }
  }

  private send(from: Dev, conv: string, body: CallSignal, only?: Set<string>): void {
    let users: string[]
    if (conv.startsWith('u:')) {
      const peer = conv.slice(2)
      users = peer === from.user ? [from.user] : [peer, from.user]
    } else {
      users = [...new Set([...(this.groups.get(conv.slice(2)) ?? []), from.user])]
    }
    const sentAt = this.now
    for (const user of users) {
      for (const to of this.devicesOf(user)) {
        if (to === from || (only && !only.has(to.identity))) continue
        const channel = from.id + '>' + to.id
        const at = Math.max(sentAt + this.int(0, this.maxLatency), this.lastDelivery.get(channel) ?? 0)
        this.lastDelivery.set(channel, at)
        const seen = conv.startsWith('u:') && to.user !== from.user ? 'u:' + from.user : conv
        const raw = structuredClone(body) as unknown
        const ev = { conv: seen, from_user: from.user, from_device: from.id, ts: sentAt, body: raw }
        this.at(at, () => this.receive(to, ev))
      }
    }
  }

  private receive(dev: Dev, ev: Omit<ValidCallSignalEvent, 'body'> & { body: unknown }): void {
    const body = validateCallSignal(ev.body)
    if (!body) return
    this.note(() => {
      const key = body.kind === 'key' ? ` gen=${body.key_gen} key=${tag(body.e2ee_key)}` : ''
      return `${dev.id} <- ${ev.from_device} ${body.kind} ${body.call_id.slice(0, 4)}${key}`
    })
    const m = dev.machine
    if (body.kind === 'key') {
      const c = m.call
      if (!m.busy || !c?.group || c.callId !== body.call_id || c.conv !== ev.conv || !dev.keys) return
      this.applyKeys(dev, dev.keys.onKey(ev.from_user + ':' + ev.from_device, body.key_gen!, body.e2ee_key!))
      return
    }
    this.apply(dev, m.onSignal({ ...ev, body }))
  }

  apply(dev: Dev, effects: CallEffect[]): void {
    for (const e of effects) {
      this.note(() => {
        const what = e.type === 'send' ? e.body.kind : e.type === 'ended' ? e.reason : ''
        return `${dev.id} ${e.type} ${what} -> ${dev.machine.phase}`
      })
      switch (e.type) {
        case 'send':
          this.send(dev, e.conv, e.body)
          break
        case 'join': {
          const call = e.call
          if (call.group) {
            const start = call.key ? { key: call.key, from: call.caller + ':' + call.callerDevice } : undefined
            const newKey = () => base64url(this.bytes(32))
            dev.keys = new GroupCallKeys(dev.identity, { now: () => this.now, newKey, start })
            dev.slots.fill(null)
            dev.sending = null
            if (start) {
              dev.slots[0] = start.key
              dev.sending = { gen: 0, key: start.key }
            }
          }
          this.at(this.now + this.int(50, 400), () => this.connect(dev, call.callId))
          break
        }
        case 'leave':
          this.disconnect(dev)
          break
        case 'ring':
          dev.ring = e.tone
          break
        case 'ended':
          dev.ended.push(e.reason)
          this.at(this.now + DISMISS_MS, () => dev.machine.dismiss())
          break
        case 'missed':
          dev.missed++
          break
      }
    }
  }

  private connect(dev: Dev, callId: string): void {
    const m = dev.machine
    if (!m.busy || m.call?.callId !== callId || dev.room) return
    const room = this.rooms.get(callId) ?? new Map<string, number>()
    this.rooms.set(callId, room)
    room.set(dev.identity, this.rand() < 0.1 ? Infinity : this.now)
    dev.room = callId
    openInterval(this.presence, dev.identity, this.now)
    this.lastChange = this.now
    dev.view = entries(room)
    dev.viewAt = this.now
    dev.viewVersion = ++this.roomVersion
    this.note(() => `${dev.id} connected joinedAt=${room.get(dev.identity)}`)
    this.apply(dev, m.mediaConnected())
    this.apply(dev, m.admitted())
    this.updateRoster(dev)
    this.announce(callId, dev)
  }

  private disconnect(dev: Dev): void {
    const callId = dev.room
    dev.keys = null
    dev.sending = null
    if (!callId) return
    dev.room = null
    dev.view = []
    this.note(() => `${dev.id} left the room`)
    this.rooms.get(callId)?.delete(dev.identity)
    ++this.roomVersion
    closeInterval(this.presence, dev.identity, this.now)
    this.lastChange = this.now
    this.announce(callId, dev)
  }

  /** Tells the room's other devices of a change, each after its lag. */
  private announce(callId: string, changed: Dev): void {
    const snapshot = entries(this.rooms.get(callId)!)
    const changedAt = this.now
    const version = this.roomVersion
    for (const d of this.devs) {
      if (d === changed) continue
      this.at(this.now + d.lag, () => {
        // a device that connected after the change already saw the newer room
        if (d.room !== callId || version < d.viewVersion) return
        d.view = snapshot
        d.viewAt = changedAt
        d.viewVersion = version
        this.updateRoster(d)
      })
    }
  }

  private updateRoster(dev: Dev): void {
    if (!dev.room || !dev.machine.busy) return
    if (dev.keys) this.applyKeys(dev, dev.keys.setRoster(dev.view, (u) => dev.members.has(u)))
    this.note(() => {
      const view = dev.view.map((e) => e.identity + '@' + e.joinedAt).join(' ')
      return `${dev.id} roster ${view} leader=${dev.keys?.leader()} pending=${dev.keys?.rotationPending}`
    })
    this.apply(dev, dev.machine.remotesChanged(dev.view.filter((e) => e.identity !== dev.identity).length))
  }

  applyKeys(dev: Dev, effects: CallKeyEffect[]): void {
    const keeper = dev.keys
    for (const e of effects) {
      this.note(() => {
        const to = e.type === 'sendKey' ? e.identities.join(',') : ''
        return `${dev.id} ${e.type} gen=${e.gen} key=${tag(e.key)} ${to}`
      })
      if (e.type === 'install') {
        dev.slots[e.gen % 16] = e.key
        this.at(this.now + SWITCH_DELAY_MS, () => {
          if (dev.keys === keeper && keeper) dev.sending = { gen: e.gen, key: e.key }
        })
        continue
      }
      const call = dev.machine.call!
      // the roster and member list this device last saw: a key must not go beyond them
      for (const id of e.identities) {
        const user = id.slice(0, id.indexOf(':'))
        if (!within(this.presence.get(id), dev.viewAt) || !within(this.membership.get(user), dev.membersAt)) {
          this.failures.push(`t=${this.now}: ${dev.identity} sent gen ${e.gen} to ${id}, who had left or was removed`)
        }
      }
      const body: CallSignal = { call_id: call.callId, kind: 'key', media: call.media, e2ee_key: e.key, key_gen: e.gen }
      this.send(dev, call.conv, body, new Set(e.identities))
    }
  }

}

/** Tells keys apart in a trace without showing them. */
function tag(key: string | undefined): string {
  if (!key) return ''
  let h = 5381
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 33) + key.charCodeAt(i)) >>> 0
  return (h % 65536).toString(16)
}

function entries(room: Map<string, number>): RosterEntry[] {
  return [...room].map(([identity, joinedAt]) => ({ identity, joinedAt }))
}

function openInterval(map: Map<string, Interval[]>, key: string, t: number): void {
  const list = map.get(key) ?? []
  list.push({ from: t, to: Infinity })
  map.set(key, list)
}

function closeInterval(map: Map<string, Interval[]>, key: string, t: number): void {
  const last = map.get(key)?.at(-1)
  if (last && last.to === Infinity) last.to = t
}

// The end of an interval counts as gone.
function within(list: Interval[] | undefined, t: number): boolean {
  return !!list?.some((i) => i.from <= t && t < i.to)
}

function expectThat(w: World, ok: boolean, what: string): void {
  if (!ok) w.failures.push(`t=${w.now}: ${what}`)
}

/** Two users with two devices each call each other at the same moment. */
function glare(w: World): void {
  const [a1, a2] = w.addUser('ann', 2)
  const [b1, b2] = w.addUser('bob', 2)
  w.at(1_000, () => {
    w.apply(a1!, a1!.machine.start('u:bob', 'audio', false))
    w.apply(b1!, b1!.machine.start('u:ann', 'video', false))
  })
  w.run(1_000)
  const ids = [a1!.machine.call!.callId, b1!.machine.call!.callId].sort()
  w.run(12_000)
  for (const d of [a1!, b1!]) {
    expectThat(w, d.machine.phase === 'active' && d.machine.call?.callId === ids[0], `glare: ${d.id} not in ${ids[0]}`)
  }
  for (const d of [a2!, b2!]) expectThat(w, !d.machine.busy && d.ring === 'off', `glare: ${d.id} still ringing or busy`)
}

/** One of the callee's devices answers or declines; the others stop ringing. */
function elsewhere(w: World): void {
  const [a1] = w.addUser('ann', w.int(1, 3))
  const bobs = w.addUser('bob', w.int(2, 3))
  const answer = w.rand() < 0.5
  const taker = w.pick(bobs)!
  w.at(1_000, () => w.apply(a1!, a1!.machine.start('u:bob', 'audio', false)))
  w.at(1_000 + w.int(1_000, 5_000), () => w.apply(taker, answer ? taker.machine.accept() : taker.machine.reject()))
  w.run(9_000)
  if (answer) {
    expectThat(w, a1!.machine.phase === 'active' && taker.machine.phase === 'active', 'elsewhere: call not active')
  } else {
    expectThat(w, a1!.ended.at(-1) === 'declined', 'elsewhere: caller not told of the decline')
  }
  const want = answer ? 'answered_elsewhere' : 'declined_elsewhere'
  for (const d of bobs) {
    if (d === taker) continue
    const ok = d.ended.at(-1) === want && d.ring === 'off'
    expectThat(w, ok, `elsewhere: ${d.id} ended ${d.ended.at(-1)}, not ${want}`)
  }
  for (const d of w.devicesOf('ann').slice(1)) expectThat(w, d.ring === 'off' && !d.machine.busy, `${d.id} rang`)
}

/** Leader and keys agree among everyone present; null when they do. */
function keyProblem(w: World, callId: string, groupId: string): string | null {
  const members = new Set(w.groups.get(groupId) ?? [])
  const present = w.devs.filter((d) => d.room === callId && d.keys && members.has(d.user) && d.machine.busy)
  if (!present.length) return null
  const leaders = new Set(present.map((d) => d.keys!.leader()))
  if (leaders.size !== 1) return 'several leaders ' + [...leaders].join(' ')
  const leader = present.find((d) => d.identity === [...leaders][0])
  if (!leader) return 'the leader is not present'
  const lk = leader.keys!
  const others = present.filter((d) => d !== leader).map((d) => d.identity)
  if (lk.rotationPending || others.length !== lk.holders.size || others.some((id) => !lk.holders.has(id))) {
    return 'the key in use was not sent to exactly those present'
  }
  if (lk.gen < 0) return 'no key'
  for (const d of present) {
    if (d.keys!.gen === lk.gen && d.keys!.key === lk.key) continue
    return `${d.identity} holds gen ${d.keys!.gen}${d.keys!.gen === lk.gen ? ' of another key' : ''}, leader ${lk.gen}`
  }
  return null
}

function keySending(w: World, callId: string): boolean {
  const present = w.devs.filter((d) => d.room === callId && d.keys)
  return present.every((d) => d.sending !== null && d.sending.gen === d.keys!.gen && d.sending.key === d.keys!.key)
}

/** A group call with random accepts, joins from the banner, leaves and one removal. */
function group(w: World, result: SimResult): void {
  const users = Array.from({ length: w.int(3, 5) }, (_, i) => 'u' + i)
  for (const u of users) w.addUser(u, w.int(1, 3))
  w.setGroup('team', users)
  const caller = w.devs[0]!
  w.at(1_000, () => w.apply(caller, caller.machine.start('g:team', 'video', true)))
  w.run(1_000)
  const callId = caller.machine.call!.callId
  let removed = false
  let holdsAt: number | null = null
  let sendsAt: number | null = null
  w.afterEvent = () => {
    if (keyProblem(w, callId, 'team')) holdsAt = sendsAt = null
    else {
      holdsAt ??= w.now
      if (!keySending(w, callId)) sendsAt = null
      else sendsAt ??= w.now
    }
  }
  let measuredChange = -1
  const quiet = (label: string) => {
    const problem = keyProblem(w, callId, 'team')
    if (problem) w.failures.push(`t=${w.now} (${label}): ${problem}`)
    else if (!keySending(w, callId)) w.failures.push(`t=${w.now} (${label}): not everyone sends with the key`)
    else if (w.lastChange !== measuredChange && w.lastChange > 0) {
      measuredChange = w.lastChange
      result.convergence.push(Math.max(0, sendsAt! - w.lastChange))
      result.holding.push(Math.max(0, holdsAt! - w.lastChange))
    }
  }
  const action = () => {
    const members = new Set(w.groups.get('team'))
    const inCall = w.devs.filter((d) => d.machine.busy && d.machine.call?.callId === callId)
    const ringing = inCall.filter((d) => d.machine.phase === 'incoming')
    const present = inCall.filter((d) => d.room === callId)
    const outside = w.devs.filter((d) => !d.machine.busy && members.has(d.user))
    const r = w.rand()
    if (r < 0.3 && ringing.length) {
      const d = w.pick(ringing)!
      w.apply(d, d.machine.accept())
    } else if (r < 0.55 && outside.length) {
      const d = w.pick(outside)!
      w.apply(d, d.machine.joinExisting('g:team', callId, 'video', caller.user))
    } else if (r < 0.85 && present.length) {
      const d = w.pick(present)!
      w.apply(d, d.machine.hangup())
    } else if (!removed && members.size > 2) {
      removed = true
      const gone = w.pick([...members].filter((u) => u !== caller.user))!
      w.setGroup('team', [...members].filter((u) => u !== gone))
      // the server drops a removed member from the room a little later
      w.at(w.now + w.int(500, 2_000), () => {
        for (const d of w.devicesOf(gone)) if (d.machine.busy) w.apply(d, d.machine.hangup())
      })
    } else if (ringing.length) {
      const d = w.pick(ringing)!
      w.apply(d, d.machine.reject())
    }
  }
  const steps = w.int(4, 8)
  let t = 1_000 + STEP_GAP_MS
  for (let i = 0; i < steps; i++) {
    w.run(t - 1)
    quiet('step ' + i)
    w.at(t, action)
    if (w.rand() < 0.4) w.at(t + w.int(0, 400), action)
    t += STEP_GAP_MS
  }
  w.run(t)
  quiet('end')
  w.afterEvent = null
}

/** One seed: the glare, elsewhere and group scenarios, each in its own world. */
export function runCallSim(seed: number, o: SimOptions = {}): SimResult {
  const maxLatency = o.maxLatencyMs ?? 800
  const maxLag = o.maxRosterLagMs ?? 300
  const result: SimResult = { seed, failures: [], convergence: [], holding: [], events: 0, trace: [] }
  const scenarios: [string, (w: World) => void][] = [
    ['glare', glare],
    ['elsewhere', elsewhere],
    ['group', (w) => group(w, result)],
  ]
  scenarios.forEach(([name, play], i) => {
    const w = new World(seed * 3 + i, maxLatency, maxLag)
    w.tracing = o.trace === true
    play(w)
    result.events += w.events
    for (const line of w.log) result.trace.push(`${name}: ${line}`)
    for (const f of w.failures) result.failures.push(`${name}: ${f}`)
  })
  return result
}
