import { SerialQueue } from '../../app/serialQueue'
import { isValidZone, mergePeerTz, parseProfileEnvelope, profileEnvelopeBody, profileSignature, readPeerZones } from '../../me/time'
import { parseConvId } from '../convId'
import type { Delivery } from '../delivery'
import type { Envelope } from '../envelope'
import type { MessageEngineOptions, PeerZone } from './types'
import { EngineFeatures } from './features'
import type { FrameData } from './types'

export const PROFILE_MEMORY_MS = 21_600_000
export const PROFILE_KV = { sent: 'profile_sent', keySent: 'profile_key_sent', peerTz: 'peer_tz' } as const

// One zone rule for the whole client.
export { isValidZone }

interface Synced {
  value: string
  at: number
}

interface Distribution {
  kind: 'profile' | 'profile_key'
  lock: SerialQueue
  memory: Map<string, Synced>
  kv: string
  /** The body and its comparison text, or nothing without a value. */
  value(): { body: Record<string, unknown>; text: string } | undefined
  allowed(user: string): boolean
}

/**
 * Sends my shared zone and my profile key to my other devices and my contacts' devices, each
 * device getting each value once; a user served within 6 hours is not asked again.
 */
export abstract class EngineProfiles extends EngineFeatures {
  private readonly profileDist: Distribution
  private readonly keyDist: Distribution

  constructor(o: MessageEngineOptions) {
    super(o)
    this.profileDist = {
      kind: 'profile',
      lock: new SerialQueue(),
      memory: new Map(),
      kv: PROFILE_KV.sent,
      value: () => {
        const raw = o.profile?.tz()
        if (typeof raw !== 'string') return undefined
        // a zone this platform cannot name is not shared
        const body = profileEnvelopeBody(raw, true)
        return { body: { ...body }, text: profileSignature(body) }
      },
      allowed: (u) => o.profile?.allowed(u) ?? false,
    }
    this.keyDist = {
      kind: 'profile_key',
      lock: new SerialQueue(),
      memory: new Map(),
      kv: PROFILE_KV.keySent,
      value: () => {
        const k = o.profileKey?.current()
        return k ? { body: { key: k.key, version: k.version }, text: k.key + ':' + k.version } : undefined
      },
      allowed: (u) => o.profileKey?.allowed(u) ?? false,
    }
  }

  syncProfile(user: string, force = false): Promise<void> {
    return this.distribute(this.profileDist, user, force)
  }

  syncProfileKey(user: string, force = false): Promise<void> {
    return this.distribute(this.keyDist, user, force)
  }

  syncProfiles(users: string[], force = false): Promise<void> {
    return this.distributeAll(this.profileDist, users, force)
  }

  syncProfileKeys(users: string[], force = false): Promise<void> {
    return this.distributeAll(this.keyDist, users, force)
  }

  private async distributeAll(dist: Distribution, users: string[], force: boolean): Promise<void> {
    for (const user of new Set([this.me, ...users])) {
      if (!this.transport.connected) return
      await this.distribute(dist, user, force)
    }
  }

  private async distribute(dist: Distribution, user: string, force: boolean): Promise<void> {
    const v = dist.value()
    if (!v || !this.transport.connected || (user !== this.me && !dist.allowed(user))) return
    const mem = dist.memory.get(user)
    if (!force && mem && mem.value === v.text && this.now() - mem.at < PROFILE_MEMORY_MS) return
    await dist.lock.run(async () => {
      try {
        const sent = await this.deviceMap(dist.kv)
        const conv = 'u:' + user
        const env = this.envelope(conv, dist.kind, v.body)
        const to = await this.crypto.encryptForUsers([user], JSON.stringify(env), undefined, (d) => sent[d] !== v.text)
        if (to.length) {
          await this.transport.request('send', this.sendRequest(env.id, conv, to, {}))
          const again = await this.deviceMap(dist.kv)
          for (const d of to) again[d.device_id] = v.text
          await this.db.setKV(dist.kv, again)
        }
        dist.memory.set(user, { value: v.text, at: this.now() })
      } catch (err) {
        this.report(err)
      }
    })
  }

  private async deviceMap(key: string): Promise<Record<string, string>> {
    const v = await this.db.getKV<unknown>(key)
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return {}
    return Object.fromEntries(Object.entries(v).filter(([, text]) => typeof text === 'string')) as Record<string, string>
  }

  /** After a send to or a delivery from a direct chat's peer. */
  profileAfterUse(conv: string): void {
    let peer: string
    try {
      const c = parseConvId(conv)
      if (c.kind !== 'u') return
      peer = c.id
    } catch {
      return
    }
    void (async () => {
      await this.syncProfileKey(peer)
      if (peer !== this.me) await this.syncProfileKey(this.me)
      await this.syncProfile(peer)
      if (peer !== this.me) await this.syncProfile(this.me)
    })()
  }

  /** A peer's zone, last writer winning; called from dispatch, inside the inbound queue. */
  async applyProfileEnvelope(d: Delivery, env: Envelope): Promise<void> {
    const parsed = parseProfileEnvelope(env.body)
    if (!parsed) return
    const ts = typeof env.ts === 'number' && Number.isFinite(env.ts) ? env.ts : (d.ts ?? this.now())
    // Runs inside the inbound queue already.
    const entry: PeerZone = { tz: parsed.tz, ts }
    const zones = mergePeerTz(readPeerZones(await this.db.getKV<unknown>(PROFILE_KV.peerTz)), d.from_user, entry)
    if (!zones) return
    await this.db.setKV(PROFILE_KV.peerTz, zones)
    this.emit('onProfile', d.from_user, entry)
  }

  protected override async dispatch(
    d: Delivery,
    env: Envelope,
    plaintext: string,
    fromMe: boolean,
    whisper: string[] | undefined,
  ): Promise<void> {
    const olmDirect = d.alg === 'olm.v1' && d.conv.startsWith('u:')
    if (env.type === 'profile') {
      if (olmDirect && !fromMe) await this.applyProfileEnvelope(d, env)
      return
    }
    await super.dispatch(d, env, plaintext, fromMe, whisper)
    if (olmDirect && !fromMe) this.profileAfterUse(d.conv)
  }

  override async deliverOutgoing(m: Parameters<EngineFeatures['deliverOutgoing']>[0]): Promise<void> {
    await super.deliverOutgoing(m)
    if (!m.conv_id.startsWith('u:')) return
    const cur = await this.getMsg(m.id)
    if (cur && cur.status !== 'sending' && cur.status !== 'failed') this.profileAfterUse(m.conv_id)
  }

  protected override onEvent(d: FrameData): void {
    super.onEvent(d)
    if (d.kind !== 'devices_changed' || typeof d.user_id !== 'string') return
    const user = d.user_id
    this.profileDist.memory.delete(user)
    this.keyDist.memory.delete(user)
    if (!this.transport.connected) return
    void this.syncProfile(user)
    void this.syncProfileKey(user)
  }

  /** At each connection my own other devices get both values. */
  protected syncMine(): void {
    void this.syncProfile(this.me)
    void this.syncProfileKey(this.me)
  }
}
