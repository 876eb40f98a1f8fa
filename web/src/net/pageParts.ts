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
  makeMessenger: () => {
    throw new Error('message engine unavailable')
  },
}
