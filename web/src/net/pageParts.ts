import type { MemberRole } from '../messaging/mentions'
import { MessageEngine } from '../messaging/messageEngine'
import { CryptoEngine } from '../security/cryptoEngine'
import { loadCryptoModule } from '../security/cryptoModule'
import type { CryptoModule } from '../security/cryptoObjects'
import { ProfileManager } from '../security/profileManager'
import type { SessionParts } from './sessionParts'

/** The session parts of this build. */
export const pageParts: SessionParts = {
  loadModule: () => loadCryptoModule(),
  makeEngine: (o) =>
    new CryptoEngine({
      lib: o.module as CryptoModule,
      store: o.store,
      api: o.api,
      pickleKey: o.pickleKey,
      userId: o.userId,
      deviceId: o.deviceId,
    }),
  makeProfiles: (o) => new ProfileManager(o),
  makeMessenger: (o) => {
    if (!(o.engine instanceof CryptoEngine)) throw new Error('crypto engine of another build')
    // The client object runs the outbox interval itself, so the engine's own `start` is not used.
    return new MessageEngine({
      userId: o.userId,
      deviceId: o.deviceId,
      engine: o.engine,
      transport: o.transport,
      db: o.db,
      groups: {
        memberIds: o.groups.memberIds,
        roleOf: async (group, user) => (await o.groups.roleOf(group, user)) as MemberRole | undefined,
      },
      callbacks: o.callbacks,
      readReceipts: o.readReceipts,
      typing: o.typing,
      profile: o.profile,
      profileKey: o.profileKey,
    })
  },
}
