import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// A fake media client: a room that emits events and a key-provider base that records which slot
// each key went into and which slot is the sending one, as the real client's worker would see it.
const fake = vi.hoisted(() => {
  type Handler = (...args: unknown[]) => void
  class Emitter {
    handlers = new Map<string, Handler[]>()
    on(name: string, h: Handler) {
      this.handlers.set(name, [...(this.handlers.get(name) ?? []), h])
      return this
    }
    emit(name: string, ...args: unknown[]) {
      for (const h of this.handlers.get(name) ?? []) h(...args)
      return true
    }
  }
  const state = {
    rooms: [] as FakeRoom[],
    providers: [] as FakeKeyProvider[],
    devices: [] as { deviceId: string; kind: string }[],
  }
  class FakeKeyProvider extends Emitter {
    keyInfoMap = new Map<string, { key: { text: string }; keyIndex?: number }>()
    latestManuallySetKeyIndex = 0
    /** Every key the worker was told about: slot, key text, whether it became the sending key. */
    posted: { slot: number; key: string; current: boolean }[] = []
    sending = 0
    options: unknown
    constructor(options: unknown) {
      super()
      this.options = options
      state.providers.push(this)
      this.on('setKey', (info, current) => {
        const i = info as { key: { text: string }; keyIndex?: number }
        this.posted.push({ slot: i.keyIndex ?? 0, key: i.key.text, current: current as boolean })
        if (current) this.sending = i.keyIndex ?? 0
      })
    }
    onSetEncryptionKey(key: { text: string }, _identity?: string, keyIndex?: number) {
      this.keyInfoMap.set(`shared-${keyIndex ?? 0}`, { key, keyIndex })
      if (keyIndex !== undefined) this.latestManuallySetKeyIndex = keyIndex
      this.emit('setKey', { key, keyIndex }, keyIndex !== undefined)
    }
    slots() {
      return new Map([...this.keyInfoMap.values()].map((i) => [i.keyIndex ?? 0, i.key.text]))
    }
  }
  class FakeLocal {
    identity = 'A:1'
    joinedAt: Date | undefined = new Date(1000)
    trackPublications = new Map<string, unknown>()
    isMicrophoneEnabled = false
    isCameraEnabled = false
    isScreenShareEnabled = false
    isSpeaking = false
    audioLevel = 0
    connectionQuality = 'excellent'
    micError: Error | null = null
    camError: Error | null = null
    screenCalls: unknown[] = []
    async setMicrophoneEnabled(on: boolean) {
      if (this.micError) throw this.micError
      this.isMicrophoneEnabled = on
    }
    async setCameraEnabled(on: boolean) {
      if (this.camError) throw this.camError
      this.isCameraEnabled = on
    }
    async setScreenShareEnabled(on: boolean, options: unknown) {
      this.screenCalls.push([on, options])
      this.isScreenShareEnabled = on
    }
  }
  class FakeRoom extends Emitter {
    static getLocalDevices = vi.fn(async (kind: string, _ask: boolean) => state.devices.filter((d) => d.kind === kind))
    options: unknown
    localParticipant = new FakeLocal()
    remoteParticipants = new Map<string, unknown>()
    isE2EEEnabled = false
    canPlaybackAudio = true
    active: Record<string, string> = {}
    connected: unknown[] = []
    connectGate: Promise<void> = Promise.resolve()
    disconnect = vi.fn(async (_stop?: boolean) => {})
    constructor(options: unknown) {
      super()
      this.options = options
      state.rooms.push(this)
    }
    async setE2EEEnabled(on: boolean) {
      this.isE2EEEnabled = on
    }
    async connect(url: string, token: string, opts: unknown) {
      await this.connectGate
      this.connected.push([url, token, opts])
    }
    getActiveDevice(kind: string) {
      return this.active[kind]
    }
    async switchActiveDevice(kind: string, id: string) {
      this.active[kind] = id
      return true
    }
    async startAudio() {}
  }
  return { state, FakeKeyProvider, FakeRoom }
})

vi.mock('livekit-client', () => ({
  BaseKeyProvider: fake.FakeKeyProvider,
  Room: fake.FakeRoom,
  ConnectionQuality: { Excellent: 'excellent', Good: 'good', Poor: 'poor', Lost: 'lost', Unknown: 'unknown' },
  DisconnectReason: { 0: 'UNKNOWN_REASON', 1: 'CLIENT_INITIATED', 4: 'ROOM_DELETED' },
  KeyProviderEvent: { SetKey: 'setKey' },
  LogLevel: { warn: 3 },
  setLogLevel: vi.fn(),
  Track: { Kind: { Audio: 'audio', Video: 'video' } },
  createKeyMaterialFromString: async (text: string) => ({ text }),
  // event names as the client spells them: TrackSubscribed → 'trackSubscribed'
  RoomEvent: new Proxy({}, { get: (_t, name) => String(name).replace(/^./, (c) => c.toLowerCase()) }),
}))

const worker = vi.hoisted(() => ({ terminate: vi.fn(), posted: [] as unknown[] }))
vi.mock('./e2eeWorker', () => ({
  createE2eeWorker: () => ({
    terminate: worker.terminate,
    postMessage: (m: unknown) => worker.posted.push(m),
  }),
}))

import { setLogLevel } from 'livekit-client'

import { CallKeyProvider, KEY_RETIRE_MS, MediaSession, type MediaReports } from './mediaSession'

type FakeRoom = InstanceType<typeof fake.FakeRoom>
type FakeProvider = InstanceType<typeof fake.FakeKeyProvider>

function makeSession() {
  const events: unknown[][] = []
  const reports: MediaReports = {
    connected: () => events.push(['connected']),
    changed: () => events.push(['changed']),
    disconnected: (r) => events.push(['disconnected', r]),
    encryptionError: (m, id) => events.push(['encryptionError', m, id]),
    reconnecting: (f) => events.push(['reconnecting', f]),
  }
  const session = new MediaSession(reports)
  const room = fake.state.rooms.at(-1) as FakeRoom
  const keys = fake.state.providers.at(-1) as FakeProvider
  return { session, room, keys, events }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

function remote(identity: string, extra: Record<string, unknown> = {}) {
  return {
    identity,
    joinedAt: undefined as Date | undefined,
    trackPublications: new Map<string, unknown>(),
    isMicrophoneEnabled: true,
    isCameraEnabled: false,
    isScreenShareEnabled: false,
    isSpeaking: true,
    audioLevel: 0.4,
    connectionQuality: 'poor',
    ...extra,
  }
}

beforeEach(() => {
  fake.state.rooms.length = 0
  fake.state.providers.length = 0
  fake.state.devices = []
  worker.posted.length = 0
  worker.terminate.mockClear()
  ;(window as unknown as Record<string, unknown>).RTCRtpScriptTransform = function () {}
})

afterEach(() => {
  vi.useRealTimers()
  delete (window as unknown as Record<string, unknown>).RTCRtpScriptTransform
  document.body.innerHTML = ''
})

describe('CallKeyProvider', () => {
  it('is a shared-key ring of 16 slots that never ratchets or gives up', () => {
    new CallKeyProvider()
    expect(fake.state.providers.at(-1)?.options).toEqual({
      sharedKey: true,
      ratchetWindowSize: 0,
      failureTolerance: -1,
      keyringSize: 16,
    })
  })

  it.each([
    [17, 1],
    [-1, 15],
    [16, 0],
    [0, 0],
    [15, 15],
    [-17, 15],
  ])('index %i addresses slot %i', async (index, slot) => {
    const p = new CallKeyProvider()
    await p.setKeyAt('k', index, true)
    const f = fake.state.providers.at(-1) as FakeProvider
    expect(f.slots().get(slot)).toBe('k')
    expect(f.sending).toBe(slot)
  })

  it('without now adds the key for receiving and leaves the sending slot alone', async () => {
    const p = new CallKeyProvider()
    const f = fake.state.providers.at(-1) as FakeProvider
    await p.setKeyAt('first', 3, true)
    await p.setKeyAt('next', 4, false)
    expect(f.slots()).toEqual(new Map([[3, 'first'], [4, 'next']]))
    expect(f.posted.at(-1)).toEqual({ slot: 4, key: 'next', current: false })
    expect(f.sending).toBe(3)
    // what the room posts again on reconnect picks the sending slot from this
    expect(f.latestManuallySetKeyIndex).toBe(3)
    await p.setKeyAt('next', 4, true)
    expect(f.sending).toBe(4)
  })

  it('applies keys in the order they were set', async () => {
    const p = new CallKeyProvider()
    const f = fake.state.providers.at(-1) as FakeProvider
    void p.setKeyAt('a', 1, false)
    void p.setKeyAt('b', 2, true)
    await p.setKeyAt('c', 1, true)
    expect(f.posted.map((x) => x.key)).toEqual(['a', 'b', 'c'])
    expect(f.sending).toBe(1)
  })
})

describe('MediaSession', () => {
  it('builds an encrypted adaptive room and keeps the client quiet below warnings', () => {
    const { room, keys } = makeSession()
    expect(room.options).toMatchObject({ adaptiveStream: true, dynacast: true, e2ee: { keyProvider: keys } })
    expect(setLogLevel).toHaveBeenCalledWith(3)
  })

  it('connects with the key in its slot, then microphone and camera', async () => {
    const { session, room, keys, events } = makeSession()
    await session.connect('wss://m', 'tok', 'K', true, 17)
    expect(keys.slots()).toEqual(new Map([[1, 'K']]))
    expect(keys.sending).toBe(1)
    expect(room.isE2EEEnabled).toBe(true)
    expect(room.connected).toEqual([['wss://m', 'tok', { autoSubscribe: true }]])
    expect(session.micOn && session.camOn).toBe(true)
    expect(events).toEqual([['connected'], ['changed']])
  })

  it('without a key sends with a random 32-byte key in slot 15', async () => {
    const { session, keys } = makeSession()
    await session.connect('wss://m', 'tok', null, false)
    const key = keys.slots().get(15) ?? ''
    expect(atob(key)).toHaveLength(32)
    expect(keys.sending).toBe(15)
    const other = makeSession()
    await other.session.connect('wss://m', 'tok', null, false)
    expect(other.keys.slots().get(15)).not.toBe(key)
  })

  it('refuses to connect without encoded-media support', async () => {
    delete (window as unknown as Record<string, unknown>).RTCRtpScriptTransform
    const { session, room } = makeSession()
    await expect(session.connect('wss://m', 'tok', 'K', false)).rejects.toThrow('e2ee_unsupported')
    expect(room.connected).toEqual([])
  })

  it('goes on when the microphone or camera is refused', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { session, room, events } = makeSession()
    room.localParticipant.micError = new Error('NotAllowedError')
    room.localParticipant.camError = new Error('NotFoundError')
    await session.connect('wss://m', 'tok', 'K', true)
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['microphone unavailable', 'camera unavailable'])
    expect(events).toEqual([['connected'], ['changed']])
    warn.mockRestore()
  })

  it('closed while connecting reports nothing and opens no microphone', async () => {
    const { session, room, events } = makeSession()
    let open!: () => void
    room.connectGate = new Promise((r) => (open = r))
    const joining = session.connect('wss://m', 'tok', 'K', true)
    await flush()
    await session.close()
    open()
    await joining
    expect(events).toEqual([])
    expect(room.localParticipant.isMicrophoneEnabled).toBe(false)
  })

  it('installKey switches at once with no delay, after the delay otherwise', async () => {
    vi.useFakeTimers()
    const { session, keys } = makeSession()
    await session.connect('wss://m', 'tok', 'K0', false)
    session.installKey('K1', 1, 0)
    await flush()
    expect(keys.sending).toBe(1)
    session.installKey('K2', 2, 1000)
    await flush()
    expect(keys.slots().get(2)).toBe('K2')
    expect(keys.sending).toBe(1)
    await vi.advanceTimersByTimeAsync(999)
    expect(keys.sending).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(keys.sending).toBe(2)
  })

  it('retires older keys once a newer one sends, keeping the sending slot and newer keys', async () => {
    vi.useFakeTimers()
    const { session, keys } = makeSession()
    await session.connect('wss://m', 'tok', 'K0', false)
    session.installKey('K1', 1, 1000)
    await vi.advanceTimersByTimeAsync(1000)
    expect(keys.sending).toBe(1)
    // members who stay may still send with K0 for a moment
    await vi.advanceTimersByTimeAsync(KEY_RETIRE_MS - 500)
    expect(keys.slots().get(0)).toBe('K0')
    session.installKey('K2', 2, 1000)
    await vi.advanceTimersByTimeAsync(500)
    const retired = keys.slots().get(0)
    expect(retired).not.toBe('K0')
    expect(retired).toMatch(/^[A-Za-z0-9+/]{43}=$/)
    expect(keys.posted.at(-1)).toEqual({ slot: 0, key: retired, current: false })
    expect(keys.sending).toBe(1)
    expect(keys.slots().get(2)).toBe('K2')
    await vi.advanceTimersByTimeAsync(500 + KEY_RETIRE_MS)
    expect(keys.sending).toBe(2)
    expect(keys.slots().get(1)).not.toBe('K1')
    expect(keys.slots().get(2)).toBe('K2')
    expect(keys.slots().get(0)).toBe(retired)

    // a key that switches at once never has its sending slot taken by an older switch's retirement
    session.installKey('K3', 3, 1000)
    session.installKey('K4', 4, 0)
    await vi.advanceTimersByTimeAsync(1000 + KEY_RETIRE_MS)
    expect(keys.sending).toBe(3)
    expect(keys.slots().get(3)).toBe('K3')
  })

  it('close cancels a pending switch and ignores later installs', async () => {
    vi.useFakeTimers()
    const { session, keys } = makeSession()
    await session.connect('wss://m', 'tok', 'K0', false)
    session.installKey('K2', 2, 1000)
    await flush()
    await session.close()
    await vi.advanceTimersByTimeAsync(5000)
    session.installKey('K3', 3, 0)
    await flush()
    expect(keys.sending).toBe(0)
    expect(keys.slots().has(3)).toBe(false)
  })

  it('close runs once, stops tracks and the worker even when disconnecting fails, and silences reports', async () => {
    const { session, room, events } = makeSession()
    await session.connect('wss://m', 'tok', 'K', false)
    events.length = 0
    const stop = vi.fn()
    room.localParticipant.trackPublications.set('mic', { track: { stop } })
    room.disconnect.mockRejectedValueOnce(new Error('gone'))
    const audio = { kind: 'audio', sid: 'TR_a', attach: () => document.createElement('audio'), detach: () => [] }
    room.emit('trackSubscribed', audio, { isEncrypted: true }, remote('B:1'))
    expect(document.querySelectorAll('audio')).toHaveLength(1)
    events.length = 0
    await session.close()
    await session.close()
    expect(room.disconnect).toHaveBeenCalledTimes(1)
    expect(room.disconnect).toHaveBeenCalledWith(true)
    expect(stop).toHaveBeenCalledTimes(1)
    expect(worker.terminate).toHaveBeenCalledTimes(1)
    expect(document.querySelectorAll('audio')).toHaveLength(0)
    room.emit('participantConnected', remote('C:1'))
    room.emit('disconnected', 1)
    expect(events).toEqual([])
  })

  it('turns room events into reports', () => {
    const { room, events } = makeSession()
    room.emit('reconnecting')
    room.emit('reconnected')
    room.emit('disconnected', 4)
    room.emit('disconnected')
    room.emit('encryptionError', new Error('missing key at index 3'), remote('B:1'))
    room.emit('encryptionError', Object.assign(new Error(''), { participantIdentity: 'C:2' }))
    room.emit('encryptionError')
    room.emit('activeSpeakersChanged', [])
    expect(events).toEqual([
      ['reconnecting', true],
      ['reconnecting', false],
      ['disconnected', 'ROOM_DELETED'],
      ['disconnected', 'unknown'],
      ['encryptionError', 'missing key at index 3', 'B:1'],
      ['encryptionError', 'encryption error', 'C:2'],
      ['encryptionError', 'encryption error', null],
      ['changed'],
    ])
  })

  it('never plays a publication that is not end-to-end encrypted', () => {
    const { session, room, events } = makeSession()
    const b = remote('B:1')
    room.remoteParticipants.set('B:1', b)
    const detached = document.createElement('audio')
    const track = { kind: 'audio', sid: 'TR_p', attach: vi.fn(), detach: () => [detached] }
    const pub = { isEncrypted: false, track, setSubscribed: vi.fn() }
    b.trackPublications.set('TR_p', pub)
    room.emit('trackSubscribed', track, pub, b)
    room.emit('trackPublished', pub, b)
    expect(track.attach).not.toHaveBeenCalled()
    expect(pub.setSubscribed).toHaveBeenCalledWith(false)
    expect(document.querySelectorAll('audio')).toHaveLength(0)
    expect(events.filter((e) => e[0] === 'encryptionError')).toEqual([['encryptionError', 'not encrypted', 'B:1']])
    expect(session.tiles().find((t) => t.identity === 'B:1')?.encrypted).toBe(false)
  })

  it('keeps the server from marking frames as its own plaintext', () => {
    makeSession()
    const w = fake.state.rooms.at(-1)?.options as { e2ee: { worker: Worker } }
    w.e2ee.worker.postMessage({ kind: 'setSifTrailer', data: { trailer: new Uint8Array([1]) } })
    w.e2ee.worker.postMessage({ kind: 'setKey' })
    expect(worker.posted).toEqual([{ kind: 'setKey' }])
  })

  it('maps participants to tiles and a roster, local first, tolerating odd identities', async () => {
    const { session, room } = makeSession()
    await session.connect('wss://m', 'tok', 'K', false)
    room.remoteParticipants.set('B:7', remote('B:7', { joinedAt: new Date(2000) }))
    room.remoteParticipants.set('odd', remote('odd', { connectionQuality: 'weird' }))
    expect(session.remoteCount()).toBe(2)
    expect(session.roster()).toEqual([
      { identity: 'A:1', joinedAt: 1000 },
      { identity: 'B:7', joinedAt: 2000 },
      { identity: 'odd', joinedAt: Infinity },
    ])
    const tiles = session.tiles()
    expect(tiles.map((t) => [t.identity, t.userId, t.local, t.quality, t.encrypted])).toEqual([
      ['A:1', 'A', true, 'excellent', true],
      ['B:7', 'B', false, 'poor', true],
      ['odd', '', false, 'unknown', true],
    ])
    expect(tiles[1]).toMatchObject({ micOn: true, camOn: false, speaking: true, audioLevel: 0.4 })
  })

  it('shares the screen with audio, leaving out its own surface', async () => {
    const { session, room, events } = makeSession()
    await session.setScreen(true)
    expect(room.localParticipant.screenCalls).toEqual([[true, { audio: true, selfBrowserSurface: 'exclude' }]])
    expect(session.screenOn).toBe(true)
    expect(events).toEqual([['changed']])
  })

  it.each([
    [['c1'], 'c1', false, 'c1'],
    [['c1', 'c2'], 'c1', true, 'c2'],
    [['c1', 'c2', 'c3'], 'c2', true, 'c3'],
    [['c1', 'c2', 'c3'], 'c3', true, 'c1'],
  ])('nextCamera among %j from %s', async (cams, active, switched, after) => {
    const { session, room } = makeSession()
    const videos = cams.map((deviceId) => ({ deviceId, kind: 'videoinput' }))
    fake.state.devices = [...videos, { deviceId: 'm', kind: 'audioinput' }]
    room.active.videoinput = active
    expect(await session.nextCamera()).toBe(switched)
    expect(session.activeDevice('videoinput')).toBe(after)
    expect(fake.FakeRoom.getLocalDevices).toHaveBeenLastCalledWith('videoinput', false)
  })
})

describe('netPath', () => {
  const stats = (...records: Record<string, unknown>[]) => ({
    getStats: async () => new Map(records.map((r, i) => [String(i), r])),
  })
  const local = (id: string, extra: Record<string, unknown>) => ({ id, type: 'local-candidate', ...extra })
  const pair = (id: string, localCandidateId: string, extra: Record<string, unknown> = {}) => ({
    id,
    type: 'candidate-pair',
    localCandidateId,
    ...extra,
  })

  const transport = { id: 't', type: 'transport', selectedCandidatePairId: 'p1' }
  it.each([
    [
      'the transport names the pair',
      [
        pair('p1', 'l1'),
        pair('p2', 'l2', { selected: true }),
        transport,
        local('l1', { candidateType: 'host', protocol: 'tcp' }),
        local('l2', { candidateType: 'host', protocol: 'udp' }),
      ],
      'directTcp',
    ],
    [
      'a pair marked selected',
      [pair('p1', 'l1', { selected: true }), local('l1', { candidateType: 'srflx', protocol: 'udp' })],
      'directUdp',
    ],
    [
      'nominated and succeeded',
      [
        pair('p0', 'l0', { nominated: true, state: 'in-progress' }),
        pair('p1', 'l1', { nominated: true, state: 'succeeded' }),
        local('l0', { candidateType: 'host', protocol: 'tcp' }),
        local('l1', { candidateType: 'relay', protocol: 'udp', relayProtocol: 'tls' }),
      ],
      'relayTls',
    ],
    [
      'relay over tcp',
      [pair('p', 'l', { selected: true }), local('l', { candidateType: 'relay', relayProtocol: 'tcp' })],
      'relayTcp',
    ],
    [
      'relay over udp',
      [pair('p', 'l', { selected: true }), local('l', { candidateType: 'relay', relayProtocol: 'udp' })],
      'relayUdp',
    ],
    [
      'no selected pair',
      [pair('p', 'l', { nominated: true, state: 'waiting' }), local('l', { candidateType: 'host' })],
      null,
    ],
    ['a pair without its candidate', [pair('p', 'gone', { selected: true })], null],
    ['nothing at all', [], null],
  ])('%s', async (_name, records, label) => {
    const { session, room } = makeSession()
    const sender = stats(...(records as Record<string, unknown>[]))
    room.localParticipant.trackPublications.set('mic', { track: { sender } })
    expect(await session.netPath()).toBe(label)
  })

  it('skips unreadable or empty statistics and goes on to the receivers', async () => {
    const { session, room } = makeSession()
    const broken = { getStats: async () => Promise.reject(new Error('closed')) }
    room.localParticipant.trackPublications.set('mic', { track: { sender: broken } })
    room.localParticipant.trackPublications.set('cam', { track: { sender: stats() } })
    const b = remote('B:1')
    const receiver = stats(
      pair('p', 'l', { selected: true }),
      local('l', { candidateType: 'relay', relayProtocol: 'udp' }),
    )
    b.trackPublications.set('v', { track: { receiver } })
    room.remoteParticipants.set('B:1', b)
    expect(await session.netPath()).toBe('relayUdp')
  })
})
