// A client object for store and frame tests: every action succeeds unless replaced.
import type { AuthLostReason } from '../apiClient'
import type { UserSummary } from '../apiTypes'
import type { AuthClient } from '../authStore'
import type { SocketState } from '../realtimeSocket'

export interface FakeAuthClient extends AuthClient {
  emitState(state: SocketState): void
  emitAuthLost(reason: AuthLostReason): void
}

export const testUser: UserSummary = { id: 'u1', username: 'ann', display_name: 'Ann' }

export function fakeAuthClient(overrides: Partial<AuthClient> = {}): FakeAuthClient {
  const states = new Set<(s: SocketState) => void>()
  const losses = new Set<(r: AuthLostReason) => void>()
  const fake: FakeAuthClient = {
    api: { deleteAccount: async () => {}, updateMe: async () => undefined },
    user: testUser,
    deviceId: 'd1',
    identity: () => ({ curve25519: 'curve', ed25519: 'ed' }),
    restore: async () => false,
    signIn: (flow) => flow(),
    login: async () => {},
    unlock: async () => true,
    eraseLocked: async () => {},
    logout: async () => {},
    lockEnabled: async () => false,
    enableLock: async () => {},
    disableLock: async () => {},
    changePasscode: async () => {},
    useHere() {},
    on(name: 'state' | 'authLost', fn: (value: never) => void) {
      const set = (name === 'state' ? states : losses) as Set<(value: never) => void>
      set.add(fn)
      return () => set.delete(fn)
    },
    emitState: (s) => states.forEach((fn) => fn(s)),
    emitAuthLost: (r) => losses.forEach((fn) => fn(r)),
    ...overrides,
  }
  return fake
}
