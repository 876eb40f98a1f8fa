import { KeyProviderEvent } from 'livekit-client'
import { describe, expect, it, vi } from 'vitest'

vi.mock('./e2eeWorker', () => ({ createE2eeWorker: () => ({}) }))

import { CallKeyProvider } from './mediaSession'

// Against the real media client: what its encryption manager sees when keys are set.
describe('CallKeyProvider on the real key-provider base', () => {
  it('moves the sending slot only for keys set now, and keeps every key for a reconnect', async () => {
    const p = new CallKeyProvider()
    expect(p.getOptions()).toMatchObject({ sharedKey: true, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16 })
    const events: [number | undefined, boolean][] = []
    p.on(KeyProviderEvent.SetKey, (info, current) => events.push([info.keyIndex, current ?? true]))
    await p.setKeyAt('first key', 3, true)
    await p.setKeyAt('next key', 20, false)
    expect(events).toEqual([
      [3, true],
      [4, false],
    ])
    expect(p.getLatestManuallySetKeyIndex()).toBe(3)
    const keys = p.getKeys()
    expect(keys.map((k) => k.keyIndex).sort()).toEqual([3, 4])
    expect(keys.every((k) => k.participantIdentity === undefined && k.key.algorithm.name === 'PBKDF2')).toBe(true)
  })
})
