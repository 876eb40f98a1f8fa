import type { SessionParts } from './sessionParts'

const missing = (part: string) => new Error(part + ' unavailable')

/** The session parts of this build. */
export const pageParts: SessionParts = {
  loadModule: () => Promise.reject(missing('crypto module')),
  makeEngine: () => {
    throw missing('crypto engine')
  },
  makeProfiles: () => {
    throw missing('profile manager')
  },
  makeMessenger: () => {
    throw missing('message engine')
  },
}
