// What the chat screen reads of the calls store, behind one source the app sets at start.
// Without a source the screen sees no call and its call buttons do nothing.
export type CallMediaKind = 'audio' | 'video'

export interface GroupCallView {
  media: CallMediaKind
  participants?: string[]
}

export interface CallsView {
  readonly phase: string
  readonly call: { conv: string } | null
  groupCall(gid: string): GroupCallView | null
  start(conv: string, media: CallMediaKind, group: boolean): Promise<void>
  refreshGroupCall(gid: string): Promise<unknown>
  joinGroupCall(conv: string, video: boolean): Promise<void>
}

const NEUTRAL: CallsView = {
  phase: 'idle',
  call: null,
  groupCall: () => null,
  start: async () => {},
  refreshGroupCall: async () => null,
  joinGroupCall: async () => {},
}

let source: (() => CallsView) | null = null

export function setCallsSource(f: (() => CallsView) | null): void {
  source = f
}

export function useCalls(): CallsView {
  return source?.() ?? NEUTRAL
}
