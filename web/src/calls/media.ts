// What the calls store needs before a call: the support check, and the media session loaded on
// demand (it brings the media client with it as a separate chunk).

/** The platform offers encoded-media transforms, so call media can be end-to-end encrypted. */
export function e2eeSupported(): boolean {
  if (typeof window === 'undefined') return false
  const w = window as unknown as Record<string, unknown>
  if (typeof w.RTCRtpScriptTransform !== 'undefined') return true
  const sender = w.RTCRtpSender as { prototype?: Record<string, unknown> } | undefined
  return typeof sender?.prototype?.createEncodedStreams === 'function'
}

export const loadMediaSession = () => import('./mediaSession')
