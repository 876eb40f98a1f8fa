import { afterEach, describe, expect, it } from 'vitest'

import { e2eeSupported } from './media'

const w = window as unknown as Record<string, unknown>
const saved = { transform: w.RTCRtpScriptTransform, sender: w.RTCRtpSender }

afterEach(() => {
  w.RTCRtpScriptTransform = saved.transform
  w.RTCRtpSender = saved.sender
})

describe('e2eeSupported', () => {
  it.each([
    ['a script transform', function () {}, undefined, true],
    ['encoded streams on the sender', undefined, { prototype: { createEncodedStreams() {} } }, true],
    ['a sender without encoded streams', undefined, { prototype: {} }, false],
    ['no WebRTC at all', undefined, undefined, false],
  ])('%s', (_name, transform, sender, expected) => {
    w.RTCRtpScriptTransform = transform
    w.RTCRtpSender = sender
    expect(e2eeSupported()).toBe(expected)
  })
})
