import { newId } from '../app/ids'
import { SocketError } from '../net/socketError'
import { DecryptError, type DecryptErrorCode } from '../security/errors'
import type { EngineTransport, FrameData } from './messageEngine'
import type { DeviceCiphertext, GroupPrep, MessageCrypto } from './messageCrypto'

/**
 * Stand-in crypto for tests: "encrypts" to JSON naming the target device, so every flow can be
 * checked without the module. A ciphertext {"fail": code} makes decryption fail with that code.
 */
export class FakeCrypto implements MessageCrypto {
  /** user → device ids (this device is skipped when encrypting). */
  readonly devices = new Map<string, string[]>()
  readonly shared = new Map<string, Set<string>>()
  /** session id → the user and device that sent its room key. */
  readonly known = new Map<string, { user: string; device: string }>()
  readonly forgotten: (string[] | 'all')[] = []
  readonly calls: string[] = []
  needsRefill = false
  refills = 0
  /** An error to throw from the next `encryptForUsers`. */
  encryptError: unknown = null
  private sessions = new Map<string, number>()

  constructor(
    readonly userId: string,
    readonly deviceId: string,
  ) {}

  private devicesOf(users: string[]): string[] {
    const out: string[] = []
    for (const u of new Set(users)) {
      for (const d of this.devices.get(u) ?? []) if (d !== this.deviceId) out.push(d)
    }
    return out
  }

  async encryptForUsers(userIds: string[], plaintext: string, _groupId?: string, filter?: (d: string) => boolean) {
    this.calls.push('encryptForUsers:' + userIds.join(','))
    if (this.encryptError) {
      const err = this.encryptError
      this.encryptError = null
      throw err
    }
    return this.devicesOf(userIds)
      .filter((d) => !filter || filter(d))
      .map((d): DeviceCiphertext => ({ device_id: d, ciphertext: olmText(d, plaintext), alg: 'olm.v1' }))
  }

  async ensureSessions(userIds: string[]) {
    return this.devicesOf(userIds)
  }

  async decryptOlm(_user: string, _device: string, ciphertext: string): Promise<string> {
    const c = parse(ciphertext)
    if (typeof c.fail === 'string') throw new DecryptError(c.fail as DecryptErrorCode, 'forced')
    if (c.to !== this.deviceId || typeof c.text !== 'string') throw new DecryptError('no_session', 'not for me')
    return c.text
  }

  sessionOf(groupId: string): string {
    return `s-${groupId}-${this.sessions.get(groupId) ?? 0}`
  }

  async prepareGroup(groupId: string, memberIds: string[]): Promise<GroupPrep> {
    this.calls.push('prepareGroup')
    const sessionId = this.sessionOf(groupId)
    const ready = this.devicesOf([...memberIds.filter((u) => u !== this.userId), this.userId])
    const shared = this.shared.get(sessionId) ?? new Set()
    const missing = ready.filter((d) => !shared.has(d))
    if (!missing.length) return { sessionId, recipients: ready, roomKey: null }
    const msgId = newId()
    const env = JSON.stringify({
      v: 1,
      id: msgId,
      conv: 'g:' + groupId,
      type: 'room_key',
      sender: this.userId,
      sender_device: this.deviceId,
      body: { group_id: groupId, session_id: sessionId, session_key: 'k' },
      ts: Date.now(),
    })
    const targets = missing.map((d): DeviceCiphertext => ({ device_id: d, ciphertext: olmText(d, env), alg: 'olm.v1' }))
    return { sessionId, recipients: ready, roomKey: { msgId, targets } }
  }

  async markShared(_groupId: string, sessionId: string, deviceIds: string[]) {
    this.calls.push('markShared')
    const set = this.shared.get(sessionId) ?? new Set()
    for (const d of deviceIds) set.add(d)
    this.shared.set(sessionId, set)
  }

  async encryptGroup(groupId: string, plaintext: string) {
    this.calls.push('encryptGroup')
    return megolmText(this.sessionOf(groupId), plaintext)
  }

  async receiveRoomKey(user: string, device: string, conv: string, body: unknown) {
    const b = body as Record<string, unknown>
    if (typeof b.session_id !== 'string' || conv !== 'g:' + b.group_id) {
      throw new DecryptError('wrong_group', 'room key does not match its conversation')
    }
    const held = this.known.get(b.session_id)
    if (held && (held.user !== user || held.device !== device)) {
      throw new DecryptError('identity_mismatch', 'room key from another device')
    }
    this.known.set(b.session_id, { user, device })
    return b.session_id
  }

  /** Like the real engine, a session opens only messages from the user and device that keyed it. */
  async decryptGroup(_groupId: string, user: string, device: string, ciphertext: string) {
    const c = parse(ciphertext)
    if (typeof c.session_id !== 'string' || typeof c.text !== 'string') {
      throw new DecryptError('bad_format', 'not a Megolm message')
    }
    const held = this.known.get(c.session_id)
    if (!held) throw new DecryptError('missing_room_key', 'room key not received yet')
    if (held.user !== user || held.device !== device) {
      throw new DecryptError('identity_mismatch', 'session belongs to another sender')
    }
    return { plaintext: c.text, sessionId: c.session_id }
  }

  forgetDevices(userIds?: string[]) {
    this.forgotten.push(userIds ?? 'all')
  }

  async refillKeys() {
    this.refills++
    this.needsRefill = false
    return 0
  }
}

export function olmText(deviceId: string, plaintext: string): string {
  return JSON.stringify({ to: deviceId, text: plaintext })
}

export function megolmText(sessionId: string, plaintext: string): string {
  return JSON.stringify({ session_id: sessionId, text: plaintext })
}

function parse(text: string): Record<string, unknown> {
  try {
    const v = JSON.parse(text) as unknown
    return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {}
  } catch {
    throw new DecryptError('bad_format', 'not JSON')
  }
}

type Reply = FrameData | SocketError | Promise<FrameData>

/** A socket whose request replies a test scripts; unscripted requests succeed. */
export class ScriptedTransport implements EngineTransport {
  connected = true
  readonly requests: { kind: string; data: FrameData }[] = []
  readonly frames: { kind: string; data: FrameData }[] = []
  private readonly script: Reply[] = []

  reply(...replies: Reply[]): void {
    this.script.push(...replies)
  }

  failNext(code: string, times = 1): void {
    for (let i = 0; i < times; i++) this.script.push(new SocketError(code, 'forced'))
  }

  async request(kind: string, data: FrameData): Promise<FrameData> {
    if (!this.connected) throw new SocketError('offline', 'not connected')
    this.requests.push({ kind, data: structuredClone(data) })
    const next = this.script.shift() ?? {}
    if (next instanceof SocketError) throw next
    return next
  }

  send(kind: string, data: FrameData): boolean {
    if (!this.connected) return false
    this.frames.push({ kind, data: structuredClone(data) })
    return true
  }

  sends(): FrameData[] {
    return this.requests.filter((r) => r.kind === 'send').map((r) => r.data)
  }
}
